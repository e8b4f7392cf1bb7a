// devices, forget, privacy and wake-key as people run them: build/corvane as a real process, on
// a state folder of the test's, against a control pipe server of this process, and against a
// real corvane-signal.
#include <array>
#include <fstream>
#include <mutex>
#include <sstream>

#include <sodium.h>

#include <gtest/gtest.h>

#include "control/control_client.hpp"
#include "control/control_pipe.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/platform/file_lock.hpp"
#include "corvane/platform/local_pipe.hpp"
#include "host/pipe_fixture.hpp"
#include "host/program_fixture.hpp"
#include "signalling/service_socket.hpp"
#include "corvane/host/identity_file.hpp"
#include "corvane/host/saved_devices.hpp"
#include "support/file_locks.hpp"
#include "support/read_only_mount.hpp"
#include "support/small_disk.hpp"
#include "support/signal_service.hpp"
#include "support/text_files.hpp"

namespace corvane {
namespace {

using test::read_text;

namespace fs = std::filesystem;

// The ids are macros rather than constants because the tests join them to neighbouring string
// literals, as in ID_B "  Tablet\n"; a constexpr string would not paste that way.
#define ID_A "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29"
#define ID_B "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"
#define ID_C "0d5e1f9a6b3c44e18f2a7c3b5d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f80912"

// Compared with the whole standard output, so the closing newline is part of what is expected.
constexpr std::string_view kNoDevices = "No paired devices. Start the host with --pair to add one.\n";

// Makes the parent folders and replaces what the file held. The stream is a temporary, closed at
// the end of the statement, so the bytes are in the file before a command started next can read
// it.
void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What `forget` prints after taking a device out of the file. The word is the one the user typed,
// a name or an id, so forgetting by id echoes the id and not the device's name.
std::string forgot(std::string_view word) {
    return "Forgot " + std::string(word) + ". It can no longer connect: a running host drops it within a few seconds.\n";
}

// ---- devices and forget ----

class StateCommandsDevice : public test::ProgramFixture {
protected:
    // Only the path is set here, not the folder: a test that needs the folder makes it, or calls
    // pair(). It stands before `paired`, whose initialiser uses it.
    fs::path state = temp() / "state";
    fs::path paired = state / "paired.json";

