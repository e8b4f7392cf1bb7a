/*
 * Starts other copies of the program in two ways: run_elevated goes through the services' elevator
 * and can wait for the end, while the pairing window and the installed program start hidden
 * through start_program and are not waited for. Waiting blocks, so run_elevated_thread and
 * start_setup_thread do it on detached threads and report back through the HostingShared they
 * hold. A set-up goes from start_setup_thread to run_setup_elevated, which turns the exit code and
 * the installer's log into a SetupEnd, and on success the installed program is opened.
 */
#include "elevated_starts.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "corvane/base/thread_name.hpp"
#include "host_poll.hpp"

namespace corvane::hosting {

namespace {

constexpr std::string_view kSetupLog = "setup.log";

// The ranges are spelled out because the library's character tests depend on the locale and are
// undefined for negative char values.
bool is_word_character(char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The test for empty is needed: all_of holds for a word without characters.
bool is_plain_word(std::string_view word) { return !word.empty() && std::ranges::all_of(word, is_word_character); }

platform::ProcessCommand hidden_start(std::filesystem::path program, std::vector<std::string> words) {
    return platform::ProcessCommand{
        .program = std::move(program),
        .args = std::move(words),
        .no_window = true,
        .null_stdio = true,
    };
}

// The result points into the given text, which must outlive it. Text of blanks alone gives an
// empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The log when it was written during this set-up: a log older than the start (with a second's
// grace for coarse file times) belongs to an earlier run. Any trouble reading counts as none.
std::string fresh_setup_log(const HostingServices& services, std::filesystem::file_time_type started) {
    const auto program = installed_program_path(services);
    if (!program) return {};
    const auto log = program->parent_path() / kSetupLog;
    std::error_code error;
    const auto written = std::filesystem::last_write_time(log, error);
    // With a start at 10:00:05, a log written at 10:00:04.5 still counts and one from 10:00:03
    // does not.
    if (error || written + std::chrono::seconds(1) < started) return {};
    std::ifstream in(log, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return in.bad() ? std::string() : std::move(text).str();
}

}  // namespace

// If these words go to run_elevated, the pipe name must be a plain word too: a dot or a backslash
// in it would have the whole start refused.
std::vector<std::string> hosting_helper_args(std::string_view pipe_name, std::vector<std::string> options) {
    std::vector<std::string> words{"tray"};
    words.insert(words.end(), std::make_move_iterator(options.begin()), std::make_move_iterator(options.end()));
    words.emplace_back("--pipe");
    words.emplace_back(pipe_name);
    return words;
}

Result<std::filesystem::path> installed_program_path(const HostingServices& services) {
    auto folder = services.program_files_dir();
    if (!folder) return fail(std::move(folder.error()));
    return *folder / platform::installed_program_name();
}

Result<std::filesystem::path> elevated_program(const HostingServices& services) {
    if (running_copy_kind(services) == 2) {
        // An installed program that cannot be located or is no regular file is not an error; the
        // running program is used instead.
        if (auto installed = installed_program_path(services)) {
            std::error_code ignored;
            if (std::filesystem::is_regular_file(*installed, ignored)) return installed;
        }
    }
    return services.own_program_path();
}

Result<ElevatedOutcome> run_elevated(const HostingServices& services, const std::filesystem::path& program,
                                     const std::vector<std::string>& words, bool wait) {
    if (const auto test = env_text("CORVANE_TEST_ELEVATE"); test && *test != "run") {
        if (*test == "fail") return platform::elevated_outcome::Exited{1};
        return platform::elevated_outcome::Cancelled{};
    }
    if (env_text("CORVANE_TEST_NO_SERVICE")) return platform::elevated_outcome::Cancelled{};
    // One word with a blank, a quote or nothing in it refuses the whole start; words are never
    // escaped or dropped.
    if (!std::ranges::all_of(words, [](const std::string& word) { return is_plain_word(word); })) {
        return fail(std::string(kNotElevatable));
    }
    auto outcome = services.elevator->run_elevated(program, words, wait);
    if (!outcome) return fail("it did not start with an administrator's rights: {}", outcome.error().chain_text());
    return outcome;
}

Status run_elevated_thread(const std::shared_ptr<HostingShared>& shared, const HostingRequest& request,
                           std::vector<std::string> words) {
    auto program = elevated_program(shared->services);
    if (!program) return fail(std::move(program.error()));
    try {
        // The thread is detached and may outlive the caller, so it holds its own share of the
        // state and its own copies of the request and the words.
        start_thread("corvane-hosting-elevated", [shared, program = std::move(*program), words = std::move(words),
                                                  request]() mutable {
            // The request is finished whatever the outcome, or it would stay shown as pending.
            // Only a start that failed is recorded as an error; after a declined prompt or an exit
            // code, the polled state is all that tells the result.
            const auto outcome = run_elevated(shared->services, program, words, true);
            finish_hosting_request(*shared, request);
            poll_host_state(*shared);
            if (!outcome) record_hosting_error(*shared, outcome.error());
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the request stays shown as asked; the next request or poll goes on.
    }
    return {};
}

Status open_pairing_window(const HostingServices& services, const std::vector<std::string>& words) {
    auto program = elevated_program(services);
    if (!program) return fail(std::move(program.error()));
    auto started = services.start_program(hidden_start(std::move(*program), words));
    if (!started) return fail(started.error().context("the pairing window could not be started"));
    return {};
}

Status open_installed_program(const HostingServices& services) {
    auto program = installed_program_path(services);
    if (!program) return fail(std::move(program.error()));
    if (!program->has_parent_path()) return fail("no folder");
    // The path is copied into the command because the working folder and the error text below
    // still need it.
    auto command = hidden_start(*program, {});
    command.working_folder = program->parent_path();
    auto started = services.start_program(command);
    if (!started) return fail(started.error().context(fmt::format("{} could not be started", program->string())));
    return {};
}

std::string setup_failure_text(std::string_view log, std::uint32_t code) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < log.size();) {
        // The last line may lack a line feed: the end is then the log's size, and the next start
        // lies past it and ends the loop.
        const auto end = std::min(log.find('\n', start), log.size());
        if (const auto line = trim(log.substr(start, end - start)); !line.empty()) lines.push_back(line);
        start = end + 1;
    }
    if (lines.empty()) return fmt::format("the installer ended with code {}, and said nothing", code);
    // Searched from the back, so the last error line wins. For the lines "Error: a", "Error:
    // Error: disk full" and "done" the text becomes "disk full"; without any error line it would
    // be "done".
    const auto error_line = std::find_if(lines.rbegin(), lines.rend(), [](std::string_view line) {
        return line.size() >= 6 && line.starts_with("Error:");
    });
    auto text = error_line != lines.rend() ? *error_line : lines.back();
    while (text.starts_with("Error:")) text = trim(text.substr(6));
    return std::string(text);
}

SetupEnd run_setup_elevated(const HostingServices& services) {
    // Taken before the installer can start, and from the file system's clock, so that
    // fresh_setup_log can compare it with the log's write time.
    const auto started = std::filesystem::file_time_type::clock::now();
    const auto program = services.own_program_path();
    if (!program) return setup_end::Failed{program.error().chain_text()};
    const std::vector<std::string> words{"setup", std::to_string(services.own_process_id)};
    const auto outcome = run_elevated(services, *program, words, true);
    if (!outcome) return setup_end::Failed{outcome.error().chain_text()};
    if (std::holds_alternative<platform::elevated_outcome::Cancelled>(*outcome)) return setup_end::Cancelled{};
    // This outcome carries no exit code, so success cannot be assumed even though the end was to
    // be waited for.
    if (std::holds_alternative<platform::elevated_outcome::Started>(*outcome)) {
        return setup_end::Failed{"the elevated start did not say how the installer went"};
    }
    const auto code = std::get<platform::elevated_outcome::Exited>(*outcome).code;
    // The empty alternative of SetupEnd stands for success.
    if (code == 0) return std::monostate{};
    return setup_end::Failed{setup_failure_text(fresh_setup_log(services, started), code)};
}

void start_setup_thread(const std::shared_ptr<HostingShared>& shared) {
    try {
        start_thread("corvane-setup", [shared] {
            const auto end = run_setup_elevated(shared->services);
            // Opening is the final status only when the set-up succeeded and the installed program
            // was started; the branches below replace it otherwise. On success Installed is shown
            // first, and this status follows once the start has returned.
            SetupStatus status = setup_status::Opening{};
            if (std::holds_alternative<setup_end::Cancelled>(end)) {
                status = setup_status::Cancelled{};
            } else if (const auto* failed = std::get_if<setup_end::Failed>(&end)) {
                status = setup_status::Failed{failed->text};
            } else {
                // The window says so while the installed program starts.
                set_setup_status(*shared, setup_status::Installed{});
                if (auto opened = open_installed_program(shared->services); !opened) {
                    status = setup_status::Failed{
                        fmt::format("installed, but {}: open Corvane from the desktop's menu", opened.error().chain_text())};
                }
            }
            set_setup_status(*shared, std::move(status));
        }).detach();
    } catch (const std::system_error& error) {
        // Left as Installing, the set-up would refuse every later attempt for good.
        set_setup_status(*shared, setup_status::Failed{fmt::format("the set-up could not be started: {}", error.what())});
    }
}

}  // namespace corvane::hosting
