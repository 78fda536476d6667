#include "pg/blocking.hpp"

#include <boost/asio/thread_pool.hpp>

namespace qel::pg::detail {

boost::asio::any_io_executor blocking_executor(BlockingThreads threads) {
    // Deliberately never destroyed: a cancel request still running when the
    // process ends must not make the exit wait for it.
    static auto* connecting = new boost::asio::thread_pool(2);
    static auto* cancelling = new boost::asio::thread_pool(2);
    return (threads == BlockingThreads::connecting ? connecting : cancelling)->get_executor();
}

void BlockingCalls::started() {
    std::lock_guard lock(mutex_);
    ++running_;
}

void BlockingCalls::ended() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) none_left_.notify_all();
}

void BlockingCalls::shutdown() {
    std::unique_lock lock(mutex_);
    none_left_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace qel::pg::detail
