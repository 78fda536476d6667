// TLS mode: the accept loop with its connection slots and task set, and one
// connection's handshake, identity and bounded serving.
#include "server/tls_serve.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "server/serve.hpp"
#include "server/tls_stream.hpp"

namespace qel::server {
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view listener_failed = "TLS listener failed";

// The connection slots: taken by the accept loop without waiting, given back
// when the connection's task ends, however it ends.
class Slots {
public:
    explicit Slots(std::size_t limit) : limit_(limit) {}
    bool try_take() {
        std::size_t taken = taken_.load();
        do {
            if (taken >= limit_) return false;
        } while (!taken_.compare_exchange_weak(taken, taken + 1));
        return true;
    }
    void give_back() { taken_.fetch_sub(1); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> taken_{0};
};

class Slot {
public:
    explicit Slot(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
    Slot(Slot&& other) noexcept : slots_(std::move(other.slots_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
        if (slots_) slots_->give_back();
    }

private:
    std::shared_ptr<Slots> slots_;
};

// The running connection tasks: each can be aborted, and the accept loop can
// wait for the set to become empty.
class ConnectionTasks : public std::enable_shared_from_this<ConnectionTasks> {
public:
    explicit ConnectionTasks(asio::any_io_executor loop_strand) : emptied_(loop_strand) {}

    // The new task's abort signal.
    std::shared_ptr<ShutdownSignal> add(std::uint64_t id) {
        auto abort = std::make_shared<ShutdownSignal>();
        std::lock_guard lock(mutex_);
        running_.emplace(id, abort);
        return abort;
    }
    // From the task's completion, on any thread; its outcome is of no interest.
    void ended(std::uint64_t id) {
        bool now_empty = false;
        {
            std::lock_guard lock(mutex_);
            running_.erase(id);
            now_empty = running_.empty();
        }
        if (now_empty) asio::post(emptied_.get_executor(), [self = shared_from_this()] { self->emptied_.cancel(); });
    }
    void abort_all() {
        std::map<std::uint64_t, std::shared_ptr<ShutdownSignal>> running;
        {
            std::lock_guard lock(mutex_);
            running = running_;
        }
        for (auto& [id, abort] : running) abort->raise();
    }
    // On the accept loop's strand.
    Task<void> all_ended() {
        while (!empty()) {
            emptied_.expires_at(asio::steady_timer::time_point::max());
            co_await emptied_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

private:
    bool empty() {
        std::lock_guard lock(mutex_);
        return running_.empty();
    }
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<ShutdownSignal>> running_;
    asio::steady_timer emptied_;
};

Task<void> sleep_until(Clock::time_point until) {
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Runs `drain` for at most `limit`; true when it finished in time.
Task<bool> with_drain_deadline(Task<void> drain, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    const auto until = Clock::now() + limit;
    auto first = co_await (std::move(drain) || sleep_until(until));
    co_return first.index() == 0;
}

// At `until`, drops the connection at once: closing the socket ends whatever
// the other branch is doing, even an operation slow to notice its cancellation.
Task<void> drop_at(tcp::socket& socket, Clock::time_point until) {
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    boost::system::error_code ignored;
    socket.close(ignored);
}

Task<void> drop_when_aborted(tcp::socket& socket, ShutdownWatch& aborted) {
    co_await aborted.wait();
    if (!aborted.raised()) co_return;  // the race ended otherwise
    boost::system::error_code ignored;
    socket.close(ignored);
}

Task<void> handshake_and_serve(TlsStream& stream, std::shared_ptr<const core::Router> router, Clock::time_point started,
                               TlsLimits limits) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    const auto handshake_until = started + limits.handshake;
    auto handshake =
        co_await (stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable)) ||
                  sleep_until(handshake_until));
    if (handshake.index() != 0 || std::get<0>(std::get<0>(handshake))) co_return;

    // The client's identity, fixed for the connection: every request carries a
    // copy, and nothing the client sends can change it.
    std::optional<core::PeerCertificate> peer = core::PeerCertificate{peer_fingerprint(stream.native_handle())};

    // TLS connections get no notice of shutdown: they serve on until they end
    // by themselves, reach their limit, or are aborted after the drain. As on a
    // plain connection, the client's first bytes choose the protocol, whatever
    // ALPN agreed: a client that negotiated "h2" and then sends an HTTP/1.1
    // request is answered in HTTP/1.1.
    ShutdownSignal no_notice;
    ShutdownWatch never_raised(ex, no_notice);
    const auto serving_until = Clock::now() + limits.serving;
    co_await (serve_connection(stream, std::move(router), never_raised, std::move(peer)) ||
              drop_at(stream.next_layer(), serving_until));
}

Task<void> serve_tls_connection(tcp::socket socket, TlsConfig config, std::shared_ptr<const core::Router> router,
                                Slot slot, std::shared_ptr<ShutdownSignal> abort, TlsLimits limits) {
    using namespace asio::experimental::awaitable_operators;
    (void)slot;  // held until the task ends
    const auto started = Clock::now();
    SSL* ssl = SSL_new(config.ctx.get());
    if (ssl == nullptr) co_return;
    TlsStream stream(std::move(socket), ssl);
    ShutdownWatch aborted(co_await asio::this_coro::executor, *abort);
    co_await (handshake_and_serve(stream, std::move(router), started, limits) ||
              drop_when_aborted(stream.next_layer(), aborted));
    // Whatever ended it (the client, a limit, an abort): dropped without a closing exchange.
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
}

// Accepts until shutdown, then drains. Runs on its own strand.
Task<std::optional<std::string>> accept_loop(tcp::acceptor listener, TlsConfig config,
                                             std::shared_ptr<const core::Router> router,
                                             std::shared_ptr<ShutdownSignal> signal, TlsLimits limits) {
    auto strand = co_await asio::this_coro::executor;
    ShutdownWatch shutdown(strand, *signal);
    auto slots = std::make_shared<Slots>(limits.slots);
    auto tasks = std::make_shared<ConnectionTasks>(strand);
    std::uint64_t next_id = 0;
    bool failed = false;
    try {
        for (;;) {
            auto next = co_await accept_next(listener, shutdown, OnListenerFailure::end);
            failed = next.listener_failed;
            if (!next.socket) break;
            auto& socket = *next.socket;
            auto connection_strand = socket.get_executor();
            if (!slots->try_take()) {
                // All slots taken: closed before any handshake byte, unanswered.
                boost::system::error_code ignored;
                socket.close(ignored);
                continue;
            }
            Slot slot(slots);
            const std::uint64_t id = next_id++;
            auto abort = tasks->add(id);
            asio::co_spawn(connection_strand,
                           serve_tls_connection(std::move(socket), config, router, std::move(slot), abort, limits),
                           [tasks, id](std::exception_ptr) { tasks->ended(id); });
        }
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed) {
        tasks->abort_all();
        co_return std::string(listener_failed);
    }
    // The listener stays bound but unserved until serving returns: connections
    // arriving now wait unanswered. Open connections are not told anything.
    const bool drained = co_await with_drain_deadline(tasks->all_ended(), limits.drain);
    if (!drained) tasks->abort_all();
    co_return std::nullopt;
}

}  // namespace

Task<std::optional<std::string>> serve_tls(tcp::acceptor listener, TlsConfig config,
                                           std::shared_ptr<const core::Router> router,
                                           std::shared_ptr<ShutdownSignal> shutdown, TlsLimits limits) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(
        strand, accept_loop(std::move(listener), std::move(config), std::move(router), std::move(shutdown), limits),
        asio::use_awaitable);
}

Task<std::optional<std::string>> serve_tls(tcp::acceptor listener, TlsConfig config,
                                           std::shared_ptr<const core::Router> router, TlsLimits limits) {
    auto shutdown = std::make_shared<ShutdownSignal>();
    // Installed before serving starts, so Ctrl-C is never missed once serving runs.
    auto interrupt = raise_on_interrupt(co_await asio::this_coro::executor, shutdown);
    co_return co_await serve_tls(std::move(listener), std::move(config), std::move(router), shutdown, limits);
}

}  // namespace qel::server