    // Replaces the whole list, so a loop can call it to start each round afresh. A failed ASSERT
    // here leaves only this helper: the test itself goes on, with its failure recorded.
    void pair(const std::vector<host::SavedDevice>& devices) {
        fs::create_directories(state);
        ASSERT_TRUE(host::save_saved_devices(state, "paired.json", devices));
    }
    // Reads through the host's own loader, so tests compare devices field by field. Where the
    // bytes themselves must not change, the tests use read_text instead.
    std::vector<host::SavedDevice> stored() const { return host::load_saved_devices(state, "paired.json"); }
};

TEST_F(StateCommandsDevice, DevicesSaysSoWhenNoneArePaired) {
    // Three ways to have no devices: no file at all, an empty array, and an entry that has an id
    // but lacks its other fields. The last is passed over without an error, so the exit code is 0
    // there too.
    for (const auto& text : {std::optional<std::string>(), std::optional<std::string>("[]"),
                             std::optional<std::string>("[{\"device_id\":\"" ID_A "\"}]")}) {
        // Each round begins with an empty folder, so that no list is carried over from the round
        // before.
        fs::remove_all(state);
        fs::create_directories(state);
        if (text) write_file(paired, *text);
        const auto result = run({"devices", "--state", state.string()});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, kNoDevices);
    }
}

// Commands that only look make nothing: no state folder, no key, no identity where there was
// none, and a --state folder that does not exist is named as such.
TEST_F(StateCommandsDevice, CommandsThatOnlyLookMakeNothing) {
    // Two levels are missing, not one: the check below on "no-such" then also catches a command
    // that makes just the parent folder.
    const auto missing = temp() / "no-such" / "state";
    struct Case {
        std::vector<std::string> words;
        int exit_code;
        std::string out;
        std::string err;
    };
    // Without --state an absent folder is the ordinary state of a PC that has run no host:
    // `devices` succeeds with its empty answer. A folder the user named must exist, so the same
    // command then fails. `privacy` needs a host, so it reports that none is running and gives the
    // folder without identity.bin as the cause.
    const Case cases[] = {
        {{"devices"}, 0, std::string(kNoDevices), ""},
        {{"devices", "--state", missing.string()}, 1, "",
         "Error: there is no folder " + missing.string() + ": no host has kept its state there\n"},
        {{"forget", "Laptop"}, 1, "", "Error: no paired device is called Laptop\n"},
        {{"forget", "Laptop", "--state", missing.string()}, 1, "",
         "Error: there is no folder " + missing.string() + ": no host has kept its state there\n"},
        {{"privacy", "--state", missing.string()}, 1, "",
         "Error: no host is running here to ask (start it first)\n\nCaused by:\n    no host has run with the state "
         "folder " + missing.string() + " (it holds no identity.bin)\n"},
    };
    // The folders are looked for after each command and not once at the end, so a failure names
    // the command that made one.
    for (const auto& c : cases) {
        const auto result = run(c.words);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.words[0];
        EXPECT_EQ(result.out, c.out) << c.words[0];
        EXPECT_EQ(result.err, c.err) << c.words[0];
        EXPECT_FALSE(fs::exists(temp() / "no-such")) << c.words[0];
        EXPECT_FALSE(fs::exists(host_folder())) << c.words[0];
        EXPECT_FALSE(fs::exists(temp() / "localappdata" / "Corvane")) << c.words[0] << ": no data-protection key";
    }
}

TEST_F(StateCommandsDevice, DevicesListsEachIdAndNameInTheFilesOrder) {
    // Ann's laptop is second here although its id, beginning 3b, sorts before the tablet's fc. A
    // listing sorted by id, or by name, would come out the other way round and fail.
    pair({{ID_B, "Tablet", std::nullopt}, {ID_A, "Ann's laptop", 1700000000}});
    const auto result = run({"devices", "--state", state.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, ID_B "  Tablet\n" ID_A "  Ann's laptop\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(StateCommandsDevice, ForgetRemovesEveryDeviceOfThatExactNameOrId) {
    const std::vector<host::SavedDevice> devices{
        {ID_A, "Laptop", 1700000000}, {ID_B, "Tablet", std::nullopt}, {ID_C, "Laptop", 1700000500}};
    const std::string folder = state.string();
    // The folder's own path is also a device's name: the word after --state is never the device.
    const std::vector<host::SavedDevice> tricky{{ID_A, folder, 1}, {ID_B, "Tablet", std::nullopt}};
    // An empty `err` stands for success: the loop takes exit code 0 from it, and 1 from any other
    // text. `after` is the full list expected in the file, and for a refused command it equals
    // `before`.
    struct Case {
        const char* what;
        std::vector<host::SavedDevice> before;
        std::vector<std::string> words;
        std::string out;
        std::string err;
        std::vector<host::SavedDevice> after;
    };
    // Laptop is the name of the first and third devices, so both go and only devices[1] remains.
    // ID_B takes out the middle one and keeps the order of the others. Matching is exact: the
    // capitals spell ID_A's digits and "Lap" begins a stored name, yet neither finds a device. In
    // the last case --background is not taken for the device word, so there is none to look up.
    const Case cases[] = {
        {"a name two devices share", devices, {"forget", "Laptop", "--state", folder}, forgot("Laptop"), "",
         {devices[1]}},
        {"an id", devices, {"forget", "--state", folder, ID_B}, forgot(ID_B), "", {devices[0], devices[2]}},
        {"the folder after --state is skipped", tricky, {"forget", "--state", folder, "Tablet"}, forgot("Tablet"), "",
         {tricky[0]}},
        {"an id in capitals", devices, {"forget", "3B6A27BCCEB6A42D62A3A8D02A6F0D73653215771DE243A63AC048A18B59DA29",
                                        "--state", folder},
         "", "Error: no paired device is called 3B6A27BCCEB6A42D62A3A8D02A6F0D73653215771DE243A63AC048A18B59DA29\n",
         devices},
        {"a part of a name", devices, {"forget", "Lap", "--state", folder}, "",
         "Error: no paired device is called Lap\n", devices},
        {"no device word", devices, {"forget", "--state", folder, "--background"}, "",
         "Error: forget which device? Give its name or id (see `corvane devices`)\n", devices},
    };
    for (const auto& c : cases) {
        pair(c.before);
        // Kept as bytes, because a refused command must leave the file as it was. Comparing the
        // parsed devices alone would miss a rewrite of the same list in another form.
        const auto before = read_text(paired);
        const auto result = run(c.words);
        EXPECT_EQ(result.exit_code, c.err.empty() ? 0 : 1) << c.what;
        EXPECT_EQ(result.out, c.out) << c.what;
        EXPECT_EQ(result.err, c.err) << c.what;
        EXPECT_EQ(stored(), c.after) << c.what;
        if (!c.err.empty()) {
            EXPECT_EQ(read_text(paired), before) << c.what << ": nothing is written";
        }
    }
}

// A list this user may not read is not an empty one: `devices` and `forget` say that the user
// cannot read it, where the folder or the list itself is closed to them.
TEST_F(StateCommandsDevice, AListThisUserMayNotReadIsSaidToBeSo) {
    // Only root can start the command as another user, which setpriv does below.
    if (::geteuid() != 0) GTEST_SKIP() << "the list is root's, its reader another user";
    // The other user must be able to pass through the temporary folder. If it were closed, the
    // refusal would come from there, whatever the modes each case sets further down.
    fs::permissions(temp(), fs::perms(0755));
    const auto program = temp() / "corvane";
    std::error_code linked;
    // The program gets a name inside the temporary folder, so that the other user reaches it
    // whatever the modes of the folders it was built in. A hard link cannot cross file systems;
    // the error_code form reports that without throwing, and the program is then copied.
    fs::create_hard_link(test::corvane_program(), program, linked);
    if (linked) fs::copy_file(test::corvane_program(), program);
    pair({{ID_A, "Laptop", 1700000000}});
    // Puts setpriv's options and the program before the command's own words, in a copy of them.
    // --clear-groups matters beside the two ids: without it the child would keep root's
    // supplementary groups.
    const auto as_nobody = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program.string()});
        return test::run_child("/usr/bin/setpriv", words, environment());
    };
    struct Case {
        const char* what;
        fs::perms folder;
        fs::perms list;
    };
    // In the first case the list's own mode would allow reading, but the 0700 folder cannot be
    // passed through. In the second the folder is open and the list itself refuses. Both end in
    // "Permission denied", and neither may be mistaken for an absent list.
    const Case cases[] = {
        {"a folder closed to the user", fs::perms(0700), fs::perms(0644)},
        {"a list closed to the user", fs::perms(0755), fs::perms(0600)},
    };
    for (const auto& c : cases) {
        fs::permissions(state, c.folder);
        fs::permissions(paired, c.list);
        // This process is still root, so it can read the list under either set of modes, here and
        // after the commands.
        const auto before = read_text(paired);
        for (const auto& words : {std::vector<std::string>{"devices", "--state", state.string()},
                                  std::vector<std::string>{"forget", "Laptop", "--state", state.string()}}) {
            const auto result = as_nobody(words);
            EXPECT_EQ(result.exit_code, 1) << c.what << ", " << words[0];
            EXPECT_EQ(result.out, "") << c.what << ", " << words[0];
            EXPECT_TRUE(result.err.starts_with("Error: this user cannot read the paired devices in " + state.string()))
                << c.what << ", " << words[0] << ": " << result.err;
            EXPECT_NE(result.err.find("Permission denied"), std::string::npos) << c.what << ", " << words[0] << ": " << result.err;
        }
        EXPECT_EQ(read_text(paired), before) << c.what;
    }
}

