/*
 * Looks for a virtual audio cable among the playback devices and, when there is none, offers to
 * download the vendor's package and run its setup. mic_setup decides the course: --check only
 * fetches and inspects the package, and a cable already present ends the command before any
 * download. Otherwise the platform, the administrator rights and the user's consent are settled,
 * in that order, before install runs. Both courses get the setup program from download_vb_cable,
 * which compares the archive's SHA-256 before unpacking it, and both remove the work folder when
 * done.
 */
#include "sound/cable_setup.hpp"

#include <array>
#include <thread>

#include <sodium.h>

#include "corvane/base/text.hpp"
#include "corvane/link/hex.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/services.hpp"
#include "corvane/platform/system_error.hpp"
#include "corvane/platform/system_tools.hpp"
#include "sound/sound_devices.hpp"
#include "state/error_context.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVendorSite = "https://vb-audio.com";
constexpr std::string_view kCablePage = "https://vb-audio.com/Cable/";
constexpr std::string_view kLicensingPage = "https://vb-audio.com/Services/licensing.htm";
constexpr std::string_view kPackageAddress = "https://download.vb-audio.com/Download_CABLE/VBCABLE_Driver_Pack46.zip";
// The SHA-256 of the package at kPackageAddress, VBCABLE_Driver_Pack46.zip. Not recorded yet:
// the package could not be fetched where this was written. Until the real digest stands here,
// every download is refused as not the expected package, and nothing from it is run.
constexpr std::string_view kPackageSha256 = "0000000000000000000000000000000000000000000000000000000000000000";

// The archive is saved under this fixed name, whatever the address calls it.
constexpr std::string_view kPackageFile = "VBCABLE_Driver_Pack.zip";
constexpr std::string_view kSetupProgram = "VBCABLE_Setup_x64.exe";
// Curl's limit in seconds for the whole transfer, kept as text because it is an argument. At the
// 1.3 MB named in the question, that allows an average speed down to about 11 kB/s.
constexpr std::string_view kDownloadSeconds = "120";

// The result is compared as plain text, so an expected digest has to be written in the same letter
// case as hex_encode gives.
std::string sha256_hex(std::string_view bytes) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return link::hex_encode(digest);
}

// Deletes everything below the folder, so callers must pass one used for nothing else. Errors are
// dropped: a folder that is missing or cannot be removed does not change the command's outcome.
void remove_folder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// A failed listing counts as no devices, which lets the wait in install simply look again.
// mic_setup lists the devices itself because there a failure is reported.
std::vector<std::string> names_or_none() {
    auto names = playback_device_names();
    return names ? std::move(*names) : std::vector<std::string>{};
}

void print_cable_in_use(std::ostream& out, const std::string& name) {
    out << "A phone's microphone is played into it. In other programs, choose \"" << cable_output_name(name)
        << "\" as the microphone.\n";
}

void print_notice(std::ostream& out) {
    out << "VB-CABLE is a virtual audio cable by VB-Audio Software: " << kVendorSite << "\n"
        << "VB-CABLE is a donationware, all participations are welcome.\n"
        << "\n"
        << "Corvane uses it as the microphone: a phone's microphone is played into \"CABLE Input\", and\n"
        << "programs on this PC choose \"CABLE Output\" as their microphone. It is VB-Audio's program, not\n"
        << "part of Corvane. Installing it means accepting VB-Audio's licence agreement (readme.txt in\n"
        << "their package, and " << kLicensingPage << "). In a company or other\n"
        << "organization, a licence has to be bought from VB-Audio.\n";
}

// Only y, Y and yes (trimmed) mean yes; a failed read is an empty answer.
bool asks_yes(SetupConsole console) {
    console.out << "Download VB-CABLE from VB-Audio (1.3 MB) and install it? [y/N] ";
    // The question ends without a newline, so it could otherwise stay in the buffer while the
    // program waits for the answer.
    console.out.flush();
    std::string line;
    if (!std::getline(console.in, line)) line.clear();
    const auto answer = trim_ascii_whitespace(line);
    // Case matters for the whole word: "yes" is accepted, but "Yes" and "YES" are a no, like an
    // empty line.
    return answer == "y" || answer == "Y" || answer == "yes";
}

// None when no default device can be opened; install then leaves out its comparison of before and
// after.
std::optional<std::string> default_device_name() {
    auto name = open_playback_device(std::nullopt);
    if (!name) return std::nullopt;
    return std::move(*name);
}

