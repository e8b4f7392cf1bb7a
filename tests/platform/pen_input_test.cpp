// The window's pen: a source's readings decided against the picture the window showed while they
// came, the source opened once per window, and the pen script that stands in for a tablet.
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/platform/pen_input.hpp"
#include "support/child_process.hpp"

namespace corvane::platform {
namespace {

// Readings a test hands out at the next poll; what was opened for which window.
struct PenScript {
    // Filled by the test and emptied by the next poll.
    std::vector<PenReading> next;
    // One entry for each call of the opener, in order, so a source opened twice for the same
    // window would show up as a repeated handle.
    std::vector<std::uintptr_t> opened_for;
};

// Shares its script with the test, which can therefore add readings after the source has been
// handed over to the attachment.
class ListedPen final : public PenSource {
public:
    explicit ListedPen(std::shared_ptr<PenScript> script) : script_(std::move(script)) {}
    // The exchange leaves an empty list behind, so each reading is delivered once even when polls
    // follow one another without new input.
    std::vector<PenReading> poll() override { return std::exchange(script_->next, {}); }

private:
    std::shared_ptr<PenScript> script_;
};

// The lambda holds its own shared pointer, so the script lives as long as the opener or a source
// made by it. Sources opened for different windows draw on the same script.
PenSourceOpener listed(const std::shared_ptr<PenScript>& script) {
    return [script](std::uintptr_t window) -> Result<std::unique_ptr<PenSource>> {
        script->opened_for.push_back(window);
        return std::unique_ptr<PenSource>(std::make_unique<ListedPen>(script));
    };
}

// The fixed y of 10 lies inside the pictures used here, so x alone decides whether a touch hits.
// The barrel button is set to show that it passes through.
PenReading touch(double x, float pressure) {
    return PenReading{.x = x, .y = 10, .pressure = pressure, .in_range = true, .contact = true, .barrel = true};
}

TEST(PenInput, ReadingsAreDecidedAgainstThePictureShownWhileTheyCame) {
    auto script = std::make_shared<PenScript>();
    PenAttachment pen(listed(script));
    const PixelRect left{0, 0, 100, 100};
    const PixelRect right{200, 0, 300, 100};
    EXPECT_TRUE(pen.attach(7, left).empty());
    // Both readings are polled by the next attach, which already brings the new rectangle. They
    // must be judged against the old one, where 50 is inside and claims the stroke, and 250 merely
    // continues it. Judged against the new one, 50 would miss and the stroke would be lost.
    script->next = {touch(50, 0.5f), touch(250, 0.75f)};
    // The picture moved away before this frame: the stroke began on it all the same.
    const auto inputs = pen.attach(7, right);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0], (PenInput{.x = 50, .y = 10, .pressure = 0.5f, .active = true, .contact = true, .barrel = true}));
    EXPECT_TRUE(inputs[1].active) << "dragged off the picture, still the host's";
    // The first reading leaves the range and ends the claimed stroke with one inactive input. The
    // second is a fresh touch-down at 50, now judged against the picture spanning 200 to 300, so
    // it is dropped.
    script->next = {PenReading{.x = 250, .y = 10, .in_range = false}, touch(50, 0.5f)};
    const auto after = pen.attach(7, right);
    ASSERT_EQ(after.size(), 1u) << "a touch-down beside the picture is not the host's";
    EXPECT_FALSE(after[0].active);
    // Three attaches with the same handle open the source only once.
    EXPECT_EQ(script->opened_for, (std::vector<std::uintptr_t>{7}));
}

TEST(PenInput, AnotherWindowGetsItsOwnSourceAndNoStrokeOfTheOld) {
    auto script = std::make_shared<PenScript>();
    PenAttachment pen(listed(script));
    const PixelRect picture{0, 0, 100, 100};
    pen.attach(7, picture);
    script->next = {touch(50, 0.5f)};
    EXPECT_EQ(pen.attach(7, picture).size(), 1u);
    // The stroke claimed in window 7 is still down here, yet the change of window yields no
    // inactive input for it. The caller gets nothing that would belong to the old window.
    EXPECT_TRUE(pen.attach(9, picture).empty());
    EXPECT_EQ(script->opened_for, (std::vector<std::uintptr_t>{7, 9}));
}

