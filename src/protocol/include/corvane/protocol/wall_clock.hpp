#pragma once

#include <cstdint>

namespace corvane::protocol {

// The system time as a file time: 100-nanosecond units since 1601-01-01 00:00 UTC.
using FileTimeSource = std::uint64_t (*)();

std::uint64_t system_file_time();

// Microseconds since 1970-01-01 00:00 UTC of a file time; 0 for a time before 1970.
std::uint64_t file_time_to_unix_micros(std::uint64_t file_time);

// The wall clock that stamps captured frames and clock probes.
std::uint64_t unix_time_micros(FileTimeSource source = system_file_time);

}  // namespace corvane::protocol
