// The two-process link benchmark: a signalling service and a host, each a process of its own, and
// this process measuring as the client (connect over the relay and to a direct path, control and
// datagram round trips, video throughput). The measuring is corvane-link-peer's bench role; this
// program runs it from the build folder with the words it was given.
//
//   bench_link [--frames N] [--frame-bytes N] [--round-trips N]

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const auto peer = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "corvane-link-peer";
    std::vector<std::string> words{peer.string(), "bench"};
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    std::vector<char*> args;
    for (auto& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::perror(peer.c_str());
    return 127;
}