// A list that cannot be written without the device (the folder read-only, the disk full) leaves
// the device paired: `forget` fails saying so, with the write's own error as its cause.
TEST_F(StateCommandsDevice, AForgetThatCannotSaveTheListSaysTheDeviceStaysPaired) {
    if (::geteuid() != 0) GTEST_SKIP() << "a read-only folder and a full disk need root's mounts";
    const std::vector<host::SavedDevice> devices{{ID_A, "Laptop", 1700000000}, {ID_B, "Tablet", std::nullopt}};
    struct Case {
        const char* what;
        // Serves twice: it is the text looked for in the error, and it chooses the setup. "No
        // space left on device" takes the small disk, the other one the read-only mount.
        std::string cause;
    };
    const Case cases[] = {
        {"a read-only folder", "Read-only file system"},
        {"a full disk", "No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(state);
        std::optional<test::SmallDisk> disk;
        if (c.cause == "No space left on device") {
            // The disk must be in place before pair() writes, so that the list and its lock file
            // lie on the file system that is then filled.
            disk.emplace(state, 64 * 1024);
            ASSERT_TRUE(disk->mounted()) << disk->why_not();
        }
        pair(devices);
        // The lock file is there from an earlier change, as a host that ran leaves it.
        std::ofstream(state / "paired.json.lock").flush();
        // Taken after the list is written and before the folder is made unwritable. The order
        // matters: pair() needs a folder it can still write to.
        const auto before = read_text(paired);
        // Declared outside the branches so that the mount lasts until the command has run and the
        // list has been read again.
        std::optional<test::ReadOnlyMount> read_only;
        if (disk) {
            std::ofstream filler(state / "filler", std::ios::binary);
            const std::string block(4096, 'x');
            // The body is empty on purpose: each write adds 4096 bytes, and the stream turns false
            // at the first one that fails, when the disk has no room left. The filler file stays
            // after its stream closes and keeps the space taken.
            while (filler.write(block.data(), block.size())) {
            }
        } else {
            read_only.emplace(state);
            if (!read_only->ok()) GTEST_SKIP() << read_only->why();
        }
        const auto result = run({"forget", "Laptop", "--state", state.string()});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with(
            "Error: Laptop stays paired: the list of paired devices could not be saved without it\n"))
            << result.err;
        EXPECT_NE(result.err.find(c.cause), std::string::npos) << result.err;
        EXPECT_EQ(read_text(paired), before);
        // Undone at the end of the round, after the list was read for the last time and before the
        // next round's remove_all, which could not empty a read-only folder.
        read_only.reset();
        disk.reset();
    }
}

