// Wall-clock milliseconds since the Unix epoch.
#pragma once
#include <chrono>
#include <cstdint>

namespace qel::core {

// Milliseconds since 1970-01-01T00:00:00Z of `now`, truncated; 0 for a time at
// or before the epoch.
std::uint64_t unix_time_ms_at(std::chrono::system_clock::time_point now);

// The same for the current wall-clock time.
std::uint64_t unix_time_ms();

}  // namespace qel::core
