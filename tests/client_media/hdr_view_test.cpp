// The HDR view's steps against an output that records them: the even texture size, the studio
// range a full-range picture is stored in, the source rectangle kept to the visible size, what is
// made again when the window or the picture changes size, and the texts of failures.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/hdr_view.hpp"

namespace corvane::client {
namespace {

using platform::ClientArea;
using platform::PixelRect;

// Shared by a test and the output it hands to the view: the test sets the area and the failures,
// the output fills in the rest. It must be declared before the view, so that it outlives the
// output that refers to it.
struct Record {
    ClientArea area{100, 50, 640, 360};
    std::vector<std::string> calls;
    std::map<std::string, std::string> failures;  // call -> the platform's text
    std::vector<std::uint8_t> staging;
    std::size_t pitch = 0;
    std::vector<PixelRect> sources;
};

// The view takes ownership of its output, so everything worth checking goes into the test's record
// instead of into this object. A call is noted before its scripted failure is looked up, so a
// failing call still shows in the list.
class RecordingOutput final : public platform::HdrOutput {
public:
    explicit RecordingOutput(Record& record) : record_(record) {}

    Result<ClientArea> client_area() override {
        // Not added to the calls, so the expected lists have no entry for reading the area; the
        // same holds for map_staging.
        if (auto failed = failure("client_area"); !failed) return fail(std::move(failed.error()));
        return record_.area;
    }
    void place(const ClientArea& area) override {
        record_.calls.push_back(fmt::format("place {}x{}", area.width, area.height));
    }
    void show(bool shown) override { record_.calls.push_back(shown ? "show" : "hide"); }
    Status resize(std::int32_t width, std::int32_t height) override {
        record_.calls.push_back(fmt::format("resize {}x{}", width, height));
        return failure("resize");
    }
    Status clear() override {
        record_.calls.push_back("clear");
        return failure("clear");
    }
    Status make_textures(std::uint32_t width, std::uint32_t height) override {
        record_.calls.push_back(fmt::format("textures {}x{}", width, height));
        // A pitch wider than the rows, as graphics drivers give.
        record_.pitch = width * 2 + 64;
        // The filler shows which bytes an upload left alone. For 64x32 the pitch is 192 and both
        // planes take 192 × 32 × 3 / 2 = 9216 bytes.
        record_.staging.assign(record_.pitch * height * 3 / 2, 0xEE);
        return failure("make_textures");
    }
    Result<platform::MappedTexture> map_staging() override {
        if (auto failed = failure("map_staging"); !failed) return fail(std::move(failed.error()));
        return platform::MappedTexture{record_.staging.data(), record_.pitch, record_.staging.size()};
    }
    void unmap_and_copy() override { record_.calls.push_back("copy"); }
    Status make_processor(std::uint32_t tw, std::uint32_t th, std::int32_t ww, std::int32_t wh) override {
        record_.calls.push_back(fmt::format("processor {}x{} -> {}x{}", tw, th, ww, wh));
        return failure("make_processor");
    }
    Status make_output_view() override {
        record_.calls.push_back("output view");
        return failure("make_output_view");
    }
    Status draw(const PixelRect& source, const PixelRect& destination) override {
        record_.calls.push_back(fmt::format("draw {},{},{},{} -> {},{},{},{}", source.left, source.top, source.right,
                                            source.bottom, destination.left, destination.top, destination.right,
                                            destination.bottom));
        record_.sources.push_back(source);
        return failure("draw");
    }

private:
    // Success unless the test has put a text under this call's name. The text goes in as an
    // argument, so braces in it are not read as a format.
    Status failure(const std::string& call) {
        const auto found = record_.failures.find(call);
        if (found == record_.failures.end()) return {};
        return fail("{}", found->second);
    }
    Record& record_;
};

// A P010 picture whose every luma word is `luma` and chroma word `chroma` (10-bit values in the
// upper bits), rows `stride` bytes apart.
P010Picture flat_p010(std::uint64_t width, std::uint64_t height, std::uint16_t luma, std::uint16_t chroma,
                      bool full_range) {
    // The rows carry 32 bytes of padding and the staging pitch 64, so an upload that copied the
    // planes in one piece would put later rows in the wrong place.
    P010Picture picture{.data = {}, .stride = width * 2 + 32, .width = width, .height = height, .full_range = full_range};
    picture.data.assign(picture.stride * height * 3 / 2, 0);
    for (std::size_t at = 0; at + 1 < picture.data.size(); at += 2) {
        // Luma words fill the first stride × height bytes, padding included, and chroma words the
        // rest. 1023 becomes 0xFFC0, stored low byte first.
        const std::uint16_t word = (at < picture.stride * height ? luma : chroma) << 6;
        picture.data[at] = static_cast<std::uint8_t>(word);
        picture.data[at + 1] = static_cast<std::uint8_t>(word >> 8);
    }
    return picture;
}

// Reads back one 10-bit value. Rows run on through both planes, so in a picture 32 rows high row
// 32 is the first chroma row, and odd columns there hold the second value of a pair.
std::uint16_t staged_word(const Record& record, std::size_t row, std::size_t column) {
    const std::size_t at = row * record.pitch + column * 2;
    return static_cast<std::uint16_t>((record.staging[at] | record.staging[at + 1] << 8) >> 6);
}

// Making a view already clears it once, so each record starts with a "clear" unless the test
// empties the list.
HdrView made_view(Record& record) {
    auto view = create_hdr_view(std::make_unique<RecordingOutput>(record));
    EXPECT_TRUE(view) << view.error().chain_text();
    return std::move(*view);
}

// In 10 bits the studio range is 64 to 940 for luma and 64 to 960 for chroma around 512. The top
// chroma value gives 512 + 511 × 896 / 1023, about 959.6, so 960 is expected only if the result is
// rounded.
TEST(HdrView, StudioRangeValuesOfFullRangeSamples) {
    EXPECT_EQ(studio_luma(1023 << 6) >> 6, 940);
    EXPECT_EQ(studio_luma(0), 64 << 6);
    EXPECT_EQ(studio_chroma(512 << 6) >> 6, 512);
    EXPECT_EQ(studio_chroma(1023 << 6) >> 6, 960);
    EXPECT_EQ(studio_chroma(0) >> 6, 64);
}

TEST(HdrView, AFullRangePictureIsStoredInTheStudioRangeAndALimitedOneUnchanged) {
    for (const bool full_range : {true, false}) {
        Record record;
        HdrView view = made_view(record);
        ASSERT_TRUE(upload_p010(view, flat_p010(64, 32, 1023, 512, full_range), 64, 32));
        const std::uint16_t luma = full_range ? 940 : 1023;
        // Corners of the luma plane, then of the chroma plane, which has 16 rows: 32 to 47. A
        // wrong pitch or row count would show at the far corners.
        EXPECT_EQ(staged_word(record, 0, 0), luma);
        EXPECT_EQ(staged_word(record, 31, 63), luma);
        EXPECT_EQ(staged_word(record, 32, 0), 512);  // the first chroma row
        EXPECT_EQ(staged_word(record, 47, 63), 512);
        // Beyond a row's samples, the pitch's padding is not written.
        EXPECT_EQ(record.staging[64 * 2], 0xEE);
    }
}

// The whole call list is compared, so a step made twice, left out or out of order fails the test.
TEST(HdrView, OddSizesMakeTexturesOnePixelSmallerAndTheSourceKeepsToTheVisibleRows) {
    Record record;
    HdrView view = made_view(record);
    ASSERT_TRUE(present_hdr_frame(view, {0, 0, 10, 10}, {0, 0, 640, 360}));  // nothing uploaded: black
    // The picture is 1921x1089 but only 1920x1080 of it is visible. Textures take the picture's
    // size rounded down to even numbers, 1920x1088, while the draws below are cut to the visible
    // size.
    ASSERT_TRUE(upload_p010(view, flat_p010(1921, 1089, 64, 512, false), 1920, 1080));
    ASSERT_TRUE(present_hdr_frame(view, {0, 0, 1921, 1089}, {0, 0, 640, 360}));
    ASSERT_TRUE(present_hdr_frame(view, {0, 0, 1921, 1089}, {0, 0, 640, 360}));
    const std::vector<std::string> expected = {
        "clear",                                                       // made black
        "place 640x360",        "clear",                               // presented before an upload
        "textures 1920x1088",   "copy",                                // the first upload
        "place 640x360",        "processor 1920x1088 -> 640x360", "output view",
        "draw 0,0,1920,1080 -> 0,0,640,360",
        "place 640x360",        "draw 0,0,1920,1080 -> 0,0,640,360",  // nothing made again
    };
    EXPECT_EQ(record.calls, expected);
}

TEST(HdrView, ANewWindowSizeResizesTheSwapChainAndRemakesTheProcessor) {
    Record record;
    HdrView view = made_view(record);
    ASSERT_TRUE(upload_p010(view, flat_p010(64, 32, 64, 512, false), 64, 32));
    ASSERT_TRUE(present_hdr_frame(view, {0, 0, 64, 32}, {0, 0, 640, 360}));
    record.calls.clear();
    // The processor depends on both the window's and the texture's size, so it and the output view
    // are made again here, although the textures stay.
    record.area = ClientArea{0, 0, 0, 0};  // collapsed: still one pixel
    ASSERT_TRUE(present_hdr_frame(view, {0, 0, 64, 32}, {0, 0, 1, 1}));
    EXPECT_EQ(record.calls, (std::vector<std::string>{"place 1x1", "resize 1x1", "processor 64x32 -> 1x1",
                                                      "output view", "draw 0,0,64,32 -> 0,0,1,1"}));
    // A new picture size makes new textures and a new processor at the next draw.
    record.calls.clear();
    // The window keeps its size this time, so no "resize" may appear. The upload only makes
    // textures and copies; the processor waits for the next present.
    ASSERT_TRUE(upload_p010(view, flat_p010(128, 64, 64, 512, false), 128, 64));
    ASSERT_TRUE(present_hdr_frame(view, {0, 0, 128, 64}, {0, 0, 1, 1}));
    EXPECT_EQ(record.calls, (std::vector<std::string>{"textures 128x64", "copy", "place 1x1",
                                                      "processor 128x64 -> 1x1", "output view",
                                                      "draw 0,0,128,64 -> 0,0,1,1"}));
}

// `call` is the key under which RecordingOutput looks for a failure. In some cases the view puts
// its own words before the platform's text, in others the platform's text already says enough and
// must come through unchanged.
struct FailureCase {
    std::string call;
    std::string platform_text;
    std::string expected;
};

TEST(HdrView, FailuresSayWhatDidNotHappen) {
    const std::vector<FailureCase> cases = {
        {"resize", "E_OUTOFMEMORY", "the swap chain cannot take the window's size: E_OUTOFMEMORY"},
        {"map_staging", "device removed", "the P010 texture cannot be written: device removed"},
        {"make_textures", "no P010 texture: E_INVALIDARG", "no P010 texture: E_INVALIDARG"},
        {"make_processor", "the video processor cannot read P010: E_FAIL",
         "the video processor cannot read P010: E_FAIL"},
        {"make_output_view", "E_FAIL", "the video processor cannot draw into the swap chain: E_FAIL"},
        {"draw", "E_INVALIDARG", "the video processor refused the picture: E_INVALIDARG"},
    };
    for (const auto& c : cases) {
        Record record;
        HdrView view = made_view(record);
        // Set only after the view is made, so that creation works and the failure falls in the
        // upload or the present.
        record.failures[c.call] = c.platform_text;
        // The view resizes only when the area differs from the last one, so without a new width
        // this case would never reach the failing call.
        if (c.call == "resize") record.area.width = 800;
        Status result = upload_p010(view, flat_p010(64, 32, 64, 512, false), 64, 32);
        // Texture and mapping failures end the upload; the other cases need it to succeed so that
        // the present can fail.
        if (result) result = present_hdr_frame(view, {0, 0, 64, 32}, {0, 0, 64, 32});
        ASSERT_FALSE(result) << c.call;
        EXPECT_EQ(result.error().chain_text(), c.expected) << c.call;
    }
}

TEST(HdrView, RefusesPicturesThatDoNotHoldTheirSizeAndViewsThatCannotShowBlack) {
    Record record;
    HdrView view = made_view(record);
    auto short_picture = flat_p010(64, 32, 64, 512, false);
    // 64x32 with rows of 160 bytes needs 160 × 48 = 7680 bytes, so one byte less must be refused.
    // The text gives stride by height, not width.
    short_picture.data.pop_back();
    const auto refused = upload_p010(view, short_picture, 64, 32);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(), "a P010 picture of 7679 bytes does not fit 160x32");
    auto narrow = flat_p010(64, 32, 64, 512, false);
    // A row of 64 P010 pixels needs 128 bytes. The data is still long enough, so only the check of
    // the stride can refuse this one.
    narrow.stride = 127;
    EXPECT_FALSE(upload_p010(view, narrow, 64, 32));

    Record dark;
    // Creation clears the view to black, so a failing clear means no view at all, with the
    // platform's text unchanged.
    dark.failures["clear"] = "no view";
    const auto made = create_hdr_view(std::make_unique<RecordingOutput>(dark));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().chain_text(), "no view");
}

TEST(HdrView, FollowsTheMainWindowHiddenWhileMinimised) {
    Record record;
    HdrView view = made_view(record);
    record.calls.clear();
    // Hiding leaves the place alone; showing again also places the view, because the window may
    // have moved or changed size meanwhile.
    view.follow_main_window(true);
    record.area = ClientArea{10, 20, 300, 200};
    view.follow_main_window(false);
    EXPECT_EQ(record.calls, (std::vector<std::string>{"hide", "show", "place 300x200"}));
}

// Goes through the platform's real entry point, not the recording output, so it holds only where
// the platform layer offers no HDR output.
TEST(HdrView, ThisSystemHasNoHdrOutputAndSaysSo) {
    const auto output = platform::open_hdr_output(0);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().chain_text(), "no HDR output: the X server shows no HDR10 pictures");
}

}  // namespace
}  // namespace corvane::client