TEST_F(StateCommandsDevice, ForgetOnAMissingListFindsNoDevice) {
    fs::create_directories(state);
    // The folder exists, so the error is about the device and not about the folder. The check at
    // the end makes sure that a failed `forget` leaves no empty list behind.
    const auto result = run({"forget", "Laptop", "--state", state.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: no paired device is called Laptop\n");
    EXPECT_FALSE(fs::exists(paired));
}

// A running host changes the list too (a device pairs): it and `forget` take the list's lock in
// turn, so neither writes back a list the other has changed meanwhile.
TEST_F(StateCommandsDevice, AForgottenDeviceStaysGoneWhileAnotherProcessChangesTheList) {
    pair({{ID_A, "Laptop", 1700000000}, {ID_B, "Tablet", std::nullopt}});
    const auto lock_file = state / "paired.json.lock";
    auto lock = platform::FileLock::lock(lock_file);
    ASSERT_TRUE(lock);
    // Held in an optional so that the lock can be given up at a chosen moment, by reset(), and not
    // only when the test ends.
    std::optional<platform::FileLock> held(std::move(*lock));

    // Started in the background, because run() returns only when the command has ended, and this
    // one cannot end while the test holds the lock.
    test::BackgroundChild forgetting(test::corvane_program(), {"forget", "Laptop", "--state", state.string()},
                                     environment());
    // This makes the order certain: the list below is written after `forget` has come to the lock
    // and before it gets it. Had the command read the list before waiting, it would write back one
    // without the phone, and the comparison with `expected` would fail.
    ASSERT_TRUE(test::comes_to_wait_for_flock(lock_file, forgetting.pid()));
    // While `forget` waits, the host pairs a device and writes the list it read before.
    ASSERT_TRUE(host::save_saved_devices(
        state, "paired.json",
        {{ID_A, "Laptop", 1700000000}, {ID_B, "Tablet", std::nullopt}, {ID_C, "Phone", 1700000900}}));
    held.reset();

    // read_line() gives the line without its newline, so it is added again to compare with
    // forgot(). The empty line read next shows that nothing more was printed.
    EXPECT_EQ(forgetting.read_line() + "\n", forgot("Laptop"));
    EXPECT_EQ(forgetting.read_line(), "") << "the command has ended";
    // The laptop is gone, though the list written meanwhile still had it, and the phone added in
    // that write is kept.
    const std::vector<host::SavedDevice> expected{{ID_B, "Tablet", std::nullopt}, {ID_C, "Phone", 1700000900}};
    EXPECT_EQ(stored(), expected);

    // The host's next change goes through the lock and starts from the list without the device.
    const auto update = host::update_saved_devices(state, "paired.json", [](std::vector<host::SavedDevice>& list) {
        list.push_back({std::string(64, 'e'), "Desk", 1700001000});
        return true;
    });
    ASSERT_TRUE(update.saved);
    EXPECT_EQ(update.devices.size(), 3u);
    EXPECT_EQ(update.devices[0], expected[0]);
    EXPECT_EQ(update.devices[1], expected[1]);
}

// ---- privacy ----

std::string setting_lines(std::string_view cover, std::string_view lock, std::string_view idle) {
    // `idle` is text and not a number, because the command shows 0 minutes as "never".
    return fmt::format(
        "Cover the screens while a client is connected: {}\n"
        "Lock this PC when a session ends:            {}\n"
        "End a session after idle minutes:            {}\n",
        cover, lock, idle);
}

// Printed before the three setting lines, and only where covering the screens is on.
constexpr std::string_view kNoExclusionNote =
    "(This PC cannot leave a window out of the picture: the X server puts every window it shows into the picture the "
    "host sends, so the screens are not covered.)\n";

// Here the test process plays the host. The command runs as a child on the same state folder, and
// the two meet because both derive the pipe's name from the identity kept there.
class StateCommandsPrivacy : public test::PipeFixture {
protected:
    StateCommandsPrivacy() {
        // Set before the identity is loaded, and to the same folder run_on_state() gives the
        // child, so that both processes open identity.bin under the same conditions.
        environment.set("LOCALAPPDATA", (temp.path() / "local").string());
        fs::create_directories(state);
        // The folder is new and empty, so this call makes the identity. It has to exist before a
        // command runs: `privacy` on a folder without identity.bin stops before it tries any pipe.
        const auto identity = host::load_identity(host::StateDir{.path = state});
        EXPECT_TRUE(identity);
        if (identity) pipe = host::pipe_name(false, identity->device_id().text());
    }

    // Not done in the constructor, because some tests need no host at all, or put a scripted one
    // on the same pipe.
    void serve() { ASSERT_TRUE(start(make_state(false, false), pipe)); }

    test::ChildResult run_privacy(std::vector<std::string> words) const { return run_on_state("privacy", std::move(words)); }

    // The command on this state folder, whose host is the pipe server here.
    test::ChildResult run_on_state(const std::string& command, std::vector<std::string> words) const {
        // The folder goes before the caller's words so that their last word stays last. A lone
        // "--idle-minutes" tests an option with no value; with --state behind it, the option would
        // have a word after it to take.
        words.insert(words.begin(), {command, "--state", state.string()});
        auto variables = child_environment();
        variables.insert({{"PATH", "/usr/bin:/bin"},
                          {"HOME", (temp.path() / "home").string()},
                          {"APPDATA", (temp.path() / "appdata").string()},
                          {"LOCALAPPDATA", (temp.path() / "local").string()},
                          {"NO_COLOR", "1"}});
        return test::run_child(test::corvane_program(), words, variables);
    }

    fs::path state = temp.path() / "state";
    std::string pipe;
};

TEST_F(StateCommandsPrivacy, ShowsTheHostsSettingsInThreeLines) {
    privacy->in_force = {.cover_screens = true, .lock_when_ended = false, .idle_minutes = 0};
    serve();
    // The second set of words names an option but gives no value. It counts as asking for no
    // change, so the settings are shown just as with no words, and nothing reaches `applied`.
    for (const auto& words : {std::vector<std::string>{}, {"--idle-minutes"}}) {
        const auto result = run_privacy(words);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, setting_lines("on", "off", "never"));
    }
    EXPECT_TRUE(privacy->applied.empty());
}

TEST_F(StateCommandsPrivacy, AsksTheHostToChangeWhatTheWordsSayAndKeepsTheRest) {
    serve();
    // `asked` holds all three settings, because the command sends a full set: it reads those in
    // force, puts in what the words say and sends the result back.
    struct Case {
        std::vector<std::string> words;
        host::Settings before;
        host::Settings asked;
        std::string out;
    };
    // "+5" is read as 5, and 0 is a valid choice shown as "never". Of a repeated option the first
    // value counts: 1440 then 9 gives 1440, which is also the highest allowed. The last case has
    // its options in another order than the fields: {true, false, 7} becomes {false, true, 7},
    // with the 7 untouched.
    const Case cases[] = {
        // Covered screens kept on come with the note that this PC cannot cover them.
        {{"--idle-minutes", "+5"}, {true, true, 30}, {true, true, 5},
         std::string(kNoExclusionNote) + setting_lines("on", "on", "5")},
        {{"--idle-minutes", "0"}, {false, false, 30}, {false, false, 0}, setting_lines("off", "off", "never")},
        {{"--idle-minutes", "1440", "--idle-minutes", "9"}, {}, {false, false, 1440}, setting_lines("off", "off", "1440")},
        {{"--lock-when-ended", "on", "--cover-screens", "off"}, {true, false, 7}, {false, true, 7},
         setting_lines("off", "on", "7")},
    };
    for (const auto& c : cases) {
        // One server answers all the cases, so both what it reports and what it has recorded are
        // set anew. Without the clear(), the check for exactly one change would fail from the
        // second case on.
        privacy->in_force = c.before;
        privacy->applied.clear();
        const auto result = run_privacy(c.words);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, c.out) << c.words.front();
        ASSERT_EQ(privacy->applied.size(), 1u) << c.words.front();
        EXPECT_EQ(privacy->applied[0], c.asked) << c.words.front();
    }
}

