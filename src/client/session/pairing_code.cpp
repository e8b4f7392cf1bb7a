/*
 * Works out a pairing code from the host id in a pairing link and the device id derived from the
 * identity secret. The link is parsed first, so its error is the one returned when both inputs are
 * bad.
 */
#include "corvane/client/pairing_code.hpp"

#include "corvane/link/derived.hpp"
#include "corvane/link/pairing_link.hpp"

namespace corvane::client {

std::expected<std::string, link::ConnectError> pairing_code_for_link(std::string_view link,
                                                                      std::span<const std::uint8_t> identity_secret) {
    const auto invitation = link::parse_pairing_link(link);
    if (!invitation) return std::unexpected(invitation.error());
    const auto device = link::device_id_of_secret(identity_secret);
    if (!device) return std::unexpected(device.error());
    return link::pairing_code_from_ids(invitation->host.text(), *device);
}

}  // namespace corvane::client
