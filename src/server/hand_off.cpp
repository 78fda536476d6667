#include "server/hand_off.hpp"

#include <algorithm>
#include <mutex>
#include <new>

namespace qel::server {
namespace {

// Memory for handing an accepted connection to its worker: the accepting
// thread takes a block, the worker gives it back once the hand-off ran, and
// the block serves the next one. Allocated afresh on the accepting thread each
// time, these would lie between the sockets' reactor state, which Asio
// allocates there and keeps for reuse, and once freed they would keep those
// pages resident after the connections closed.
class HandOffMemory {
public:
    void* take(std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            if (size == size_ && free_) return std::exchange(free_, free_->next);
        }
        return ::operator new(std::max(size, sizeof(Free)));
    }
    void give_back(void* block, std::size_t size) noexcept {
        std::lock_guard lock(mutex_);
        if (size_ == 0) size_ = size;
        if (size != size_) {
            ::operator delete(block);
            return;
        }
        free_ = new (block) Free{free_};
    }

private:
    struct Free {
        Free* next;
    };
    std::mutex mutex_;
    Free* free_ = nullptr;
    std::size_t size_ = 0;  // the one size kept: every hand-off is the same operation
};

HandOffMemory& hand_off_memory() {
    static HandOffMemory* memory = new HandOffMemory;  // never destroyed: a worker may give back at exit
    return *memory;
}

}  // namespace

void* take_hand_off_memory(std::size_t size) { return hand_off_memory().take(size); }

void give_back_hand_off_memory(void* block, std::size_t size) noexcept { hand_off_memory().give_back(block, size); }

}  // namespace qel::server