TEST_F(StateCommandsPrivacy, RefusesBadValuesAndChangesNothing) {
    serve();
    // 1441 is a proper number one above the limit, while 4294967296 is 2 to the 32nd, one more
    // than 32 unsigned bits hold, and already fails to parse. On and OFF are refused because case
    // counts. The last case pairs a good value with a bad one: all the words are checked before
    // the host is asked, so the good 5 is not applied either.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--idle-minutes", "1441"}, "Error: --idle-minutes is at most 1440 (a day)\n"},
        {{"--idle-minutes", "4294967296"},
         "Error: --idle-minutes is a number of minutes (0: never), not 4294967296\n\nCaused by:\n"
         "    the number is too large\n"},
        {{"--idle-minutes", "-1"},
         "Error: --idle-minutes is a number of minutes (0: never), not -1\n\nCaused by:\n"
         "    the text holds something other than digits\n"},
        {{"--idle-minutes", ""},
         "Error: --idle-minutes is a number of minutes (0: never), not \n\nCaused by:\n    the text is empty\n"},
        {{"--cover-screens", "On"}, "Error: --cover-screens is on or off, not On\n"},
        {{"--idle-minutes", "5", "--lock-when-ended", "OFF"}, "Error: --lock-when-ended is on or off, not OFF\n"},
    };
    for (const auto& [words, err] : cases) {
        const auto result = run_privacy(words);
        EXPECT_EQ(result.exit_code, 1) << err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, err);
    }
    // Looked at once for all the cases: nothing clears the record between them, so a change from
    // any of them would still be there.
    EXPECT_TRUE(privacy->applied.empty());
}