Status check_only(const ToolFinder& tool, const CablePackage& package, std::ostream& out) {
    // The process id in the name keeps two checks running at once out of each other's folder.
    const fs::path folder =
        fs::temp_directory_path() / fmt::format("corvane-vb-cable-check-{}", platform::current_process_id());
    auto setup = download_vb_cable(tool, folder, package, out);
    // Removed before the result is looked at, so a failed check cleans up too. After this the path
    // in setup names a deleted file and serves only for its file name.
    remove_folder(folder);
    if (!setup) return fail(std::move(setup.error()));
    out << "VB-Audio's package is the one expected, with " << setup->filename().string()
        << " in it. Nothing was installed.\n";
    return {};
}

Status install(const ToolFinder& tool, const fs::path& folder, SetupConsole console, const CablePackage& package,
               const CableSetupTimes& times) {
    // Read before the setup runs, because installing a device can change which one Windows plays
    // through.
    const auto default_before = default_device_name();
    auto setup = download_vb_cable(tool, folder, package, console.out);
    if (!setup) {
        remove_folder(folder);
        return fail(std::move(setup.error()));
    }
    console.out << "Running VB-Audio's setup. If Windows asks whether to install this device software, that is "
                   "VB-CABLE: choose Install.\n";
    console.out.flush();
    const platform::ProcessCommand command{.program = *setup, .args = {"-i", "-h"}, .working_folder = folder};
    const auto ran = platform::run_process(command);
    // The wait is counted from the end of the setup, so time spent on its prompts does not use it
    // up.
    const auto setup_ended = std::chrono::steady_clock::now();

    std::optional<std::string> cable;
    // The devices are looked at before the time is checked, so there is at least one look, even
    // when the setup did not start or the wait is zero. Only finding exactly one cable ends the
    // wait early.
    while (true) {
        const auto names = names_or_none();
        const auto choice = choose_cable(names);
        if (const auto* one = std::get_if<CableChoice::One>(&choice.choice)) {
            cable = one->name;
            break;
        }
        if (!ran || std::chrono::steady_clock::now() - setup_ended > times.wait_for_cable) break;
        std::this_thread::sleep_for(times.look_every);
    }
    remove_folder(folder);

    // The device decides, not the exit code: a setup that returned 1 but left a cable counts as
    // installed. Without a cable, the code is only printed.
    if (cable) {
        console.out << "VB-CABLE is installed: " << *cable << "\n";
        print_cable_in_use(console.out, *cable);
        console.out << "VB-Audio says to restart Windows to finish the installation.\n";
    } else if (!ran) {
        return fail(ran.error().context(std::string(context::kCableSetupWouldNotStart)));
    } else {
        console.out << "VB-CABLE's setup has run (" << exit_status_text(*ran)
                    << "), but its device is not there yet: restart Windows, then run this again to check.\n";
    }
    const auto default_after = default_device_name();
    if (default_before && default_after && *default_before != *default_after) {
        console.out << "\n"
                    << "NOTE: Windows now plays sound through \"" << *default_after << "\" where it was \""
                    << *default_before << "\".\n"
                    << "Set it back in Settings > System > Sound (choose where to play sound), or this PC is silent\n"
                    << "and a phone's microphone is refused.\n";
    }
    return {};
}

}  // namespace

CablePackage vb_cable_package() {
    CablePackage package{std::string(kPackageAddress), std::string(kPackageSha256)};
    // A non-empty not_here marks a platform where the package cannot be installed; mic_setup fails
    // with this text instead of downloading.
    if (!platform::runs_windows_driver_setups()) {
        package.not_here =
            "VB-CABLE is a Windows driver, so this PC cannot install it. A cable here is a PulseAudio null sink "
            "with its monitor as the microphone:\n"
            "  pactl load-module module-null-sink sink_name=CABLE_Input "
            "sink_properties=\"device.description='CABLE Input'\"\n"
            "  pactl load-module module-remap-source master=CABLE_Input.monitor source_name=CABLE_Output "
            "source_properties=\"device.description='CABLE Output'\"";
    }
    return package;
}

std::string exit_status_text(std::int32_t code) {
    // Windows reports crashes and load failures as codes with the top bit set, which are negative
    // here and easier to recognise in hex: -1073741515 becomes 0xc0000135.
    if (code < 0) return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(code));
    return fmt::format("exit code: {}", code);
}

