#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"

// `corvane check-update [--service URL] [--channel release|dev] [--install]`: the console face
// of the update feed.
namespace corvane::update {

struct CheckUpdateParts {
    // The signalling service's built-in address, the feed's default place.
    std::string default_service_url{};
    std::function<Result<std::filesystem::path>()> own_program_path{};
    // The service's program folder; an error counts as none.
    std::function<Result<std::filesystem::path>()> program_files_dir{};
    std::uint64_t this_build = 0;
};

// Says which build this is, whether the feed has something newer and, with --install, fetches,
// checks and installs it. The download folder never outlives the command.
Status check_update(Words args, const CheckUpdateParts& parts, std::ostream& out);

}  // namespace corvane::update