TEST_F(StateCommandsPrivacy, WithoutAHostItSaysSoWithThePipesReason) {
    // serve() was not called, but the identity exists, so the command gets as far as the pipe.
    // That is why the cause differs from the one for a folder without identity.bin. Only the head
    // of the error is fixed here; what follows it is left open.
    const auto result = run_privacy({"--cover-screens", "on"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    const std::string head =
        "Error: no host is running here to ask (start it first)\n\nCaused by:\n    0: the Corvane host is not running\n";
    EXPECT_EQ(result.err.substr(0, head.size()), head) << result.err;
}

// An X server draws every window into what the host captures: covered screens are noted as not
// covered whenever the choice is on, whatever a file claims about the system.
TEST_F(StateCommandsPrivacy, CoveredScreensOnAnXServerAreNotedAsNotCovered) {
    serve();
    write_file(temp.path() / "etc/corvane/windows-build", "22631");
    const std::pair<const char*, bool> cases[] = {{"on", true}, {"off", false}};
    for (const auto& [cover, noted] : cases) {
        const auto result = run_privacy({"--cover-screens", cover});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        const auto lines = setting_lines(cover, "off", "never");
        EXPECT_EQ(result.out, noted ? std::string(kNoExclusionNote) + lines : lines) << cover;
    }
}

// A host that answers every command with the same reply and keeps the command lines it got.
class ScriptedHost {
public:
    // The listener is made in the constructor itself, before the accepting task is spawned, so a
    // command started right after it finds the pipe. The listener then moves into the coroutine,
    // which owns it from there on.
    ScriptedHost(const std::string& name, const host::Reply& reply) : reply_(host::write_reply(reply) + "\n") {
        auto listener = platform::PipeListener::create(runtime_.executor(), host::control_pipe_address(name),
                                                       platform::PipeAudience::Owner);
        EXPECT_TRUE(listener);
        if (listener) runtime_.spawn(serve(std::move(*listener)), "scripted-host");
    }

    // Gives a copy taken under the lock, because serve() adds to the list on the runtime's own
    // thread.
    std::vector<std::string> commands() {
        const std::lock_guard lock(mutex_);
        return commands_;
    }

private:
    asio::awaitable<void> serve(platform::PipeListener listener) {
        // Takes one connection after another, one command from each, and ends when accept() fails.
        for (;;) {
            auto connection = co_await listener.accept();
            if (!connection) co_return;
            std::string line;
            std::array<char, 512> chunk{};
            // A command ends at its newline and may arrive in several pieces; 512 bytes is the
            // size of one read, not a limit on the command. If the client closes early, what came
            // so far is kept, without a newline.
            while (line.find('\n') == std::string::npos) {
                auto count = co_await connection->read_some(chunk);
                if (!count || *count == 0) break;
                line.append(chunk.data(), *count);
            }
            {
                // Recorded before the reply is written: once a command has had its reply and
                // ended, commands() is sure to hold its line. The block gives the mutex back
                // before the co_await, so it is not held while the coroutine is suspended.
                const std::lock_guard lock(mutex_);
                commands_.push_back(line);
            }
            co_await connection->write_all(reply_);
        }
    }

    const std::string reply_;
    std::mutex mutex_;
    std::vector<std::string> commands_;
    Runtime runtime_{RuntimeOptions{.name = "scripted-host", .workers = 1}};  // last, so that it ends first
};

TEST_F(StateCommandsPrivacy, AHostsRefusalIsTheCommandsError) {
    host::Reply refusal{.error = "this host is another user's"};
    // Settings come along with the refusal, and they differ from the defaults, so the last command
    // shows which values were taken from this reply and which from the words.
    refusal.state.settings = {.cover_screens = false, .lock_when_ended = true, .idle_minutes = 12};
    ScriptedHost host(pipe, refusal);

    const auto shown = run_privacy({});
    EXPECT_EQ(shown.exit_code, 1);
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(shown.err, "Error: the host did not change them: this host is another user's\n");

    const auto changed = run_privacy({"--idle-minutes", "60"});
    EXPECT_EQ(changed.exit_code, 1);
    EXPECT_EQ(changed.err, "Error: the host did not change them: this host is another user's\n");
    // The settings asked for are the ones shown, the asked one in its place.
    const std::vector<std::string> expected{
        "{\"t\":\"state\"}\n", "{\"t\":\"state\"}\n",
        "{\"t\":\"settings\",\"settings\":{\"cover_screens\":false,\"lock_when_ended\":true,\"idle_minutes\":60}}\n"};
    // The first run sends one "state". The second sends "state" again, then a full set in which
    // false and true come from the reply and 60 replaces its 12. So an error in the first reply
    // does not stop the change from being sent, and the refusal of the change is what gets
    // printed.
    EXPECT_EQ(host.commands(), expected);
}

// ---- devices and forget of a running host's unsaved devices ----

constexpr std::string_view kReadOnly = "could not save the paired devices: Read-only file system";

// The note for one device, without indent or newline; the expected listings add two spaces before
// it and a newline after it.
std::string stays(std::string_view name) { return fmt::format("{} stays paired only until this host ends: {}", name, kReadOnly); }

// A host whose state folder cannot be written holds the devices it paired since in memory: the
// pipe server here has them as such a host's run loop leaves them.
class StateCommandsUnsaved : public StateCommandsPrivacy {
protected:
    // Gives the host its list: `saved` goes into the file as well, `unsaved` only into the
    // server's memory. With `marked` false the devices get no notes of their own and only the
    // common sentence is set, which `devices` must then repeat under each.
    void hold(const std::vector<host::SavedDevice>& saved, const std::vector<host::SavedDevice>& unsaved, bool marked = true) {
        ASSERT_TRUE(host::save_saved_devices(state, "paired.json", saved));
        auto all = saved;
        all.insert(all.end(), unsaved.begin(), unsaved.end());
        host::UnsavedPairings marks;
        for (const auto& device : unsaved) {
            if (marked) marks.notes.insert_or_assign(device.device_id, stays(device.name));
        }
        if (!unsaved.empty()) marks.problem = fmt::format("They stay paired only until this host ends: {}", kReadOnly);
        // The first call starts the server; later calls change the list of the one already
        // running, so a test can go through several states on one pipe.
        if (!serving_) {
            serving_ = make_state(true, false);
            ASSERT_TRUE(start(serving_, pipe));
        }
        serving_->set_paired_list(all, std::move(marks));
    }

    // Kept so that later hold() calls reach the same state the server was started with.
    std::shared_ptr<host::ControlState> serving_;
};

// `devices` lists what the running host holds beside what the file keeps, each held device with
// the host's note under it; a host that marks no device gives its one sentence to each.
TEST_F(StateCommandsUnsaved, DevicesListsTheRunningHostsUnsavedDevicesWithTheirNotes) {
    struct Case {
        const char* what;
        std::vector<host::SavedDevice> saved;
        bool marked;
        std::string out;
    };
    const std::vector<host::SavedDevice> unsaved{{ID_A, "Phone", 1}, {ID_B, "Laptop", 2}};
    // Each device takes two lines: its id and name, then its note indented by two spaces. The
    // order is the one hold() was given, not that of the names.
    const std::string both = ID_A "  Phone\n  " + stays("Phone") + "\n" ID_B "  Laptop\n  " + stays("Laptop") + "\n";
    const std::string once = fmt::format("They stay paired only until this host ends: {}", kReadOnly);
    // In the second case the tablet comes first and has no note, since the file keeps it. In the
    // third both devices carry the same sentence, because the host marked neither.
    const Case cases[] = {
        {"nothing saved", {}, true, both},
        {"one saved before", {{ID_C, "Tablet", std::nullopt}}, true, ID_C "  Tablet\n" + both},
        {"a host that marks no device", {}, false, ID_A "  Phone\n  " + once + "\n" ID_B "  Laptop\n  " + once + "\n"},
    };
    for (const auto& c : cases) {
        hold(c.saved, unsaved, c.marked);
        const auto result = run_on_state("devices", {});
        EXPECT_EQ(result.exit_code, 0) << c.what << ": " << result.err;
        EXPECT_EQ(result.out, c.out) << c.what;
    }
    // Once the host holds none unsaved, only the file speaks.
    hold({}, {});
    EXPECT_EQ(run_on_state("devices", {}).out, kNoDevices);
}

// A device the host holds without having saved it is in no file: `forget` has the host drop it.
TEST_F(StateCommandsUnsaved, ForgetHasTheRunningHostDropADeviceItHoldsOnlyInMemory) {
    // All three devices are in the host's list, but only the tablet is in the file, so "Phone"
    // cannot be found there.
    hold({{ID_C, "Tablet", std::nullopt}}, {{ID_A, "Phone", 1}, {ID_B, "Laptop", 2}});
    const auto before = read_text(state / "paired.json");
    const auto result = run_on_state("forget", {"Phone"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "Forgot Phone: the running host held it only in memory and has dropped it.\n");
    // The command turned the name into the id before asking: the request carries ID_A, not
    // "Phone". There is just one request, and the file keeps its bytes.
    const auto asked = run_loop_requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], host::RunLoopRequest{host::run_loop_request::Forget{ID_A}});
    EXPECT_EQ(read_text(state / "paired.json"), before);
    EXPECT_EQ(run_on_state("devices", {}).out, ID_C "  Tablet\n" ID_B "  Laptop\n  " + stays("Laptop") + "\n");

    // The host's refusal is the command's error.
    {
        // Changed under the fixture's mutex, since the server is running meanwhile. The block ends
        // before the next command starts, so the lock is not held while that command waits for its
        // answer.
        const std::lock_guard lock(mutex);
        forget_saved = fail("could not save the paired devices");
    }
    // Here the device is given by its id, and the error repeats that word. A name that neither the
    // file nor the host knows gets the usual "no paired device" error, as if no host were running.
    const auto refused = run_on_state("forget", {ID_B});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "Error: the running host did not forget " ID_B ": could not save the paired devices\n");
    EXPECT_EQ(run_on_state("forget", {"Nothing"}).err, "Error: no paired device is called Nothing\n");
}

