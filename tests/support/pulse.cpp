/*
 * Runs a private sound server for the test program and compares what was played on it with what
 * its monitors gave back. The server is a child process started once; its sinks are managed
 * through pactl, while playing and recording go through the simple client API in one fixed format.
 * A test fixture resets the defaults before each test and removes the listed sinks afterwards. A
 * recorder has to be made before the playing starts, or it misses the first sound; its recording
 * can then go to the comparison or the tone measure.
 */
#include "support/pulse.hpp"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <numbers>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <pulse/error.h>
#include <pulse/simple.h>

#include "corvane/base/thread_name.hpp"
#include "support/child_process.hpp"
#include "support/text_files.hpp"

namespace corvane::test {
namespace {

// One frame is two 16-bit values, 4 bytes, and a millisecond is 48 frames; the sizes worked out in
// this file rest on that.
constexpr pa_sample_spec kFormat{PA_SAMPLE_S16NE, 48000, 2};

std::string null_sink_arguments(const std::string& name, const std::string& description) {
    return "sink_name=" + name + " sink_properties='device.description=\"" + description +
           "\"' rate=48000 channels=2 format=s16le";
}

}  // namespace

Pulse* Pulse::shared(std::string& why) {
    static std::unique_ptr<Pulse> pulse;
    static std::string failure;
    // The server is tried once per program: after a failure each later call returns the same
    // reason and a null pointer without a new attempt. After a success the reason handed out is
    // empty.
    if (pulse || !failure.empty()) {
        why = failure;
        return pulse.get();
    }
    const auto program = find_program("pulseaudio");
    if (program.empty() || find_program("pactl").empty()) {
        failure = why = "pulseaudio is not installed (scripts/setup installs it)";
        return nullptr;
    }
    char pattern[] = "/tmp/corvane-pulse-XXXXXX";
    if (!::mkdtemp(pattern)) {
        failure = why = "no folder for the sound server";
        return nullptr;
    }
    const std::string folder = pattern;
    const std::string log = folder + "/pulseaudio.log";
    // As root pulseaudio warns and goes on; the private runtime folder keeps it apart from any
    // other server on the machine, and -n leaves every configured module out.
    std::vector<std::string> environment_texts{"XDG_RUNTIME_DIR=" + folder, "PULSE_RUNTIME_PATH=" + folder + "/pulse",
                                               "HOME=" + folder, "PATH=/usr/bin:/bin"};
    std::vector<std::string> words{program,
                                   "-n",
                                   "--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "--use-pid-file=no",
                                   "-L",
                                   "module-native-protocol-unix auth-anonymous=1",
                                   "-L",
                                   "module-null-sink " + null_sink_arguments("Speakers", "Speakers")};
    // Both pointer lists are built before the fork, because the child of a program with threads
    // may only make async-signal-safe calls, and allocating is not one. They point into the
    // strings above, which must not change until execve has run.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int log_file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The server goes with the test program, even one that crashes: it never idles out.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int nothing = ::open("/dev/null", O_RDONLY);
        if (nothing < 0 || log_file < 0 || ::dup2(nothing, 0) < 0 || ::dup2(log_file, 1) < 0 || ::dup2(log_file, 2) < 0) ::_exit(127);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (log_file >= 0) ::close(log_file);
    if (pid < 0) {
        failure = why = "pulseaudio could not be started";
        std::filesystem::remove_all(folder);
        return nullptr;
    }
    pulse.reset(new Pulse(pid, folder, "unix:" + folder + "/pulse/native"));
    ::setenv("PULSE_SERVER", pulse->server_.c_str(), 1);
    // Ready once a client gets an answer; the socket appears a moment before that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string output;
    while (pulse->pactl({"info"}, output) != 0) {
        // The wait does not block; it catches a server that has already quit, so that the loop
        // need not run out its 30 seconds.
        if (::waitpid(pid, nullptr, WNOHANG) == pid || std::chrono::steady_clock::now() > deadline) {
            pulse->pid_ = -1;
            // The log is read before the reset, because the destructor deletes the folder it lies
            // in.
            failure = why = "pulseaudio did not start: " + read_text(log);
            pulse.reset();
            return nullptr;
        }
        ::usleep(20'000);
    }
    return pulse.get();
}

Pulse::~Pulse() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Waits for the server to be gone before its folder is deleted, and starts the wait again
        // when a signal interrupts it.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void Pulse::pause() const {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void Pulse::resume() const {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::map<std::string, std::string> Pulse::client_environment() const {
    return {{"PULSE_SERVER", server_}, {"HOME", folder_}, {"PATH", "/usr/bin:/bin"}};
}

int Pulse::pactl(const std::vector<std::string>& words, std::string& output) const {
    const auto result = run_child(find_program("pactl"), words, client_environment());
    output = result.out + result.err;
    return result.exit_code;
}

bool Pulse::add_sink(const std::string& name, const std::string& description, std::string& why) {
    std::string output;
    if (pactl({"load-module", "module-null-sink", null_sink_arguments(name, description)}, output) != 0) {
        why = output;
        return false;
    }
    // pactl prints the new module's index on a line of its own: "23" and a line break are kept as
    // "23", which is what unload-module is given later.
    modules_[name] = output.substr(0, output.find('\n'));
    return true;
}

bool Pulse::remove_sink(const std::string& name, std::string& why) {
    auto module = modules_.find(name);
    if (module == modules_.end()) {
        // A sink something else added (a stand-in setup program, say): found by its module's
        // arguments.
        std::string modules;
        if (pactl({"list", "short", "modules"}, modules) != 0) {
            why = modules;
            return false;
        }
        std::istringstream lines(modules);
        for (std::string line; std::getline(lines, line);) {
            // The space after the name keeps "A" from matching "sink_name=AB"; it counts on
            // another argument following the name, as null_sink_arguments() writes it.
            if (line.find("module-null-sink") == std::string::npos || line.find("sink_name=" + name + " ") == std::string::npos) continue;
            module = modules_.emplace(name, line.substr(0, line.find('\t'))).first;
            break;
        }
        if (module == modules_.end()) {
            why = "no sink " + name;
            return false;
        }
    }
    // The entry goes only after the unload worked, so a failed removal can be tried again.
    if (pactl({"unload-module", module->second}, why) != 0) return false;
    modules_.erase(module);
    return true;
}

bool Pulse::set_default_sink(const std::string& name, std::string& why) {
    return pactl({"set-default-sink", name}, why) == 0;
}

bool Pulse::set_default_source(const std::string& name, std::string& why) {
    return pactl({"set-default-source", name}, why) == 0;
}

bool Pulse::play(const std::string& sink, std::span<const std::int16_t> values, std::string& why) const {
    int error = 0;
    pa_simple* stream = pa_simple_new(server_.c_str(), "corvane test", PA_STREAM_PLAYBACK, sink.c_str(), "play",
                                      &kFormat, nullptr, nullptr, &error);
    if (!stream) {
        why = pa_strerror(error);
        return false;
    }
    // The write returns once the values are handed over, not played; the drain waits for the rest,
    // which freeing the stream would otherwise cut off.
    const bool played = pa_simple_write(stream, values.data(), values.size_bytes(), &error) == 0 &&
                        pa_simple_drain(stream, &error) == 0;
    if (!played) why = pa_strerror(error);
    pa_simple_free(stream);
    return played;
}

void PulseTest::SetUp() {
    std::string why;
    pulse_ = Pulse::shared(why);
    if (!pulse_) GTEST_SKIP() << why;
    set_default_sink("Speakers");
    set_default_source("Speakers.monitor");
}

void PulseTest::TearDown() {
    std::string why;
    // Failures are ignored: a sink listed by remove_at_end() may never have been made.
    for (const auto& sink : added_) pulse_->remove_sink(sink, why);
    added_.clear();
}

void PulseTest::add_sink(const std::string& name, const std::string& description) {
    std::string why;
    ASSERT_TRUE(pulse_->add_sink(name, description, why)) << why;
    added_.push_back(name);
}

void PulseTest::remove_sink(const std::string& name) {
    std::string why;
    ASSERT_TRUE(pulse_->remove_sink(name, why)) << why;
    std::erase(added_, name);
}

void PulseTest::set_default_sink(const std::string& name) {
    std::string why;
    ASSERT_TRUE(pulse_->set_default_sink(name, why)) << why;
}

void PulseTest::set_default_source(const std::string& name) {
    std::string why;
    ASSERT_TRUE(pulse_->set_default_source(name, why)) << why;
}

PulseRecorder::PulseRecorder(const Pulse& pulse, const std::string& source, std::size_t frames) {
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // 48 frames of 4 bytes for 10 ms make 1920 bytes; asking for small pieces keeps the server
    // from holding sound back in large ones. The fields set to -1 are left to the server.
    attributes.fragsize = 48 * 4 * 10;  // 10 ms
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    int error = 0;
    stream_ = pa_simple_new(pulse.server().c_str(), "corvane test", PA_STREAM_RECORD, source.c_str(), "record",
                            &kFormat, nullptr, &attributes, &error);
    if (!stream_) {
        why_ = pa_strerror(error);
        // No thread runs in this case, so the flag is set here; otherwise a caller waiting on
        // finished() would wait for ever.
        finished_ = true;
        return;
    }
    started_ = true;
    values_.resize(frames * 2);
    thread_ = start_thread("test-recorder", [this] {
        int failure = 0;
        if (pa_simple_read(stream_, values_.data(), values_.size() * sizeof(std::int16_t), &failure) != 0) {
            why_ = pa_strerror(failure);
            values_.clear();
        }
        // Set last, so whoever sees it true finds the values and the reason already in place.
        finished_ = true;
    });
}

PulseRecorder::~PulseRecorder() {
    // The thread may still be reading from the stream, so it has to end before the stream is
    // freed.
    if (thread_.joinable()) thread_.join();
    if (stream_) pa_simple_free(stream_);
}

std::vector<std::int16_t> PulseRecorder::take(std::string& why) {
    if (thread_.joinable()) thread_.join();
    why = why_;
    return std::move(values_);
}

namespace {

// Copies the values, leaving out each run of 16 or more zeros. Shorter runs stay, since a wave
// crossing zero makes them: 5, 0, 0, 7 is kept whole, while 5, sixteen zeros and 7 become 5, 7.
std::vector<std::int16_t> without_silent_runs(std::span<const std::int16_t> values) {
    constexpr std::size_t kShortestGap = 16;  // 8 frames: longer than any zero crossing
    std::vector<std::int16_t> kept;
    std::size_t i = 0;
    while (i < values.size()) {
        std::size_t end = i;
        while (end < values.size() && values[end] == 0) ++end;
        if (end - i < kShortestGap) {
            kept.insert(kept.end(), values.begin() + static_cast<std::ptrdiff_t>(i),
                        values.begin() + static_cast<std::ptrdiff_t>(end));
        }
        if (end < values.size()) kept.push_back(values[end]);
        i = end + 1;
    }
    return kept;
}

}  // namespace

bool heard_in(std::span<const std::int16_t> heard, std::span<const std::int16_t> played, std::string& why) {
    constexpr std::size_t kMissedStart = 48 * 2 * 20;  // 20 ms
    constexpr int kTolerance = 2;
    // Only the played side is trimmed, by up to 1920 values, before its silence is taken out. The
    // recording may begin anywhere, as the search below tries every start. The minimum keeps the
    // offset inside a shorter span.
    const auto wanted = without_silent_runs(played.subspan(std::min(kMissedStart, played.size())));
    const auto got = without_silent_runs(heard);
    std::size_t best = 0;
    for (std::size_t start = 0; start < got.size(); ++start) {
        std::size_t i = 0;
        while (i < wanted.size() && start + i < got.size() && std::abs(got[start + i] - wanted[i]) <= kTolerance) ++i;
        if (i == wanted.size()) return true;
        best = std::max(best, i);
    }
    why = "at most " + std::to_string(best) + " of " + std::to_string(wanted.size()) +
          " values played were heard in a row (of " + std::to_string(got.size()) + " heard that were not silence)";
    return false;
}

std::vector<std::int16_t> stereo_sweep(double from_hertz, double to_hertz, std::size_t milliseconds, double amplitude) {
    const std::size_t frames = 48 * milliseconds;
    const double seconds = milliseconds / 1000.0;
    std::vector<std::int16_t> values(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = i / 48000.0;
        // The phase is the integral of a pitch that changes evenly, so the pitch at time t is from
        // + (to - from) * t / seconds: from 400 to 800 Hz in one second it is 600 Hz halfway.
        // Multiplying the current pitch by t instead would overshoot.
        const double phase = 2 * std::numbers::pi * (from_hertz * t + (to_hertz - from_hertz) * t * t / (2 * seconds));
        const auto value = static_cast<std::int16_t>(amplitude * std::sin(phase));
        values[2 * i] = values[2 * i + 1] = value;
    }
    return values;
}

std::vector<std::int16_t> stereo_tone(double hertz, std::size_t milliseconds, double amplitude) {
    const std::size_t frames = 48 * milliseconds;
    std::vector<std::int16_t> values(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto value = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hertz * i / 48000.0));
        values[2 * i] = values[2 * i + 1] = value;
    }
    return values;
}

