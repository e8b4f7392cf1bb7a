#include "corvane/update/update_commands.hpp"

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/platform/accounts.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/plain_file.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/platform/services.hpp"
#include "corvane/platform/system_error.hpp"

namespace corvane::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage = "update PROGRAM [SIGNATURE-FILE] (PROGRAM.sig when left out)";
constexpr std::string_view kNotThisWay =
    "this PC does not take updates this way: an administrator runs `corvane install --update-key KEY` once "
    "(windows/README.md, \"Updates without an administrator\")";
constexpr std::string_view kRolledBackDetail =
    "the new program did not keep the service running; the earlier one is back";
constexpr std::string_view kNotStoppedDetail =
    "the service did not stop, so the new program could not be tried; the earlier one is back";

Result<std::string> read_signature_bytes(const fs::path& path) {
    const auto cannot = [&](Error cause) { return fail(std::move(cause).context(fmt::format("could not read the signature file {}", path.string()))); };
    auto file = platform::open_file(path);
    if (!file) return cannot(std::move(file.error()));
    std::string bytes(kMostSignatureBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto got = file->read_some({reinterpret_cast<std::uint8_t*>(bytes.data()) + filled, bytes.size() - filled});
        if (!got) return cannot(std::move(got.error()));
        if (*got == 0) break;
        filled += *got;
    }
    bytes.resize(filled);
    return bytes;
}

bool is_folder(const fs::path& path) {
    std::error_code code;
    return fs::is_directory(path, code);
}

std::optional<std::string> read_if_any(const fs::path& path) {
    auto read = platform::read_file_if_present(path);
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
}

// Creates the file in a folder others may write: whatever had the name goes first, and a link
// put there in between is never followed.
Result<platform::OpenFile> create_in_drop_folder(const fs::path& path, bool executable) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return platform::create_file_for_writing(path, executable);
}

Status write_whole(platform::OpenFile& file, std::span<const std::uint8_t> bytes) {
    if (auto written = file.write_all(bytes); !written) return written;
    return file.close();
}

}  // namespace

UpdateCommandParts system_update_command_parts(UpdatePlaces places) {
    return UpdateCommandParts{
        .places = std::move(places),
        .service_installed = [] { return platform::service_installed(); },
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep = [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); },
    };
}

Status hand_over_update(const fs::path& program, const fs::path& folder, const fs::path& temporary_signature,
                        std::span<const std::uint8_t> signature_bytes, const fs::path& signature) {
    auto from = platform::open_file(program);
    if (!from) return fail(std::move(from.error()));
    auto to = create_in_drop_folder(folder / installed_program_name(), true);
    if (!to) return fail(std::move(to.error()));
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        auto got = from->read_some(buffer);
        if (!got) return fail(std::move(got.error()));
        if (*got == 0) break;
        if (auto written = to->write_all({buffer.data(), *got}); !written) return written;
    }
    if (auto closed = to->close(); !closed) return closed;

    auto temporary = create_in_drop_folder(temporary_signature, false);
    if (!temporary) return fail(std::move(temporary.error()));
    if (auto written = write_whole(*temporary, signature_bytes); !written) return written;
    // The service's account reads the file; its mode lets everyone read it, as the program's.
    std::error_code code;
    fs::permissions(temporary_signature, fs::perms(0644), code);
    if (!code) fs::rename(temporary_signature, signature, code);
    if (code) return fail(platform::system_error(code));
    return {};
}

Status update_command(Words args, const UpdateCommandParts& parts, std::FILE* out) {
    if (args.empty() || args.front().starts_with("--")) return fail(std::string(kUsage));
    const fs::path program(args[0]);
    const fs::path signature_path = args.size() > 1 ? fs::path(args[1]) : fs::path(args[0] + ".sig");

    auto bytes = read_signature_bytes(signature_path);
    if (!bytes) return fail(std::move(bytes.error()));
    const auto update = parse_signature_file(text_bytes(*bytes));
    if (!update) return fail(update.error().to_error().context(signature_path.string()));

    auto file = platform::open_file(program);
    if (!file) return fail(std::move(file.error()).context(fmt::format("could not read {}", program.string())));
    const auto digest = file_sha256(*file);
    if (!digest) return fail(digest.error().to_error());
    if (*digest != update->sha256) {
        return fail(UpdateError::hash().to_error().context(
            fmt::format("{} is not the program {} was made for", program.string(), signature_path.string())));
    }

    auto folder = update_folder(parts.places);
    if (!folder) return fail(std::move(folder.error()));
    if (!parts.service_installed() || !is_folder(*folder)) return fail(std::string(kNotThisWay));

    auto result_path = update_result_path(parts.places);
    if (!result_path) return fail(std::move(result_path.error()));
    const auto before = read_if_any(*result_path);

    // An older signature file goes first, so that the watcher never pairs it with a program
    // still being copied.
    const auto signature_in_folder = *folder / (installed_program_name() + ".sig");
    std::error_code ignored;
    fs::remove(signature_in_folder, ignored);
    auto temporary = signature_in_folder;
    temporary += ".tmp";
    if (auto handed = hand_over_update(program, *folder, temporary, text_bytes(*bytes), signature_in_folder); !handed) {
        return fail(std::move(handed.error()).context(fmt::format("could not put the update in {}", folder->string())));
    }
    fmt::print(out, "Update {}; handed to the Corvane service. Waiting for its answer...\n", update->seq);
    std::fflush(out);

    const auto mark = sha256_hex(text_bytes(*bytes));
    const auto start = parts.now();
    bool installing = false;
    for (;;) {
        if (parts.now() - start >= parts.answer_limit) {
            if (installing) {
                return fail("the service has not said that it is running again: see `sc query {}`",
                            platform::kServiceName);
            }
            return fail(
                "no answer from the Corvane service: is it running (`sc query {}`), and installed with an update key?",
                platform::kServiceName);
        }
        parts.sleep(parts.poll);
        const auto now = read_if_any(*result_path);
        if (!now || now == before) continue;
        const auto outcome = read_outcome(*now);
        if (!outcome || outcome->signature_file != mark) continue;
        if (outcome->state == kInstalling) {
            if (!installing) {
                fmt::print(out, "The signature is this PC's update key's. The service is starting again with the new program...\n");
                std::fflush(out);
            }
            installing = true;
            continue;
        }
        if (outcome->state == kInstalled) {
            fmt::print(out, "Installed: the Corvane service is running update {} (SHA-256 {}).\n", outcome->seq,
                       outcome->sha256);
            return {};
        }
        if (outcome->state == kRolledBack) {
            return fail("{} (see host.log in %ProgramFiles%\\Corvane\\state\\host, as an administrator)", outcome->detail);
        }
        return fail("the service did not install it: {}", outcome->detail);
    }
}

