/*
 * Turns a snapshot into compact JSON text and back; text that does not parse comes back as the
 * parser's error.
 */
#include "control/snapshot.hpp"

#include "control/control_records_json.hpp"

namespace corvane::host {

std::string write_snapshot(const Snapshot& snapshot) { return json::compact_text(snapshot_to_json(snapshot)); }

Result<Snapshot> read_snapshot(std::string_view text) {
    auto document = json::parse_document(text);
    if (!document) return std::unexpected(std::move(document.error()));
    return snapshot_from_json(*document);
}

}  // namespace corvane::host
