#pragma once

#include <memory>
#include <string_view>

#include "corvane/base/log_writer.hpp"
#include "corvane/platform/log_output.hpp"

namespace corvane::host {

// Log lines to standard error; a process without one counts them as written.
class ConsoleLogWriter final : public log::Writer {
public:
    Status write_all(std::string_view bytes) override;
};

// Log lines appended to an open log file.
class FileLogWriter final : public log::Writer {
public:
    explicit FileLogWriter(platform::AppendFile file) : file_(std::move(file)) {}
    Status write_all(std::string_view bytes) override;

private:
    platform::AppendFile file_;
};

}  // namespace corvane::host
