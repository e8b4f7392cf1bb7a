/*
 * Builds the process's shared key state on its first use.
 */
#include "linux/window_keys.hpp"

namespace corvane::platform {

WindowKeys& window_keys() {
    static WindowKeys keys;
    return keys;
}

}  // namespace corvane::platform
