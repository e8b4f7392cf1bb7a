// The one program file: the first argument word chooses the role or the command.
//
// The dispatch table of the command route is right below: every command word the program
// knows, and what runs for it. What each command takes, and its help, are in
// corvane/host/command_help.hpp.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "corvane/base/log.hpp"
#include "corvane/base/utf8.hpp"
#include "corvane/client/client_main.hpp"
#include "corvane/host/command_help.hpp"
#include "corvane/host/entry.hpp"
#include "corvane/host/identity_file.hpp"
#include "corvane/host/install_commands.hpp"
#include "corvane/host/hosting_link.hpp"
#include "corvane/link/default_service.hpp"
#include "corvane/host/light_command.hpp"
#include "corvane/host/log_setup.hpp"
#include "corvane/host/media_commands.hpp"
#include "corvane/host/recent_log.hpp"
#include "corvane/host/update_places.hpp"
#include "corvane/host/run_command.hpp"
#include "corvane/host/sound_commands.hpp"
#include "corvane/host/state_dir.hpp"
#include "corvane/host/state_commands.hpp"
#include "corvane/host/system.hpp"
#include "corvane/hosting/hosting_controller.hpp"
#include "corvane/platform/early_end_guard.hpp"
#include "corvane/platform/early_end_guard.hpp"
#include "corvane/platform/console.hpp"
#include "corvane/platform/console_session.hpp"
#include "corvane/platform/dpi_awareness.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/platform/services.hpp"
#include "corvane/service/service_command.hpp"
#include "corvane/update/check_update_command.hpp"
#include "corvane/update/update_check.hpp"
#include "corvane/update/update_commands.hpp"
#include "corvane/update/program_place.hpp"
#include "corvane/tray/tray_main.hpp"
#include "corvane/update/update_source.hpp"

