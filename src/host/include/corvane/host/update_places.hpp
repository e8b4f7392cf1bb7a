#pragma once

#include "corvane/update/update_folder.hpp"

namespace corvane::host {

// Where the signed-update path keeps its files: the program folder and the service's host state
// folder, as the host's state code names them.
update::UpdatePlaces update_places();

}  // namespace corvane::host
