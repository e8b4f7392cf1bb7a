#include "corvane/platform/capture_exclusion.hpp"

#include "corvane/platform/files.hpp"
#include "corvane/platform/known_folders.hpp"

namespace corvane::platform {

namespace {

bool work_out_capture_exclusion() {
    const auto root = system_root();
    if (!root) return false;
    const auto text = read_file_if_present(*root / "etc" / "corvane" / "windows-build");
    if (!text) return false;
    if (!*text) return true;
    std::string_view build = **text;
    // An editor's line end is no part of the number.
    while (build.ends_with('\n') || build.ends_with('\r')) build.remove_suffix(1);
    return build_allows_capture_exclusion(build);
}

}  // namespace

bool capture_exclusion_supported() {
    static const bool supported = work_out_capture_exclusion();
    return supported;
}

}  // namespace corvane::platform
