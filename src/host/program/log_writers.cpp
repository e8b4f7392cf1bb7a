/*
 * Hands each writer's bytes straight to the platform's output and returns its Status unchanged.
 */
#include "program/log_writers.hpp"

namespace corvane::host {

Status ConsoleLogWriter::write_all(std::string_view bytes) { return platform::write_standard_error(bytes); }

Status FileLogWriter::write_all(std::string_view bytes) { return file_.write_all(bytes); }

}  // namespace corvane::host
