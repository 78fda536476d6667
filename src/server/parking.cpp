#include "server/parking.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace qel::server::plain {
namespace {

constexpr std::size_t round_up(std::size_t n) {
    constexpr std::size_t align = alignof(std::max_align_t);
    return (n + align - 1) / align * align;
}

// Fixed-size blocks for what a parked connection keeps, carved from chunks of
// a few pages that hold nothing else: parked connections outlive the requests
// served before them, and allocated among those requests' memory they would
// each keep a page of it resident once it is freed. A chunk whose blocks are
// all free goes back at once. Used on one executor only.
class Blocks {
public:
    explicit Blocks(std::size_t size) : stride_(slot_header + round_up(std::max(size, sizeof(Slot*)))) {}
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    ~Blocks() {
        while (with_room_) release(with_room_);
    }

    void* allocate() {
        if (!with_room_) add_chunk();
        Chunk* chunk = with_room_;
        Slot* slot = chunk->free;
        chunk->free = slot->next();
        ++chunk->used;
        if (!chunk->free) unlist(chunk);
        return slot->payload();
    }

    void deallocate(void* p) {
        auto* slot = reinterpret_cast<Slot*>(static_cast<unsigned char*>(p) - slot_header);
        Chunk* chunk = slot->chunk;
        if (!chunk->free) list(chunk);
        slot->next() = chunk->free;
        chunk->free = slot;
        if (--chunk->used == 0) release(chunk);
    }

private:
    struct Chunk;
    // A block: the chunk it belongs to, then what it holds (or, while free,
    // the next free block).
    struct Slot {
        Chunk* chunk;
        unsigned char* payload() { return reinterpret_cast<unsigned char*>(this) + slot_header; }
        Slot*& next() { return *reinterpret_cast<Slot**>(payload()); }
    };
    static constexpr std::size_t slot_header = round_up(sizeof(Slot));
    struct Chunk {
        Chunk* prev = nullptr;
        Chunk* next = nullptr;
        Slot* free = nullptr;
        std::size_t used = 0;
    };
    static constexpr std::size_t chunk_bytes = 16384;
    static constexpr std::size_t chunk_header = round_up(sizeof(Chunk));

    void add_chunk() {
        auto* chunk = new (::operator new(chunk_bytes)) Chunk;
        auto* base = reinterpret_cast<unsigned char*>(chunk) + chunk_header;
        for (std::size_t at = 0; chunk_header + at + stride_ <= chunk_bytes; at += stride_) {
            auto* slot = new (base + at) Slot{chunk};
            slot->next() = chunk->free;
            chunk->free = slot;
        }
        list(chunk);
    }
    void release(Chunk* chunk) {
        if (chunk->free) unlist(chunk);
        chunk->~Chunk();
        ::operator delete(chunk);
    }
    void list(Chunk* chunk) {
        chunk->prev = nullptr;
        chunk->next = with_room_;
        if (with_room_) with_room_->prev = chunk;
        with_room_ = chunk;
    }
    void unlist(Chunk* chunk) {
        (chunk->prev ? chunk->prev->next : with_room_) = chunk->next;
        if (chunk->next) chunk->next->prev = chunk->prev;
        chunk->prev = chunk->next = nullptr;
    }

    std::size_t stride_;
    Chunk* with_room_ = nullptr;
};

}  // namespace

// The parked connections of one worker context: HTTP/1 connections that waited
// idle long enough to end their task, each now only its socket and one wait
// for the client's next bytes (no coroutine frame, buffer or watcher). They
// still count as open for the drain. One timer closes those whose next request
// head is not there by the head limit (the list is in the order of their
// deadlines, which all have the same length), and one shutdown subscription
// closes them all at once. Used on its executor only (a worker's own, run by
// one thread, or a strand).
class Parking : public std::enable_shared_from_this<Parking> {
public:
    Parking(asio::any_io_executor executor, std::shared_ptr<PlainServing> serving)
        : executor_(std::move(executor)), serving_(std::move(serving)), timer_(executor_) {}
    Parking(const Parking&) = delete;
    Parking& operator=(const Parking&) = delete;

    // Once, after construction: shutdown reaches the parked connections.
    void watch_shutdown() {
        subscription_.emplace(serving_->signal->subscribe([weak = weak_from_this(), executor = executor_] {
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) self->shut_down();
            });
        }));
    }

    // From the connection's executor, once its task ended asking to park.
    void park(tcp::socket socket, Clock::time_point since) {
        asio::dispatch(executor_, [self = shared_from_this(), socket = std::move(socket), since]() mutable {
            auto* parked =
                new (self->blocks_.allocate()) Parked(std::move(socket), since + self->serving_->limits.head);
            self->add(parked);
        });
    }

