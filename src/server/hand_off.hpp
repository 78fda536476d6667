// Handing an accepted connection to its worker, in memory kept for it.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <utility>

namespace qel::server {

// Blocks for the hand-offs, kept for the next one once given back (from any thread).
void* take_hand_off_memory(std::size_t size);
void give_back_hand_off_memory(void* block, std::size_t size) noexcept;

template <class T>
struct HandOffAllocator {
    using value_type = T;
    HandOffAllocator() = default;
    template <class U>
    HandOffAllocator(const HandOffAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(take_hand_off_memory(n * sizeof(T))); }
    void deallocate(T* block, std::size_t n) noexcept { give_back_hand_off_memory(block, n * sizeof(T)); }
    friend bool operator==(const HandOffAllocator&, const HandOffAllocator&) noexcept { return true; }
};

// Runs `start` on `executor`, with the hand-off's memory from the kept blocks
// when the executor is a worker's own (a type-erased executor would allocate
// it on this thread whatever allocator the handler names).
template <class Start>
void hand_off(const boost::asio::any_io_executor& executor, Start start) {
    if (const auto* worker = executor.target<boost::asio::io_context::executor_type>())
        boost::asio::post(*worker, boost::asio::bind_allocator(HandOffAllocator<void>(), std::move(start)));
    else
        boost::asio::post(executor, std::move(start));
}

}  // namespace qel::server
