#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

struct pa_simple;

namespace corvane::test {

// A PulseAudio server of the test program's own: started on first use in a private runtime
// folder (no system-wide configuration, no idle exit), with one null sink "Speakers" as the
// default, and stopped when the program ends. Every sink is a null sink at 48 kHz stereo 16-bit,
// the format the program's streams use, so what is played comes out of the sink's monitor
// unchanged. PULSE_SERVER in this process's environment points at it, for the code under test
// and for child processes alike.
class Pulse {
public:
    // The program's server, or a null pointer with `why` set when pulseaudio is not installed or
    // does not start (a test then skips with that reason).
    static Pulse* shared(std::string& why);
    ~Pulse();
    Pulse(const Pulse&) = delete;
    Pulse& operator=(const Pulse&) = delete;

    // "unix:<runtime folder>/pulse/native", PULSE_SERVER's value.
    const std::string& server() const { return server_; }
    // The environment a child process needs to reach the server.
    std::map<std::string, std::string> client_environment() const;

    // Adds a null sink with that name and description (its monitor is "<name>.monitor"); false
    // with pactl's words in `why` when it fails.
    bool add_sink(const std::string& name, const std::string& description, std::string& why);
    // Removes a null sink, whoever added it.
    bool remove_sink(const std::string& name, std::string& why);
    bool set_default_sink(const std::string& name, std::string& why);
    // The source programs record from by default ("<sink>.monitor" records a sink).
    bool set_default_source(const std::string& name, std::string& why);

    // Runs pactl against the server: its exit code, with its output in `output`.
    int pactl(const std::vector<std::string>& words, std::string& output) const;

    // Freezes the server (SIGSTOP): its sockets stay open and nothing is answered until resume().
    void pause() const;
    void resume() const;

    // Plays interleaved stereo values into the sink and returns once they have been played.
    bool play(const std::string& sink, std::span<const std::int16_t> values, std::string& why) const;

private:
    Pulse(int pid, std::string folder, std::string server)
        : pid_(pid), folder_(std::move(folder)), server_(std::move(server)) {}

    int pid_;
    std::string folder_;
    std::string server_;
    std::map<std::string, std::string> modules_;  // sink name -> module index
};

// A test on the program's sound server: skipped when there is none; "Speakers" is the default
// sink and its monitor the default source when it starts, and the sinks it adds are removed when
// it ends.
class PulseTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Adds a null sink for this test (a fatal failure when it cannot).
    void add_sink(const std::string& name, const std::string& description);
    // Removes a sink now (one the test added, or one the code under test made).
    void remove_sink(const std::string& name);
    // Removes a sink the code under test makes when the test ends.
    void remove_at_end(const std::string& name) { added_.push_back(name); }
    void set_default_sink(const std::string& name);
    void set_default_source(const std::string& name);

    Pulse* pulse_ = nullptr;

private:
    std::vector<std::string> added_;
};

// Records a source (a sink's monitor is "<sink>.monitor") on a thread of its own from the moment
// it is made until `frames` stereo frames have come. A null sink's monitor gives nothing while
// nothing plays, so the frames count from the first sound.
class PulseRecorder {
public:
    PulseRecorder(const Pulse& pulse, const std::string& source, std::size_t frames);
    ~PulseRecorder();
    PulseRecorder(const PulseRecorder&) = delete;
    PulseRecorder& operator=(const PulseRecorder&) = delete;

    // Whether the recording stream is open (it is before the constructor returns).
    bool started() const { return started_; }
    // Whether every frame has come (or the stream failed).
    bool finished() const { return finished_; }
    // Waits for the frames; fewer when the stream failed, with the reason in `why`.
    std::vector<std::int16_t> take(std::string& why);

private:
    pa_simple* stream_ = nullptr;
    std::vector<std::int16_t> values_;
    std::string why_;
    bool started_ = false;
    std::atomic<bool> finished_ = false;
    std::thread thread_;
};

// Whether what was played (interleaved stereo) is in what was heard on a monitor. The comparison
// allows for what a real device does too: a monitor may miss the first few milliseconds of a
// stream that starts on an idle sink; a stream that runs dry for a moment (the server delayed on
// a busy machine) is paused with silence and then goes on where it was, so both sides are
// compared without their runs of silence; and the server's volume stage may round a value by
// one. On a mismatch `why` says how much of it was found.
bool heard_in(std::span<const std::int16_t> heard, std::span<const std::int16_t> played, std::string& why);

// A sweep from one pitch to another as interleaved stereo values: both channels alike, and no
// stretch of it looks like another, so a comparison cannot match at the wrong place.
std::vector<std::int16_t> stereo_sweep(double from_hertz, double to_hertz, std::size_t milliseconds,
                                       double amplitude = 8000);

// A sine tone as interleaved stereo values: both channels alike.
std::vector<std::int16_t> stereo_tone(double hertz, std::size_t milliseconds, double amplitude = 8000);

// How much of a recording (the first of `channels` interleaved channels, at 48 kHz) is a tone of
// that pitch: the share of its 10 ms stretches with sound in which that frequency holds most of
// the energy; 0 when nothing is heard. A device that ran dry for a moment (a busy machine) spoils
// only the stretches it touched.
double tone_share(std::span<const std::int16_t> values, std::size_t channels, double hertz);

}  // namespace corvane::test