private:
    // Room for the operation of a parked socket's wait.
    static constexpr std::size_t wait_memory_size = 256;

    // One block: the socket, its place in the list, and the memory of its one
    // wait (so the wait allocates nothing elsewhere).
    struct Parked {
        Parked(tcp::socket s, Clock::time_point d) : socket(std::move(s)), deadline(d) {}
        tcp::socket socket;
        Clock::time_point deadline;
        Parked* prev = nullptr;
        Parked* next = nullptr;
        bool listed = false;
        bool wait_memory_used = false;
        alignas(std::max_align_t) unsigned char wait_memory[wait_memory_size];
    };

    // Places the wait's operation in its block when it fits.
    template <class T>
    struct WaitAllocator {
        using value_type = T;
        Parked* parked;
        explicit WaitAllocator(Parked* p) : parked(p) {}
        template <class U>
        WaitAllocator(const WaitAllocator<U>& other) : parked(other.parked) {}
        T* allocate(std::size_t n) {
            if (!parked->wait_memory_used && n * sizeof(T) <= sizeof parked->wait_memory) {
                parked->wait_memory_used = true;
                return reinterpret_cast<T*>(parked->wait_memory);
            }
            return static_cast<T*>(::operator new(n * sizeof(T)));
        }
        void deallocate(T* p, std::size_t) {
            if (reinterpret_cast<unsigned char*>(p) == parked->wait_memory)
                parked->wait_memory_used = false;
            else
                ::operator delete(p);
        }
        template <class U>
        bool operator==(const WaitAllocator<U>& other) const {
            return parked == other.parked;
        }
    };

    void destroy(Parked* parked) {
        parked->~Parked();
        blocks_.deallocate(parked);
    }

    void add(Parked* parked) {
        if (raised_) {
            // Shutdown came first: an idle connection closes at once.
            end(parked);
            return;
        }
        link(parked);
        parked->socket.async_wait(
            tcp::socket::wait_read,
            asio::bind_allocator(WaitAllocator<void>(parked),
                                 [self = shared_from_this(), parked](const boost::system::error_code& ec) {
                                     // On the socket's executor, which is this one's or runs beside it.
                                     asio::dispatch(self->executor_, [self, parked, ec] { self->woken(parked, ec); });
                                 }));
        if (first_ == parked) arm();
    }

    void woken(Parked* parked, const boost::system::error_code& ec) {
        if (parked->listed) unlink(parked);
        if (ec || raised_ || !parked->socket.is_open() || !has_bytes(parked->socket)) {
            end(parked);
            return;
        }
        auto since = parked->deadline - serving_->limits.head;
        auto socket = std::move(parked->socket);
        destroy(parked);
        start_connection(std::move(socket), serving_, shared_from_this(), since);
    }

    // Whether the client sent bytes rather than closing (or resetting) the
    // connection: a client that leaves needs no task to notice it, and many
    // leaving together would otherwise start as many tasks at once.
    static bool has_bytes(tcp::socket& socket) {
        char byte = 0;
        const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }

    // The wait's handler runs later and ends the connection.
    static void close(Parked* parked) {
        boost::system::error_code ignored;
        parked->socket.close(ignored);
    }

    void end(Parked* parked) {
        boost::system::error_code ignored;
        parked->socket.close(ignored);
        destroy(parked);
        auto serving = serving_;  // this may end with the last connection
        serving->connections->finished();
    }

    void shut_down() {
        raised_ = true;
        while (first_) {
            auto* parked = first_;
            unlink(parked);
            close(parked);
        }
        timer_.cancel();
    }

    // In deadline order: a later park has a later deadline, but one parked
    // from another task may come a little out of turn.
    void link(Parked* parked) {
        Parked* after = last_;
        while (after && after->deadline > parked->deadline) after = after->prev;
        parked->prev = after;
        parked->next = after ? after->next : first_;
        (parked->next ? parked->next->prev : last_) = parked;
        (after ? after->next : first_) = parked;
        parked->listed = true;
    }

    void unlink(Parked* parked) {
        (parked->prev ? parked->prev->next : first_) = parked->next;
        (parked->next ? parked->next->prev : last_) = parked->prev;
        parked->prev = parked->next = nullptr;
        parked->listed = false;
        if (!first_) timer_.cancel();
    }

    void arm() {
        timer_.expires_at(first_->deadline);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->expire();
        });
    }

    // Closes the connections whose head deadline passed.
    void expire() {
        const auto now = Clock::now();
        while (first_ && first_->deadline <= now) {
            auto* parked = first_;
            unlink(parked);
            close(parked);
        }
        if (first_) arm();
    }

    asio::any_io_executor executor_;
    std::shared_ptr<PlainServing> serving_;
    Blocks blocks_{sizeof(Parked)};
    asio::steady_timer timer_;
    Parked* first_ = nullptr;
    Parked* last_ = nullptr;
    bool raised_ = false;
    std::optional<ShutdownSignal::Subscription> subscription_;
};

void park(const std::shared_ptr<Parking>& parking, tcp::socket socket, Clock::time_point since) {
    parking->park(std::move(socket), since);
}

std::shared_ptr<Parking> Parkings::of(const asio::any_io_executor& executor) {
    auto* context = &asio::query(executor, asio::execution::context);
    for (auto& [c, parking] : parkings_)
        if (c == context) return parking;
    // A worker's own executor is run by one thread; any other gets a
    // strand (of the context, not of one connection's strand).
    asio::any_io_executor own = executor;
    if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
        own = asio::make_strand(strand->get_inner_executor());
    else if (!executor.target<asio::io_context::executor_type>())
        own = asio::make_strand(executor);
    auto parking = std::make_shared<Parking>(own, serving_);
    parking->watch_shutdown();
    parkings_.emplace_back(context, parking);
    return parking;
}

}  // namespace qel::server::plain