namespace {

// The share of a stretch's energy at one frequency (Goertzel's filter), near 1 for the pure tone.
double energy_share_at(std::span<const std::int16_t> values, std::size_t channels, double hertz) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hertz / 48000.0);
    double previous = 0;
    double before = 0;
    double energy = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < values.size(); i += channels) {
        const double x = values[i];
        const double current = x + coefficient * previous - before;
        before = previous;
        previous = current;
        energy += x * x;
        ++count;
    }
    // No values, or only zeros, would divide by zero below.
    if (count == 0 || energy == 0) return 0;
    const double power = previous * previous + before * before - coefficient * previous * before;
    // Scaled so that a pure tone gives about 1. With 480 samples of amplitude 100 the energy is
    // 2,400,000 and the power 24,000 squared, 576,000,000; twice that over 480 * 2,400,000 is 1.
    return 2 * power / (static_cast<double>(count) * energy);
}

}  // namespace

double tone_share(std::span<const std::int16_t> values, std::size_t channels, double hertz) {
    const std::size_t stretch = 480 * channels;  // 10 ms
    constexpr double kQuietest = 100.0 * 100.0;    // mean square of a stretch that counts as sound
    std::size_t with_sound = 0;
    std::size_t with_tone = 0;
    // A remainder shorter than a stretch is not looked at: 1000 frames give two stretches and
    // leave 40 frames out.
    for (std::size_t start = 0; start + stretch <= values.size(); start += stretch) {
        const auto part = values.subspan(start, stretch);
        double energy = 0;
        for (std::size_t i = 0; i < part.size(); i += channels) energy += double(part[i]) * part[i];
        // A sine's mean square is half its amplitude squared, so a tone needs an amplitude of
        // about 142 to count; 8000 gives 32,000,000.
        if (energy / 480 < kQuietest) continue;
        ++with_sound;
        if (energy_share_at(part, channels, hertz) > 0.5) ++with_tone;
    }
    return with_sound == 0 ? 0 : static_cast<double>(with_tone) / static_cast<double>(with_sound);
}

}  // namespace corvane::test
