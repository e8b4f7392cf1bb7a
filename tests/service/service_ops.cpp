// The service operations on the manager the environment picks, one per run:
//   service_ops install COMMAND_LINE | uninstall | stop | start | installed
// Prints "ok", "true" or "false", or "error: " and the error's chain, on one line.
#include <cstdio>
#include <string>
#include <string_view>

#include "corvane/platform/services.hpp"

namespace {

void print(std::string_view text) { std::printf("%.*s\n", static_cast<int>(text.size()), text.data()); }

template <class T>
void print(const corvane::Result<T>& result) {
    if (!result) return print("error: " + result.error().chain_text());
    if constexpr (std::is_same_v<T, bool>) {
        print(*result ? "true" : "false");
    } else {
        print("ok");
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane::platform;
    const std::string_view operation = argc > 1 ? argv[1] : "";
    if (operation == "install" && argc == 3) {
        print(install_service(argv[2]));
    } else if (operation == "uninstall") {
        print(uninstall_service());
    } else if (operation == "stop") {
        print(stop_service());
    } else if (operation == "start") {
        print(start_service_again());
    } else if (operation == "installed") {
        print(service_installed() ? "true" : "false");
    } else {
        std::fputs("usage: service_ops install COMMAND_LINE | uninstall | stop | start | installed\n", stderr);
        return 2;
    }
    return 0;
}
