#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the service's host writes to its standard error, read as it comes: the lines, for the
// service's log (a host that cannot open its own log file says everything there), and the last
// error the host reported as a command does on its way out ("Error: …", then its causes), put on
// one line as the error's chain is written elsewhere ("message: cause: cause").
namespace corvane::service {

class HostOutput {
public:
    // The lines that the bytes complete, without their line ends; a line longer than
    // kLineLimit is cut there and the rest of it dropped.
    std::vector<std::string> take(std::string_view bytes);
    // The line left without its line end, as the host's end leaves it.
    std::optional<std::string> finish();
    // The last error report, when there was one.
    const std::optional<std::string>& last_error() const { return last_error_; }

    static constexpr std::size_t kLineLimit = 4096;
    // An error longer than this is cut with an ellipsis.
    static constexpr std::size_t kErrorLimit = 2048;

private:
    enum class Part { None, Message, Causes };

    void read_line(std::string_view line);
    void set_error(std::string text);

    std::string partial_{};
    bool cut_ = false;
    Part part_ = Part::None;
    std::string message_{};
    std::vector<std::string> causes_{};
    std::optional<std::string> last_error_{};
};

}  // namespace corvane::service
