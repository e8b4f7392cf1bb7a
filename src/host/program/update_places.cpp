#include "corvane/host/update_places.hpp"

#include <filesystem>
#include <utility>

#include "corvane/host/state_dir.hpp"
#include "corvane/platform/local_pipe.hpp"

namespace corvane::host {

update::UpdatePlaces update_places() {
    return update::UpdatePlaces{
        .program_files_dir = program_files_dir,
        .service_host_folder = []() -> Result<std::filesystem::path> {
            auto folder = service_state_dir("host");
            if (!folder) return fail(std::move(folder.error()));
            return std::move(folder->path);
        },
        .create_shared_folder = create_shared_folder,
        // The machine's runtime folder, where the service also notes its host's end: a full or
        // failing program disk leaves the answers room there.
        .answers_folder = []() -> Result<std::filesystem::path> {
            auto folder = platform::machine_pipe_folder();
            if (!folder) return fail(std::move(folder.error()));
            return *folder / "update-results";
        },
    };
}

}  // namespace corvane::host
