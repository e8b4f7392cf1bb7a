/*
 * Writes a pane action as short text, giving the device id for the kinds that carry one.
 */
#include "draw/pane_action.hpp"

#include <fmt/format.h>

#include "corvane/base/overloaded.hpp"

namespace corvane::tray {

// The visitor has no catch-all, so a kind added to PaneAction does not compile until it has a line
// here. Deny for device `ab` gives `Deny("ab")`, while ClosePairing gives its bare name.
std::string action_debug_text(const PaneAction& action) {
    return std::visit(Overloaded{
                          [](const action::Approve& a) { return fmt::format("Approve(\"{}\")", a.device_id); },
                          [](const action::Deny& a) { return fmt::format("Deny(\"{}\")", a.device_id); },
                          [](const action::ShowPairing&) { return std::string("ShowPairing"); },
                          [](const action::ClosePairing&) { return std::string("ClosePairing"); },
                          [](const action::CopyLink&) { return std::string("CopyLink"); },
                          [](const action::Disconnect&) { return std::string("Disconnect"); },
                          [](const action::Remove& a) { return fmt::format("Remove(\"{}\")", a.device_id); },
                          [](const action::Done&) { return std::string("Done"); },
                      },
                      action);
}

}  // namespace corvane::tray
