#pragma once

#include <cstdint>
#include <memory>

#include "linux/open_x265.hpp"

// The libx265 encoders the process keeps open between streams.
//
// libx265 3.5 leaves about 100 KB of every encoder it opens allocated after it is closed (its
// frame filters' buffers, freed only when SAO is on; SAO costs about 10 to 20 % more processor
// time a picture at 720p and 1080p). A host that opened an encoder for every stream grew by that much
// with every session, without end. So the encoder a stream ends with is kept, and the next
// stream asking for the same settings takes it over, whatever its rate: a kept encoder takes the
// new stream's rate in place. Two are kept, each by its settings, so that viewers asking two
// picture sizes in turn open none; the oldest is closed when a third comes. An idle kept
// encoder holds about 55 MB at 720p and 110 MB at 1080p, and threads that sleep.
//
// A kept encoder's threads must not outlive the process's own statics (libx265's locks,
// libnuma's masks): the first one kept registers an exit handler that closes them all before
// the statics go.
namespace corvane::platform {

inline constexpr std::size_t kMostKeptX265 = 2;

// Keeps the encoder for a later stream with the same settings; it must be reusable.
void keep_x265(std::unique_ptr<OpenX265> encoder);

// A kept encoder opened with these settings that can run at this rate; none when none is kept.
std::unique_ptr<OpenX265> take_x265(const X265Setup& setup, std::uint32_t bits_per_second);

// Closes every kept encoder and waits for its threads.
void close_kept_x265();

// How many encoders are kept now.
std::size_t kept_x265_count();

}  // namespace corvane::platform
