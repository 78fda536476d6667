// Per-connection watchers of plain serving, each a chain of plain completion
// handlers on the connection's strand rather than a coroutine raced against every
// request: a request costs at most one wait on the socket and no timer operation.
#pragma once
#include <sys/socket.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

namespace qel::server {

// Watches the client while a request is worked on. When the client closes or
// resets the connection (or the socket is closed under it), `signal` (the one
// bound to the connection's task) is emitted, which cancels whatever the
// handler awaits. More request bytes from the client end the watch: the client
// is still there.
class PeerWatch {
public:
    PeerWatch(boost::asio::ip::tcp::socket& socket, boost::asio::cancellation_signal& signal)
        : state_(std::make_shared<State>(socket, signal)) {}
    ~PeerWatch() { ++state_->generation; }
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;

    void start() {
        state_->gone = false;
        arm(state_, ++state_->generation);
    }
    void stop() {
        ++state_->generation;
        boost::system::error_code ignored;
        state_->socket.cancel(ignored);
    }
    bool gone() const { return state_->gone; }

private:
    struct State {
        State(boost::asio::ip::tcp::socket& s, boost::asio::cancellation_signal& c) : socket(s), signal(c) {}
        boost::asio::ip::tcp::socket& socket;
        boost::asio::cancellation_signal& signal;
        unsigned generation = 0;
        bool gone = false;
    };

    static void arm(std::shared_ptr<State> state, unsigned generation) {
        auto& socket = state->socket;
        socket.async_wait(boost::asio::socket_base::wait_read,
                          [state = std::move(state), generation](const boost::system::error_code& ec) mutable {
                              if (state->generation != generation) return;  // stopped: the socket may be gone
                              if (!ec) {
                                  // Peek without blocking: the handler may have read the bytes itself.
                                  char byte = 0;
                                  ssize_t n = ::recv(state->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                                  if (n > 0) return;
                                  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                                      arm(std::move(state), generation);
                                      return;
                                  }
                              }
                              state->gone = true;
                              state->signal.emit(boost::asio::cancellation_type::terminal);
                          });
    }

    std::shared_ptr<State> state_;
};

// The one timer of a plain connection, for both of its time limits:
//  - a request head must be complete within `head_limit` of the start of the
//    wait for it (the connection's start, or the end of the previous response),
//    else the pending read is cancelled and the connection closes;
//  - a request must be answered within `request_limit` of the start of its
//    work, else the connection's cancellation signal is emitted (the handler's
//    work is cancelled) and `passed()` tells the connection to answer 504.
//  - a connection that has waited idle for its next request for `park_after`
//    is asked to park: its pending wait is cancelled and `park_asked()` says
//    why, so the connection's task can end and leave only its socket waiting.
// Entering a phase costs a clock read and no timer operation: the timer is never
// set further ahead than the shortest limit, so it falls due by the deadline of
// whatever phase comes next, and is set again then for what remains.
class ConnectionDeadlines {
public:
    using Clock = std::chrono::steady_clock;

    // Long enough that a client sending request after request never parks
    // (parking and starting again cost more than waiting in the task), short
    // enough that idle connections soon hold little.
    static constexpr Clock::duration park_after = std::chrono::seconds(1);

    // `since`: when the wait for the first request head started (now, or when a
    // parked connection began to wait).
    ConnectionDeadlines(boost::asio::ip::tcp::socket& socket, Clock::duration head_limit, Clock::duration request_limit,
                        boost::asio::cancellation_signal& signal, Clock::time_point since = Clock::now())
        : state_(std::make_shared<State>(socket, head_limit, request_limit, signal)) {
        state_->since = since;
        arm(state_, Clock::now());
    }
    ~ConnectionDeadlines() {
        state_->ended = true;
        state_->timer.cancel();
    }
    ConnectionDeadlines(const ConnectionDeadlines&) = delete;
    ConnectionDeadlines& operator=(const ConnectionDeadlines&) = delete;

    // A request head is awaited from now on (unless one already is).
    void waiting() {
        if (state_->phase == Phase::head) return;
        state_->phase = Phase::head;
        state_->since = Clock::now();
    }
    // The head is complete (or the connection is no longer HTTP/1).
    void received() { state_->phase = Phase::none; }
    // The connection's last exchange (closing it) gets as long as a head.
    void restart() {
        received();
        waiting();
    }
    // A request is worked on from now until `answered()`.
    void working() {
        state_->phase = Phase::request;
        state_->passed = false;
        state_->since = Clock::now();
    }
    void answered() {
        if (state_->phase == Phase::request) state_->phase = Phase::none;
    }
    // The last request's time ran out (its work was cancelled).
    bool passed() const { return state_->passed; }
    // The connection waits for the first byte of its next request (and may be
    // asked to park), or no longer does.
    void idle(bool waiting) {
        state_->idle = waiting;
        if (waiting) state_->park = false;
    }
    // The last idle wait was cancelled so that the connection parks.
    bool park_asked() const { return state_->park; }
    // When the wait for the current request head started.
    Clock::time_point since() const { return state_->since; }

private:
    enum class Phase { none, head, request };
    struct State {
        State(boost::asio::ip::tcp::socket& s, Clock::duration h, Clock::duration r,
              boost::asio::cancellation_signal& c)
            : socket(s), head_limit(h), request_limit(r), signal(c), timer(s.get_executor()) {}
        boost::asio::ip::tcp::socket& socket;
        Clock::duration head_limit;
        Clock::duration request_limit;
        boost::asio::cancellation_signal& signal;
        boost::asio::steady_timer timer;
        Clock::time_point since;
        Phase phase = Phase::head;
        bool passed = false;
        bool ended = false;
        bool idle = false;
        bool park = false;
    };

    // Sets the timer for the current phase's deadline, but never further ahead
    // than the shorter limit.
    static void arm(std::shared_ptr<State> state, Clock::time_point now) {
        auto at = now + std::min({state->head_limit, state->request_limit, park_after});
        if (state->phase == Phase::head) at = std::min(at, state->since + state->head_limit);
        if (state->phase == Phase::request) at = std::min(at, state->since + state->request_limit);
        state->timer.expires_at(at);
        auto& timer = state->timer;
        timer.async_wait([state = std::move(state)](const boost::system::error_code& ec) mutable {
            if (ec || state->ended) return;
            const auto now = Clock::now();
            if (state->phase == Phase::head && now - state->since >= state->head_limit) {
                boost::system::error_code ignored;
                state->socket.cancel(ignored);
                return;
            }
            if (state->phase == Phase::head && state->idle && now - state->since >= park_after) {
                // The timer is set again below all the same: the wait may have
                // completed already, and the connection then serves on.
                state->park = true;
                boost::system::error_code ignored;
                state->socket.cancel(ignored);
            }
            if (state->phase == Phase::request && now - state->since >= state->request_limit) {
                state->phase = Phase::none;
                state->passed = true;
                state->signal.emit(boost::asio::cancellation_type::terminal);
            }
            arm(std::move(state), now);
        });
    }

    std::shared_ptr<State> state_;
};

}  // namespace qel::server