// ---- wake-key ----

std::string hex(std::span<const std::uint8_t> bytes) {
    // Two digits for each byte, with a leading zero where needed (10 gives "0a"), so 16 bytes make
    // 32 characters.
    std::string text;
    for (const auto byte : bytes) text += fmt::format("{:02x}", byte);
    return text;
}

std::array<std::uint8_t, 32> sha256(std::string_view label, std::span<const std::uint8_t> bytes) {
    // Hashing in two updates gives the same digest as hashing the label and the bytes joined
    // together, with no separator between them.
    std::array<std::uint8_t, 32> digest{};
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(label.data()), label.size());
    crypto_hash_sha256_update(&state, bytes.data(), bytes.size());
    crypto_hash_sha256_final(&state, digest.data());
    return digest;
}

// The wake channel of an identity secret, worked out here from the derivations' definitions:
// the token hashes the secret under its label, the channel the token's bytes under another.
std::string channel_of(std::span<const std::uint8_t, 32> secret) {
    // The token is the raw 32-byte digest, and the second hash takes those bytes, not their hex
    // form. Of the second digest the first 16 bytes are kept, which gives a channel of 32 hex
    // digits.
    const auto token = sha256("corvane wake token v1", secret);
    const auto id = sha256("corvane wake v1", token);
    return hex(std::span(id).first(16));
}

std::string wake_key_lines(std::string_view service, std::string_view channel) {
    return fmt::format(
        "A wake key for this PC (README.md, \"Wake key\") is set up with:\n"
        "  service: {}\n"
        "  channel: {}\n",
        service, channel);
}

class StateCommandsWakeKey : public test::ProgramFixture {
protected:
    // Not made here: the first wake-key command starts with no folder and makes it along with the
    // identity.
    fs::path state = temp() / "state";

