/*
 * Covers how a playback device is chosen by part of its name, and how the input side of a virtual
 * cable is recognised. The rules are tried first on plain lists of names, where a result is a
 * position in the list, and then through a sound server, where the same rules must find real
 * sinks. The last test has no server to reach and checks what the callers are told.
 */
#include <gtest/gtest.h>

#include "sound/sound_devices.hpp"
#include "support/pulse.hpp"
#include "support/scoped_environment.hpp"

namespace corvane::host {
namespace {

// The part is trimmed and lower-cased, then compared with whole names, and only then looked for
// inside them. That order lets "speakers" pick "Speakers" although "Speakers 2" holds it too. An
// empty part finds nothing, not even a lone device or one whose name is empty.
TEST(SoundDevices, ANamePartChoosesOneDevice) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::string name_part;
        std::optional<std::size_t> chosen;
        std::string error;
    };
    // Positions count from 0. The error texts show the part after trimming and lower-casing, so "
    // Cable " appears as cable, and an empty part leaves two spaces in a row.
    const Case cases[] = {
        {"trimmed and lower-cased, it equals a name", {"Speakers (Realtek)", "HDMI"}, "  hdmi \t", 1, ""},
        {"an exact match wins over containing ones", {"Speakers 2", "Speakers"}, "speakers", 1, ""},
        {"one name containing it", {"Speakers", "Headphones"}, "PHONE", 1, ""},
        {"several contain it", {"Speakers", "Speakers 2", "HDMI"}, "peak", std::nullopt,
         "peak is in the names of 2 playback devices (Speakers; Speakers 2): give more of the name"},
        {"none contains it", {"Speakers"}, " Cable ", std::nullopt,
         "no playback device with cable in its name (see `corvane sound-devices`)"},
        {"empty finds not even the only device", {"Speakers"}, "", std::nullopt,
         "no playback device with  in its name (see `corvane sound-devices`)"},
        {"blank finds none among several", {"A", "B"}, " \t ", std::nullopt,
         "no playback device with  in its name (see `corvane sound-devices`)"},
        {"empty does not pick a device whose name is unreadable", {"", "Speakers"}, "", std::nullopt,
         "no playback device with  in its name (see `corvane sound-devices`)"},
        {"an unreadable name still takes part", {"", "Speakers"}, "speak", 1, ""},
    };
    for (const auto& c : cases) {
        const auto chosen = choose_playback_device(c.names, c.name_part);
        if (c.chosen) {
            ASSERT_TRUE(chosen) << c.what << ": " << chosen.error().message();
            EXPECT_EQ(*chosen, *c.chosen) << c.what;
        } else {
            ASSERT_FALSE(chosen) << c.what;
            EXPECT_EQ(chosen.error().message(), c.error) << c.what;
        }
    }
}

TEST(SoundDevices, RecognisesTheCableAmongTheNames) {
    struct Name {
        const char* name;
        bool cable;
    };
    // Both words, "cable" and "input", must be in the name, in whatever case; one of them alone is
    // not enough.
    const Name names[] = {{"CABLE Input (VB-Audio Virtual Cable)", true},
                          {"Cable X Input 2", true},
                          {"cable", false},
                          {"Cable Output", false},
                          {"Speakers input", false},
                          {"cabl input", false}};
    for (const auto& n : names) EXPECT_EQ(is_cable_name(n.name), n.cable) << n.name;

    using One = CableChoice::One;
    using Several = CableChoice::Several;
    using None = CableChoice::None;
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::optional<std::size_t> input;
        CableChoice choice;
    };
    // With several cable-like names, one that starts with "CABLE Input" is preferred even when it
    // stands last. Without it, find_cable_input gives no position, just as when there is no cable,
    // and choose_cable is what tells the two apart by listing the candidates.
    const Case cases[] = {
        {"none", {"Speakers", "HDMI"}, std::nullopt, {None{}}},
        {"one cable-like name", {"Speakers", "Cable A Input"}, 1, {One{"Cable A Input"}}},
        {"two cable-like names", {"Cable A Input", "Speakers", "Cable B Input"}, std::nullopt,
         {Several{{"Cable A Input", "Cable B Input"}}}},
        {"CABLE Input wins wherever it stands", {"Cable A Input", "Speakers", "CABLE Input (VB)"}, 2, {One{"CABLE Input (VB)"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_cable_input(c.names), c.input) << c.what;
        EXPECT_EQ(choose_cable(c.names), c.choice) << c.what;
    }
    EXPECT_EQ(cable_output_name("CABLE Input"), "CABLE Output");
    // Each "Input" in the name is replaced, not just the last. The match is exact about case, so
    // "CABLE input" comes back unchanged.
    EXPECT_EQ(cable_output_name("Input A Input"), "Output A Output");
    EXPECT_EQ(cable_output_name("CABLE input"), "CABLE input");
}

using SoundDevicesOnAServer = test::PulseTest;

// A sink has an internal name and a friendly one, given to add_sink in that order. The search goes
// by the friendly name, and the PlaybackDevice found carries both.
TEST_F(SoundDevicesOnAServer, FindsDevicesByTheirFriendlyNames) {
    add_sink("Speakers2", "Speakers 2");
    add_sink("CABLE_Input", "CABLE Input");
    EXPECT_EQ(playback_device_names().value(), (std::vector<std::string>{"Speakers", "Speakers 2", "CABLE Input"}));
    EXPECT_EQ(find_playback_device("speakers").value(), (PlaybackDevice{"Speakers", "Speakers"}));
    EXPECT_EQ(find_playback_device("cable").value(), (PlaybackDevice{"CABLE_Input", "CABLE Input"}));
    const auto ambiguous = find_playback_device("peak");
    ASSERT_FALSE(ambiguous);
    EXPECT_EQ(ambiguous.error().message(),
              "peak is in the names of 2 playback devices (Speakers; Speakers 2): give more of the name");
    // Without a name the default device is opened. The part "2" is found in one friendly name
    // only, so it is enough to choose "Speakers 2".
    EXPECT_EQ(open_playback_device(std::nullopt).value(), "Speakers");
    EXPECT_EQ(open_playback_device("2").value(), "Speakers 2");
    EXPECT_EQ(find_cable_device(), "CABLE Input");
}

TEST(SoundDevicesWithoutAServer, SayThereIsNoAudio) {
    test::ScopedEnvironment environment;
    // PULSE_SERVER tells the PulseAudio client where to connect, and this socket path leads
    // nowhere.
    environment.set("PULSE_SERVER", "unix:/nonexistent/corvane/native");  // nobody answers there
    const auto names = playback_device_names();
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().message(), "no audio on this computer");
    // Listing the devices reports the failure as an error, while the cable search gives the same
    // empty answer as when no cable is installed.
    EXPECT_EQ(find_cable_device(), std::nullopt);
}

}  // namespace
}  // namespace corvane::host
