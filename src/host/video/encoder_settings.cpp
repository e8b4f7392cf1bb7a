/*
 * Maps a rate control mode to its name, to the platform's constant and to the modes worth trying.
 * A value outside the enumeration is treated as Cbr by all three functions.
 */
#include "video/encoder_settings.hpp"

#include "corvane/platform/encoder_transform.hpp"

namespace corvane::host {

std::string_view rate_control_name(RateControl mode) {
    switch (mode) {
    case RateControl::Cbr:
        return "cbr";
    case RateControl::Vbr:
        return "vbr";
    case RateControl::Ldvbr:
        return "ldvbr";
    }
    return "cbr";
}

std::uint32_t rate_control_mode_value(RateControl mode) {
    switch (mode) {
    case RateControl::Cbr:
        return platform::kRateControlCbr;
    case RateControl::Vbr:
        return platform::kRateControlPeakConstrainedVbr;
    case RateControl::Ldvbr:
        return platform::kRateControlLowDelayVbr;
    }
    return platform::kRateControlCbr;
}

// Each list ends in Cbr: Ldvbr falls back to Vbr and then Cbr, while Cbr itself has no fallback.
std::vector<RateControl> rate_control_candidates(RateControl asked) {
    switch (asked) {
    case RateControl::Cbr:
        return {RateControl::Cbr};
    case RateControl::Vbr:
        return {RateControl::Vbr, RateControl::Cbr};
    case RateControl::Ldvbr:
        return {RateControl::Ldvbr, RateControl::Vbr, RateControl::Cbr};
    }
    return {RateControl::Cbr};
}

}  // namespace corvane::host
