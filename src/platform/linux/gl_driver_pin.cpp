#include "linux/gl_driver_pin.hpp"

#include <dlfcn.h>
#include <link.h>

#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_LEAK_CHECKED 1
#endif
#endif

namespace corvane::platform {

void keep_gl_driver_loaded() {
#if defined(CORVANE_LEAK_CHECKED)
    // Mesa's drivers are the modules named "<name>_dri.so" (swrast_dri.so for llvmpipe); they
    // take the libraries they need with them.
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* module, std::size_t, void* found) {
            const std::string_view name = module->dlpi_name != nullptr ? module->dlpi_name : "";
            if (name.ends_with("_dri.so")) static_cast<std::vector<std::string>*>(found)->emplace_back(name);
            return 0;
        },
        &drivers);
    // Opened again without loading, marked never to be unloaded; the handle is kept on purpose.
    for (const auto& driver : drivers) (void)dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
#endif
}

}  // namespace corvane::platform