namespace {

using corvane::Status;
using corvane::Words;

// Both views borrow from the vector of words that main owns, so a context is good for as long as
// main runs and nothing here copies a word. For "light --background x", word is "light", args
// holds the two words after it, and all_words holds all three.
struct CommandContext {
    std::string_view word;                    // the command word
    Words args;                               // the words after it
    std::span<const std::string> all_words;   // every word after the program path
    bool background = false;                  // "--background" is among the args
};

// Declared ahead of their definitions because kCommands below takes their addresses. They share
// one signature so that a single function pointer type fits them all; a handler that needs no
// words leaves its parameter unnamed.
Status run(const CommandContext& command);
Status light(const CommandContext& command);
Status mic_setup(const CommandContext& command);
Status sound_devices(const CommandContext& command);
Status devices(const CommandContext& command);
Status forget(const CommandContext& command);
Status privacy(const CommandContext& command);
Status wake_key(const CommandContext& command);
Status encode_test(const CommandContext& command);
Status displays(const CommandContext& command);
Status encoders(const CommandContext& command);
Status hdr_display(const CommandContext& command);
Status capture_test(const CommandContext& command);
Status virtual_display(const CommandContext& command);
Status preview_test(const CommandContext& command);
Status service(const CommandContext& command);
Status update(const CommandContext& command);
Status finish_update(const CommandContext& command);
Status settle_update(const CommandContext& command);
Status install(const CommandContext& command);
Status uninstall(const CommandContext& command);
Status tray(const CommandContext& command);
Status setup(const CommandContext& command);
Status check_update(const CommandContext& command);

// One row of the dispatch table: find_command matches word exactly, and run_command_route calls
// run with the context it built. A row alone doesn't make a command reachable, since the route
// also wants a spec from find_command_spec for the same word.
struct Command {
    std::string_view word;
    Status (*run)(const CommandContext&);
};

// Each command gets its argument words unless marked: "install" also gets no spared process,
// "mic-setup" the tool finder and the "vb-cable-setup" folder of the program folder, and the
// commands marked "nothing" take no words ("service" only after its words were checked).
constexpr Command kCommands[] = {
    {"run", run},
    {"tray", tray},
    {"setup", setup},
    {"light", light},
    {"update", update},
    {"forget", forget},
    {"install", install},
    {"service", service},  // nothing
    {"devices", devices},
    {"privacy", privacy},
    {"wake-key", wake_key},
    {"displays", displays},  // nothing
    {"encoders", encoders},  // nothing
    {"uninstall", uninstall},  // nothing
    {"mic-setup", mic_setup},
    {"hdr-display", hdr_display},
    {"encode-test", encode_test},
    {"check-update", check_update},
    {"capture-test", capture_test},
    {"preview-test", preview_test},
    {"finish-update", finish_update},  // nothing
    {"settle-update", settle_update},  // nothing
    {"sound-devices", sound_devices},  // nothing
    {"virtual-display", virtual_display},
};

Status mic_setup(const CommandContext& command) {
    // The folder is looked up first, so a failure there ends the command with that error before
    // the set-up starts. The tool finder is handed over as a function, not as a path already
    // found.
    const auto folder = corvane::host::cable_setup_folder();
    if (!folder) return corvane::fail(folder.error());
    return corvane::host::mic_setup(command.args, corvane::host::system_tool_path, *folder);
}

// The context is ignored, but the parameter must stay for the function to fit Command::run. The
// word check in run_command_route has already run by the time this is called.
Status sound_devices(const CommandContext&) { return corvane::host::sound_devices(std::cout); }

Status devices(const CommandContext& command) { return corvane::host::list_devices(command.args, std::cout); }

Status forget(const CommandContext& command) { return corvane::host::forget_device(command.args, std::cout); }

Status privacy(const CommandContext& command) { return corvane::host::privacy_command(command.args, std::cout); }

Status wake_key(const CommandContext& command) { return corvane::host::wake_key_command(command.args, std::cout); }

Status light(const CommandContext& command) { return corvane::host::light_command(command.args, std::cout); }

Status encode_test(const CommandContext& command) { return corvane::host::encode_test(command.args, std::cout); }

Status displays(const CommandContext&) { return corvane::host::displays_command(std::cout); }

Status encoders(const CommandContext&) { return corvane::host::encoders_command(std::cout); }

Status hdr_display(const CommandContext& command) { return corvane::host::hdr_display_command(command.args, std::cout); }

Status preview_test(const CommandContext& command) {
    return corvane::host::preview_test_command(command.args, std::cout);
}

Status virtual_display(const CommandContext& command) {
    return corvane::host::virtual_display_command(command.args, std::cout);
}

Status capture_test(const CommandContext& command) {
    return corvane::host::capture_test_command(command.args, std::cout);
}

using corvane::host::update_places;

Status install(const CommandContext& command) { return corvane::host::install(command.args, std::nullopt, std::cout); }

Status uninstall(const CommandContext&) { return corvane::host::uninstall(std::cout); }

// The service reads the process's own arguments after the program and the command word.
Status service(const CommandContext& command) {
    // all_words starts with the command word itself, so subspan(1) drops it. That needs at least
    // one word, which holds because run_command_route has already read words.front().
    return corvane::service::service_command(command.all_words.subspan(1), update_places());
}

Status update(const CommandContext& command) {
    // The parts are built afresh for this call from update_places(). This command writes through
    // the C stream stdout, where most of its neighbours take std::cout.
    return corvane::update::update_command(command.args, corvane::update::system_update_command_parts(update_places()),
                                           stdout);
}

Status finish_update(const CommandContext&) {
    return corvane::update::finish_update(corvane::update::system_finish_update_parts(update_places()));
}

Status settle_update(const CommandContext&) {
    return corvane::update::settle_update(corvane::update::system_settle_update_parts(update_places()));
}

Status tray(const CommandContext& command) { return corvane::tray::tray_main(command.args); }

// Its last line is the window's report of how the set-up went, so it ends here with its own
// exit code rather than through the route's report.
Status setup(const CommandContext& command) {
    // std::exit doesn't return, so the handler needs no return statement and finish() never sees a
    // Status. It also skips the destructors of locals still alive in the callers, such as main's
    // vector of words; statics are still destroyed and the C streams flushed.
    const int code = corvane::host::setup_command(command.args);
    std::exit(code);
}

Status check_update(const CommandContext& command) {
    // The build number is read here and passed as a value, while the two paths go in as functions,
    // so a failure to find either one is not handled in this handler. The service URL is copied
    // into a string that parts owns.
    const corvane::update::CheckUpdateParts parts{
        .default_service_url = std::string(corvane::link::kDefaultServiceUrl),
        .own_program_path = corvane::platform::own_program_path,
        .program_files_dir = corvane::host::program_files_dir,
        .this_build = corvane::update::build_number(),
    };
    return corvane::update::check_update(command.args, parts, std::cout);
}

Status run(const CommandContext& command) {
    using namespace corvane::host;
    // The table of outside effects that run_command works through: the service, the runtime, the
    // restart and the console session are reached by way of these entries, so the order of the
    // steps is decided there and not here. The lambdas wrap platform calls to give them the shape
    // the fields expect. The table is a local, so it lasts until run_command returns.
    const RunSteps steps{
        .runs_as_local_system = runs_as_local_system,
        .service_installed = corvane::platform::service_installed,
        .stop_service = [] { return corvane::platform::stop_service(); },
        .start_service_again = [] { return corvane::platform::start_service_again(); },
        .guard_early_end = corvane::platform::guard_early_end,
        .make_runtime = make_host_runtime,
        .host_run = run_host,
        .restart_requested = restart_requested,
        .own_program_path = corvane::platform::own_program_path,
        .restart_program = restart_program,
        .service_words = installed_service_words,
        .reach_console_desktop = corvane::host::reach_console_desktop,
        .remove_console_cookie = [](const std::string& session) { corvane::platform::remove_system_copy_of_cookie(session); },
    };
    // Both the trimmed args and the full all_words go in, along with the background flag already
    // worked out by the route. Output and errors get separate streams, so the two can be
    // redirected apart.
    return run_command(command.args, command.all_words, command.background, steps, stdout, stderr);
}

// Writes by length, so the text needs no terminating zero and a view into a larger string prints
// correctly. The result of fwrite is dropped: a closed or full stream doesn't change the exit
// code.
void print(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// The exit code of words the program refuses before anything runs: an option that is no
// window's option first, a word a command does not take.
constexpr int kRefusedWords = 2;

// A linear search that returns the first exact match, or null for an unknown word, which callers
// must test. The pointer refers to the constant table, so it stays valid for the whole run.
const Command* find_command(std::string_view word) {
    for (const auto& command : kCommands) {
        if (command.word == word) return &command;
    }
    return nullptr;
}

// Exit code 0 on success; 1 with the error's report on standard error otherwise.
int finish(const Status& result) {
    // A Status tests true on success, and error() is read only after that test has failed.
    if (result) return 0;
    print(stderr, result.error().report());
    return 1;
}

// What the window borrows from the host's state code and the self-update.
corvane::client::WindowServices window_services() {
    using namespace corvane;
    // Each entry is a small adapter, so the client code calls through this struct and never names
    // the host or update functions behind it. None of the lambdas captures anything, so the struct
    // can outlive this function.
    return client::WindowServices{
        .client_folder = [](const std::optional<std::filesystem::path>& given) -> Result<std::filesystem::path> {
            // Resolves the folder for the name "client", letting the given path, if there is one,
            // take part in the choice. Only the path is passed on; the rest of the state folder's
            // result is dropped here.
            auto folder = host::user_state_dir(given, "client");
            if (!folder) return fail(std::move(folder.error()));
            return std::move(folder->path);
        },
        .load_identity = [](const std::filesystem::path& folder) -> Result<SecretBytes> {
            // The identity is a local that ends with the lambda, so its secret is put into a new
            // SecretBytes for the caller. A failed load returns the error and no secret.
            const auto identity = host::load_identity(host::StateDir{folder, false});
            if (!identity) return fail(identity.error());
            return SecretBytes(identity->secret());
        },
        .computer_name = host::computer_name,
        .program_files_dir = host::program_files_dir,
        .update_check =
            client::UpdateCheckParts{
                .check =
                    [](update::UpdateState& state, const update::UpdateSource& source, const std::filesystem::path& program,
                       const std::optional<std::filesystem::path>& install_folder,
                       std::optional<std::uint64_t>& refused_build) {
                        // Packs the two paths into the one argument the check takes. The state and
                        // refused_build pass through by reference, so the check works on the
                        // caller's own objects, and the clock is supplied here rather than by the
                        // window.
                        const update::CheckPlace place{.program = program, .install_folder = install_folder};
                        return update::run_update_check(state, source, place, refused_build,
                                                        update::system_check_clock());
                    },
                .installed_state =
                    [](const std::filesystem::path& program, const std::optional<std::filesystem::path>& install_folder) {
                        // The state crosses to the client as a bare number, so the client needs no
                        // update type. Its values have to fit in one byte, because the cast would
                        // silently cut a larger one.
                        return static_cast<std::uint8_t>(update::installed_program_state(program, install_folder));
                    },
            },
    };
}

// The window, with the controller of the host on this PC beside it.
Status run_window(Words words) {
    // A console shared with another process, such as the shell the program was typed into, is left
    // attached; one that belongs to this process alone is let go before the window starts.
    if (corvane::platform::console_is_ours_alone()) corvane::platform::detach_console();
    // The controller is started before the window and then moved into client_main, so hosting must
    // not be used here after that call.
    auto hosting = corvane::hosting::start_hosting(corvane::host::hosting_services());
    return corvane::client::client_main(words, std::move(hosting), window_services());
}

// Programs a self-update moved aside next to this one; nothing here may stop the program.
void remove_leftover_programs() {
    // Without the program's own path there is nowhere to look, so the clean-up is skipped in
    // silence. A missing program folder is milder: it becomes nullopt and the clean-up still runs
    // with the program's own path.
    const auto own = corvane::platform::own_program_path();
    if (!own) return;
    const auto folder = corvane::host::program_files_dir();
    corvane::update::remove_old_programs(*own, folder ? std::optional(*folder) : std::nullopt);
}

// Takes a command from its word to an exit code: look it up, answer help or refuse bad words, then
// prepare the process and run the handler. The words must not be empty, since the first is read at
// once. The handler table and the spec table are searched separately, and a word has to be in both
// to run.
int run_command_route(std::span<const std::string> words) {
    const Command* command = find_command(words.front());
    const auto* spec = corvane::host::find_command_spec(words.front());
    if (command && spec) {
        // Before anything else: help and refused words run nothing, not even the console's release.
        const auto check = corvane::host::check_command_words(*spec, words.subspan(1));
        using Check = corvane::host::WordsCheck::Kind;
        // Help goes to standard output with exit code 0, while refused words go to standard error
        // with kRefusedWords. A script can thus tell words that were never accepted (2) from a
        // command that ran and failed (1).
        if (check.kind == Check::Help) {
            print(stdout, fmt::format("{}\n", corvane::host::command_help_text(*spec)));
            return 0;
        }
        if (check.kind == Check::Refused) {
            print(stderr, fmt::format("Error: {}\n", check.message));
            return kRefusedWords;
        }
    }

    // The flag is looked for after the command word only, so the word itself can't switch it on.
    // For "run --background", args is just "--background" and background becomes true.
    const CommandContext context{
        .word = words.front(),
        .args = words.subspan(1),
        .all_words = words,
        .background = corvane::has_flag(words.subspan(1), "--background"),
    };
    // Set before the handler runs, because Windows expects a process to choose its DPI awareness
    // before it makes windows or asks for screen sizes; later, the commands that deal with
    // displays could get scaled values.
    corvane::platform::set_per_monitor_dpi_awareness();
    if (context.background) corvane::platform::detach_console();
    // The service's words are checked before logging is set up, since set_up_logging reads the
    // same args. A refusal ends here through finish(), so its exit code is 1 and not
    // kRefusedWords.
    if (context.word == "service") {
        if (auto allowed = corvane::host::refuse_service_options(context.args); !allowed) return finish(allowed);
    }
    corvane::host::set_up_logging(context.args, context.word, context.background,
                                  &corvane::host::recent_log_capture());
    // A word missing from either table skipped the word check above and ends here with exit code
    // 1. This test must stay ahead of the call below, which follows the command pointer.
    if (!command || !spec) return finish(corvane::fail(corvane::host::unknown_command_text(context.word)));
    corvane::log::debug("corvane", "running the command {}", context.word);
    return finish(command->run(context));
}

}  // namespace

int main(int argc, char** argv) {
    // Skips the program path. With argc 3 this copies argv[1] and argv[2]; with argc 0 both ends
    // are argv itself, so the list is empty instead of starting past its end.
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);