FinishUpdateParts system_finish_update_parts(UpdatePlaces places) {
    return FinishUpdateParts{
        .places = std::move(places),
        .own_program_path = platform::own_program_path,
        .runs_as_local_system = platform::is_system_account,
        .wait_for_service_stop = [](std::chrono::milliseconds limit) { return platform::wait_for_service_stop(limit); },
        .start_service_for_update = [](std::chrono::milliseconds hold) { return platform::start_service_for_update(hold); },
        .stop_service = [] { return platform::stop_service(); },
        .start_service_again = [] { return platform::start_service_again(); },
    };
}

namespace {

// The new program aside as the bad one, and a copy of the earlier (running) file under the
// installed program's name; the running file stays where it is.
Status put_earlier_back(const fs::path& running, const fs::path& installed) {
    const auto bad = installed.parent_path() / bad_program_name();
    std::error_code code;
    fs::remove(bad, code);
    fs::rename(installed, bad, code);
    if (!code) fs::copy_file(running, installed, fs::copy_options::overwrite_existing, code);
    if (code) return fail(platform::system_error(code).context("could not put the earlier program back"));
    return {};
}

}  // namespace

Status finish_update(const FinishUpdateParts& parts) {
    auto running = parts.own_program_path();
    if (!running) return fail(std::move(running.error()));
    if (!parts.runs_as_local_system() || running->filename().string() != earlier_program_name()) {
        return fail("`{}` is for the Corvane service to start, after an update (`corvane update`)", "finish-update");
    }
    const auto installed = running->parent_path() / installed_program_name();

    auto result_path = update_result_path(parts.places);
    if (!result_path) return fail(std::move(result_path.error()));

    const auto stopped = parts.wait_for_service_stop(parts.stop_limit);
    if (!stopped) return fail(std::move(stopped.error()));
    // Read once the service has stopped: the watcher that started this program writes its
    // "installing" answer after the start and before it asks for the stop.
    Outcome outcome;
    if (auto read = platform::read_file_if_present(*result_path); read && *read) {
        if (auto parsed = read_outcome(**read)) outcome = std::move(*parsed);
    }
    if (!*stopped) {
        // The new program has not run yet: left in place, it would run from the service's next
        // start with nothing to see whether it keeps the service running. The earlier one goes
        // back instead, and the person waiting is told.
        log::error(kUpdateLog, "update: the service did not stop: putting the earlier program back");
        const auto back = put_earlier_back(*running, installed);
        outcome.state = kRolledBack;
        outcome.detail = back ? std::string(kNotStoppedDetail)
                              : fmt::format("the service did not stop, and {}", back.error());
        write_outcome(parts.places, outcome);
        if (!back) {
            log::error(kUpdateLog, "update: {}", back.error());
            return fail(back.error().context("the Corvane service did not stop for the update"));
        }
        return fail("the Corvane service did not stop for the update; the earlier program is back");
    }

    const auto runs = parts.start_service_for_update(parts.hold);
    if (!runs) return fail(std::move(runs.error()));
    if (*runs) {
        log::info(kUpdateLog, "update: the service is running the new program (update {})", outcome.seq);
        outcome.state = kInstalled;
        write_outcome(parts.places, outcome);
        return {};
    }

    log::error(kUpdateLog, "update: the new program did not keep the service running: putting the earlier one back");
    (void)parts.stop_service();
    Status result;
    if (auto back = put_earlier_back(*running, installed); !back) {
        log::error(kUpdateLog, "update: {}", back.error());
        result = fail(std::move(back.error()));
    } else if (auto again = parts.start_service_again(); !again) {
        log::error(kUpdateLog, "update: {}", again.error());
        result = fail(std::move(again.error()));
    } else {
        log::info(kUpdateLog, "update: the service is running the earlier program again; the one that did not run is {}",
                  (installed.parent_path() / bad_program_name()).string());
    }
    outcome.state = kRolledBack;
    outcome.detail = std::string(kRolledBackDetail);
    write_outcome(parts.places, outcome);
    return result;
}

}  // namespace corvane::update
