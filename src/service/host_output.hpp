#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the service's host writes to its standard error, read as it comes: the lines, for the
// service's log (a host that cannot open its own log file says everything there), and the last
// error the host reported as a command does on its way out ("Error: …", then its causes), put on
// one line as the error's chain is written elsewhere ("message: cause: cause").
//
// A host may write without end: what is kept is bounded whatever it writes (the line being read,
// the error report), long lines are cut, and at most a steady number of lines a second reaches
// the log; the rest is counted and left out.
namespace corvane::service {

// What one look at the host's output gives the log.
struct HostSaid {
    // The lines left out since the log last heard of any, told before `lines`.
    std::uint64_t left_out = 0;
    // The lines as the log carries them (control characters written out), without their line
    // ends; empty lines carry nothing and are not among them.
    std::vector<std::string> lines{};

    bool operator==(const HostSaid&) const = default;
};

class HostOutput {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // The lines that the bytes complete, read at `now`; a line longer than kLineLimit is cut
    // there, passed on with kCutMark, and the rest of it dropped.
    HostSaid take(std::string_view bytes, TimePoint now);
    // The line left without its line end, as the host's end leaves it, and the lines left out
    // that the log has not heard of yet.
    HostSaid finish(TimePoint now);
    // The last error report, when there was one.
    std::optional<std::string> last_error() const;

    // Far longer than the lines a host logs as it works (its command line, paths, an error with
    // its causes): only a line that is none of them is cut.
    static constexpr std::size_t kLineLimit = 4096;
    // An error longer than this is cut with an ellipsis.
    static constexpr std::size_t kErrorLimit = 2048;
    // A host tells its start and its sessions in a few dozen lines, and a failing one its error
    // in a few more: a hundred lines a second pass whatever a host says as it works. The bytes
    // bound the log's growth where the lines are long (a host that writes without end for a
    // minute adds at most about 2.5 MB), and still take the longest line whole when every byte
    // of it is written out as an escape, four times its length.
    static constexpr std::size_t kLinesPerSecond = 100;
    static constexpr std::size_t kBytesPerSecond = 32 * 1024;
    static constexpr std::chrono::seconds kRateWindow{1};
    // After a line that was cut, so that the log does not pass it off as the host's whole line.
    static constexpr std::string_view kCutMark = "\u2026 (cut)";

private:
    enum class Part { None, Message, Causes };

    void end_line(HostSaid& said, TimePoint now, bool cut);
    void pass_on(std::string line, HostSaid& said, TimePoint now);
    void close_window(HostSaid& said, TimePoint now);
    void read_line(std::string_view line);
    void add_to_report(std::string_view separator, std::string_view text);

    std::string partial_{};
    // The line being read was cut: the rest of it, up to its end, is dropped.
    bool cut_ = false;

    // The second that lines are counted in, from the first line passed on or left out.
    std::optional<TimePoint> window_start_{};
    std::size_t window_lines_ = 0;
    std::size_t window_bytes_ = 0;
    // Lines left out in this second; once one is, the rest of the second is left out too, so
    // that the count comes after everything that passed.
    std::uint64_t left_out_ = 0;

    Part part_ = Part::None;
    // The report as one line, as long as kErrorLimit needs and no longer.
    std::string report_{};
    bool has_cause_ = false;
    bool has_report_ = false;
};

}  // namespace corvane::service