TEST(PenInput, AWindowWithoutAPenGivesNothing) {
    PenAttachment pen([](std::uintptr_t) -> Result<std::unique_ptr<PenSource>> { return fail("no tablet"); });
    // A failed open is not reported to the caller; it looks the same as a pen with nothing to say,
    // on the first attach and on later ones.
    EXPECT_TRUE(pen.attach(7, PixelRect{0, 0, 10, 10}).empty());
    EXPECT_TRUE(pen.attach(7, PixelRect{0, 0, 10, 10}).empty());
}

TEST(PenInput, ScriptLinesRead) {
    struct Case {
        const char* line;
        std::optional<PenReading> reading;
    };
    // A line holds x, y, pressure, two tilts and the rotation, then any flag words. A dash for
    // pressure leaves that field as a default reading has it, which is different from writing 0.
    // Spaces and tabs both separate, and surrounding blanks are ignored.
    const Case cases[] = {
        {"640 360 0.5 10 -20 90 range contact barrel",
         PenReading{.x = 640, .y = 360, .pressure = 0.5f, .tilt_x = 10, .tilt_y = -20, .rotation = 90,
                    .in_range = true, .contact = true, .barrel = true}},
        {"1.5 2 - 0 0 0 range eraser", PenReading{.x = 1.5, .y = 2, .in_range = true, .eraser = true}},
        {"  3\t4 1 0 0 0  ", PenReading{.x = 3, .y = 4, .pressure = 1.0f}},
        {"3 4 1.5 0 0 0", std::nullopt},   // pressure beyond 1
        {"3 4 0.5 0 0", std::nullopt},     // a value missing
        {"3 4 0.5 0 0 0 tip", std::nullopt},  // an unknown word
        {"x 4 0.5 0 0 0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = read_pen_script_line(c.line);
        // Stops at a mismatch, because the comparisons below dereference both values.
        ASSERT_EQ(read.has_value(), c.reading.has_value()) << c.line;
        if (!read) continue;
        EXPECT_EQ(read->x, c.reading->x) << c.line;
        EXPECT_EQ(read->y, c.reading->y) << c.line;
        EXPECT_EQ(read->pressure, c.reading->pressure) << c.line;
        EXPECT_EQ(read->tilt_x, c.reading->tilt_x) << c.line;
        EXPECT_EQ(read->tilt_y, c.reading->tilt_y) << c.line;
        EXPECT_EQ(read->rotation, c.reading->rotation) << c.line;
        EXPECT_EQ(read->in_range, c.reading->in_range) << c.line;
        EXPECT_EQ(read->contact, c.reading->contact) << c.line;
        EXPECT_EQ(read->eraser, c.reading->eraser) << c.line;
        EXPECT_EQ(read->barrel, c.reading->barrel) << c.line;
    }
}

TEST(PenInput, AScriptGivesTheWholeLinesAddedSinceTheLastPoll) {
    test::TempFolder folder;
    const auto path = folder.path() / "pen";
    auto source = scripted_pen_source(path);
    EXPECT_TRUE(source->poll().empty()) << "no script yet";
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the poll. It holds a good line, a line that does not parse, and a third without its line
    // end. Only the first gives a reading: the second is skipped, the third has to wait.
    std::ofstream(path, std::ios::app) << "1 1 0.5 0 0 0 range contact\nnonsense\n2 2 0.5 0 0 0 ra";
    auto first = source->poll();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].x, 1);
    // Completes the waiting line, so "ra" and "nge" join to "range". Had the poll consumed the
    // fragment earlier, neither piece would parse and the reading at 2 would be lost.
    std::ofstream(path, std::ios::app) << "nge\n";
    auto second = source->poll();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].x, 2);
    EXPECT_TRUE(second[0].in_range);
    EXPECT_TRUE(source->poll().empty());
}

}  // namespace
}  // namespace corvane::platform