// The returned path lies inside the folder, so the caller removes the folder once it has finished
// with the program, and after a failure as well.
Result<fs::path> download_vb_cable(const ToolFinder& tool, const fs::path& folder, const CablePackage& package,
                                   std::ostream& out) {
    // Emptied first, so that a file left by an earlier run cannot be taken for part of this
    // download.
    remove_folder(folder);
    std::error_code created;
    fs::create_directories(folder, created);
    if (created) return fail(platform::system_error(created).context(context::create_download_folder(folder)));

    out << "Downloading " << package.address << "\n";
    out.flush();
    const fs::path zip = folder / kPackageFile;
    auto curl = tool("curl");
    // With --fail an HTTP error becomes a non-zero exit code instead of an error page saved as the
    // archive; --location follows redirects.
    curl.args = {"--silent", "--show-error", "--fail", "--location", "--max-time", std::string(kDownloadSeconds),
                 "--output", zip.string(), package.address};
    const auto downloaded = platform::run_process(curl);
    if (!downloaded || *downloaded != 0) return fail("the download failed. To install it yourself: {}", kCablePage);

    auto bytes = platform::read_file_if_present(zip);
    if (!bytes) return fail(std::move(bytes.error()));
    // The outer result is a read error, the inner one a missing file: curl reported success but
    // left nothing at the path.
    if (!*bytes) return fail(platform::system_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    // Nothing from the package is unpacked, let alone run, unless it is exactly the one expected.
    const std::string digest = sha256_hex(**bytes);
    if (digest != package.sha256) {
        return fail(
            "what came from VB-Audio is not the package this was written for (SHA-256 {}), so it is not run.\n"
            "To install VB-CABLE yourself: {}",
            digest, kCablePage);
    }

    auto tar = tool("tar");
    // The archive is a zip, which the bsdtar that comes with Windows can read and GNU tar cannot.
    tar.args = {"-xf", zip.string(), "-C", folder.string()};
    const auto unpacked = platform::run_process(tar);
    const fs::path setup = folder / kSetupProgram;
    std::error_code ignored;
    // symlink_status does not follow links, so a link under the setup program's name is refused,
    // as is a missing file.
    if (!unpacked || *unpacked != 0 || !fs::is_regular_file(fs::symlink_status(setup, ignored))) {
        return fail("the package could not be unpacked");
    }
    return setup;
}

Status mic_setup(Words args, const ToolFinder& tool, const fs::path& download_folder, SetupConsole console,
                 const CablePackage& package, const CableSetupTimes& times) {
    // Handled before the devices are listed, so the package can be checked on a PC that already
    // has a cable.
    if (has_flag(args, "--check")) {
        if (!package.not_here.empty()) return fail(package.not_here);
        return check_only(tool, package, console.out);
    }

    auto names = playback_device_names();
    if (!names) return fail(std::move(names.error()));
    const auto choice = choose_cable(*names);
    if (const auto* one = std::get_if<CableChoice::One>(&choice.choice)) {
        console.out << "There is a virtual audio cable on this PC already: " << one->name << "\n";
        print_cable_in_use(console.out, one->name);
        return {};
    }
    // Choosing between several is left to the user, and the command still succeeds.
    if (const auto* several = std::get_if<CableChoice::Several>(&choice.choice)) {
        console.out << "There are several virtual audio cables on this PC:\n";
        for (const auto& name : several->names) console.out << "  " << name << "\n";
        console.out << "Say which one a phone's microphone is played into: start or install the host with\n"
                    << "  --mic-device NAME   (enough of the name to mean one of them)\n";
        return {};
    }
    // Asked only after the search for a cable, so one made by hand on another platform is still
    // found and reported.
    if (!package.not_here.empty()) return fail(package.not_here);

    print_notice(console.out);
    console.out << "\n";
    // The service manager is opened only to learn whether this console has administrator rights.
    // Doing it before the question spares the user from agreeing to an installation that cannot go
    // ahead.
    if (auto admin = platform::open_service_manager(); !admin) {
        return fail(admin.error().context("installing a device needs an administrator console"));
    }
    // With --yes the input is not read at all. Declining is a normal end, not an error.
    if (!has_flag(args, "--yes") && !asks_yes(console)) {
        console.out << "Not installed. To do it yourself: " << kCablePage << "\n";
        return {};
    }
    return install(tool, download_folder, console, package, times);
}

}  // namespace corvane::host