    using corvane::host::Route;
    const Words all(words);
    // The route is chosen once and used by two switches: the first answers and returns, the second
    // starts real work. What sits between them, the clean-up and the text check, therefore runs
    // only for routes the first one lets through.
    const auto route = corvane::host::choose_route(all);
    // The version, help and refusal answers come before anything else and read no later word.
    switch (route) {
        case Route::Version:
            print(stdout, corvane::update::version_line() + "\n");
            return 0;
        case Route::Help:
            print(stdout, fmt::format("{}\n\n{}\n", corvane::update::version_line(), corvane::host::usage_text()));
            return 0;
        case Route::Refused:
            print(stderr, corvane::host::refused_word_text(words.front()));
            return kRefusedWords;
        case Route::WindowHelp:
            print(stdout, std::string(corvane::host::window_help_text()) + "\n");
            return 0;
        default: break;
    }
    // Placed after the first switch so that a version or help answer doesn't start the clean-up.
    // It comes before the text check, so it runs even when the words are then refused.
    remove_leftover_programs();
    // The routes that read the words take them as text only.
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The message gives the position instead of repeating bytes that can't be shown as text.
        // Positions count from 1 after the program path, so words[0] is argument 1. The first bad
        // word ends the program with exit code 1.
        if (!corvane::is_valid_utf8(words[i])) {
            return finish(corvane::fail("argument {} is not text (not valid UTF-8)", i + 1));
        }
    }
    switch (route) {
        case Route::Window: return finish(run_window(all));
        // The first word only chose the route, so the window gets the words after it, while the
        // plain window route passes them all.
        case Route::Connect: return finish(run_window(all.subspan(1)));
        case Route::Command: return run_command_route(all);
        default: break;
    }
    // Reached only by a route that neither switch handles; a route added later needs a case above,
    // or it ends here with exit code 1 and no message.
    return 1;
}
