#include "core/clock.hpp"

namespace qel::core {

std::uint64_t unix_time_ms_at(std::chrono::system_clock::time_point now) {
    auto since = now.time_since_epoch();
    if (since <= std::chrono::system_clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t unix_time_ms() { return unix_time_ms_at(std::chrono::system_clock::now()); }

}  // namespace qel::core
