/*
 * Checks how text becomes keyboard input at three levels: the conversion of UTF-8 into records,
 * the batches those records are sent in, and the key events that reach an X server. The first
 * level calls text_inputs directly. The others pass text to an injector, flush it, and only then
 * read what the recorder or the desktop received. In dry-run mode nothing may arrive, and the log
 * line is checked instead.
 */
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "desktop/text_injection.hpp"
#include "host/input_fixture.hpp"
#include "support/log_capture.hpp"

namespace corvane::host {
namespace {

using platform::KeyboardInput;
using testing::RecordingInput;
using testing::TestClock;

using testing::kFullHd;

// Every UTF-16 unit gives two records that differ only in the flag of value 2, so a character
// beyond the BMP takes four records.
std::vector<platform::InputRecord> typed(std::initializer_list<std::uint16_t> units) {
    std::vector<platform::InputRecord> records;
    for (const auto unit : units) {
        records.push_back(KeyboardInput{.scan_code = unit, .flags = 4});
        records.push_back(KeyboardInput{.scan_code = unit, .flags = 6});
    }
    return records;
}

TEST(TextInjection, UnitsAsUnicodeKeysAndLineBreaksAsKeys) {
    using Records = std::vector<platform::InputRecord>;
    const auto key = [](std::uint16_t code) {
        return Records{KeyboardInput{.scan_code = code, .flags = 8}, KeyboardInput{.scan_code = code, .flags = 10}};
    };
    const auto join = [](std::initializer_list<Records> parts) {
        Records all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    struct Case {
        const char* what;
        std::string text;
        Records records;
    };
    // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give 0xD83D and its lower ten bits 0x200
    // give 0xDE00. Malformed input costs one U+FFFD for each byte, hence three for the encoded
    // surrogate and two for the cut-off character. The literal after \xFF is split because the b
    // would otherwise be read as another hex digit.
    const Case cases[] = {
        {"carriage return skipped, line feed is Enter", "a\r\nb", join({typed({'a'}), key(0x1C), typed({'b'})})},
        {"tab is the Tab key", "\tx", join({key(0x0F), typed({'x'})})},
        {"beyond the BMP: both surrogates", "\xF0\x9F\x98\x80", typed({0xD83D, 0xDE00})},
        {"two-byte and three-byte characters", "\xC3\xA9\xE2\x82\xAC", typed({0xE9, 0x20AC})},
        {"a byte that starts nothing stands for U+FFFD", "a\xFF" "b", typed({'a', 0xFFFD, 'b'})},
        {"an encoded surrogate is no character", "\xED\xA0\x80", typed({0xFFFD, 0xFFFD, 0xFFFD})},
        {"a cut-off character", "\xE2\x82", typed({0xFFFD, 0xFFFD})},
        {"carriage returns alone", "\r\r", {}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(text_inputs(c.text), c.records) << c.what;
}

TEST(TextInjection, BatchesOfAtMostSixtyFourRecords) {
    TestClock clock;
    auto system = std::make_shared<RecordingInput>();
    const auto injector = new_input_injector(testing::make_services(system, clock), InputMode::Inject, kFullHd, 1.0);
    // Forty characters make 80 records, sent as 64 and 16. The next text fills exactly one batch
    // of 64: it neither tops up the 16 nor leaves an empty batch behind, and the lone carriage
    // return sends no batch at all.
    inject_text(*injector, std::string(40, 'q'));
    inject_text(*injector, std::string(32, 'w'));
    inject_text(*injector, "\r");
    testing::flush(*injector);
    std::vector<std::size_t> sizes;
    for (const auto& batch : system->take()) sizes.push_back(batch.records.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 16, 64}));
}

TEST(TextInjection, DryRunSaysHowManyCharactersItWouldHaveTyped) {
    TestClock clock;
    auto system = std::make_shared<RecordingInput>();
    const auto injector = new_input_injector(testing::make_services(system, clock), InputMode::DryRun, kFullHd, 1.0);
    test::LogCapture log;
    inject_text(*injector, "h\xC3\xA9\xF0\x9F\x98\x80\r\n");
    testing::flush(*injector);
    EXPECT_TRUE(system->take().empty());
    // The count is of code points, not of bytes (9) or UTF-16 units (6), and it includes the
    // carriage return that real injection would skip.
    EXPECT_EQ(log.targeted_lines(), std::vector<std::string>{"INFO corvane::input: input (dry-run, not injected): text of 5 character(s)"});
}

TEST(TextInjectionX11, TextArrivesWithTabsLineFeedsAndCharactersBeyondTheBmp) {
    testing::XDesktop desktop;
    std::string why;
    if (!desktop.start({}, why)) GTEST_SKIP() << why;
    TestClock clock;
    const auto injector = new_input_injector(testing::make_services(desktop.system, clock), InputMode::Inject, kFullHd, 1.0);
    inject_text(*injector, "a\tB\r\n\xF0\x9F\x98\x80\xC3\xA9");
    testing::flush(*injector);
    using Keys = std::vector<std::pair<bool, std::uint32_t>>;
    // X11 writes a character without a keysym of its own as 0x01000000 plus its code point, so
    // U+1F600 becomes 0x0101F600, while the Latin-1 letter keeps its named keysym. The pair \r\n
    // gives a single Return.
    EXPECT_EQ(desktop.keys(), (Keys{{true, XK_a}, {false, XK_a}, {true, XK_Tab}, {false, XK_Tab}, {true, XK_B}, {false, XK_B},
                                    {true, XK_Return}, {false, XK_Return}, {true, 0x0101F600}, {false, 0x0101F600},
                                    {true, XK_eacute}, {false, XK_eacute}}));
    EXPECT_TRUE(desktop.recorder->keys_down().empty());
}

}  // namespace
}  // namespace corvane::host