    // The channel of the identity the command made in the state folder, read as the program reads it.
    std::string stored_channel() {
        // The child ran with its own LOCALAPPDATA. This process takes the same value while it
        // loads the identity, and gives it up when the function ends.
        test::ScopedEnvironment local;
        local.set("LOCALAPPDATA", environment().at("LOCALAPPDATA"));
        const auto identity = host::load_identity(host::StateDir{.path = state});
        EXPECT_TRUE(identity);
        return identity ? channel_of(identity->secret()) : "";
    }
};

TEST_F(StateCommandsWakeKey, PrintsTheServiceAndTheChannelOfThisPcsIdentity) {
    const auto first = run({"wake-key", "--state", state.string()});
    EXPECT_EQ(first.exit_code, 0) << first.err;
    // Must come before stored_channel(): loading an identity where there is none makes one, so the
    // file would then exist whether or not the command had made it.
    ASSERT_TRUE(fs::exists(state / "identity.bin")) << "the identity is made for a later host";
    const auto channel = stored_channel();
    EXPECT_EQ(first.out, "This PC's host had no identity in " + state.string() +
                             " yet: one is made now, and a host started on that folder keeps it.\n" +
                             wake_key_lines("https://signal.corvane.app", channel));

    // The same identity later; the word after the first --service names the service, and a
    // --service that is the last word is none.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--service", "https://wake.example/base"}, "https://wake.example/base"},
        {{"--service", "https://a.example", "--service", "https://b.example"}, "https://a.example"},
        {{"--service"}, "https://signal.corvane.app"},
    };
    for (const auto& [words, service] : cases) {
        // The case's words go last, so that the lone "--service" really is the last word and has
        // nothing after it to take as its value.
        std::vector<std::string> all{"wake-key", "--state", state.string()};
        all.insert(all.end(), words.begin(), words.end());
        const auto result = run(all);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // The whole output is compared, so this also shows that the notice about a new identity is
        // not printed again.
        EXPECT_EQ(result.out, wake_key_lines(service, channel));
    }
}

TEST_F(StateCommandsWakeKey, AskTellsTheWakeKeysListeningAndSaysWhenNoneIs) {
    test::SignalService service;
    // Run once without --ask so that the identity exists. The outputs compared below then do not
    // begin with the notice that one was made.
    const auto shown = run({"wake-key", "--state", state.string()});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    const auto channel = stored_channel();
    const std::vector<std::string> ask{"wake-key", "--ask", "--service", service.url(), "--state", state.string()};

    const auto alone = run(ask);
    EXPECT_EQ(alone.exit_code, 0) << alone.err;
    EXPECT_EQ(alone.out, wake_key_lines(service.url(), channel) + "No wake key is listening for this PC.\n");

    Runtime runtime(RuntimeOptions{.name = "wake-key-test", .workers = 1});
    const boost::urls::url listen_url("ws://127.0.0.1:" + std::to_string(service.port()) + "/v1/wake/" + channel +
                                      "/listen");
    std::optional<link::ServiceSocket> listener;
    // The lambda's captures are references, and the lambda itself is a temporary; both last until
    // block_on() returns, by which time the coroutine has finished.
    runtime.block_on([&]() -> asio::awaitable<void> {
        auto opened = co_await link::connect_service_socket(listen_url, std::nullopt);
        if (opened) listener.emplace(std::move(*opened));
    }());
    // Checked out here, and not in the coroutine, because a failed ASSERT uses a plain return,
    // which a coroutine does not allow.
    ASSERT_TRUE(listener.has_value());
    // The same words as before. Only the open listener differs, so it must stay connected until
    // the command has ended.
    const auto asked = run(ask);
    EXPECT_EQ(asked.exit_code, 0) << asked.err;
    EXPECT_EQ(asked.out,
              wake_key_lines(service.url(), channel) + "Asked: the wake keys listening for this PC were told to wake it.\n");
    // The message is read after the command has ended; it waits on the open socket until then.
    const auto told = runtime.block_on(listener->read());
    EXPECT_EQ(told.kind, link::ServiceMessage::Kind::Text);
    EXPECT_EQ(told.data, "{\"t\":\"wake\"}");
}

TEST_F(StateCommandsWakeKey, AskFailsWithTheServicesError) {
    // The first URL is refused for its form: plain http to another computer. The second is allowed
    // in form, but the connection fails. Its expected text stops after the colon, since the reason
    // that follows is left open.
    const std::pair<std::string, std::string> cases[] = {
        {"http://10.0.0.1/", "Error: invalid: the service URL must be https:// (http:// only to this computer): "
                             "http://10.0.0.1/\n"},
        {"http://127.0.0.1:1", "Error: the service is unreachable: "},
    };
    for (const auto& [url, err] : cases) {
        const auto result = run({"wake-key", "--state", state.string(), "--service", url, "--ask"});
        EXPECT_EQ(result.exit_code, 1) << url;
        // Only the end of the output is compared: the first round also prints the notice about a
        // new identity and the second does not. The channel is there in both, so it is printed
        // even when asking the service fails.
        EXPECT_TRUE(result.out.ends_with("  channel: " + stored_channel() + "\n")) << result.out;
        EXPECT_EQ(result.err.substr(0, err.size()), err) << result.err;
    }
}

}  // namespace
}  // namespace corvane
