// What the connections of one plain listener share, and the start of one
// connection's task: the accept loop starts it for a new connection, the
// parking for a parked one whose next request arrived.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "core/router.hpp"
#include "core/task.hpp"
#include "server/serve.hpp"
#include "server/shutdown.hpp"

namespace qel::server::plain {
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The connection tasks started and not yet finished; the drain waits for none.
class OpenConnections : public std::enable_shared_from_this<OpenConnections> {
public:
    explicit OpenConnections(asio::any_io_executor strand) : none_open_(strand) {}

    void started() { open_.fetch_add(1); }
    // From any connection's executor.
    void finished() {
        if (open_.fetch_sub(1) == 1)
            asio::post(none_open_.get_executor(), [self = shared_from_this()] { self->none_open_.cancel(); });
    }
    // On the accept loop's strand.
    Task<void> none_open() {
        while (open_.load() > 0) {
            none_open_.expires_at(asio::steady_timer::time_point::max());
            co_await none_open_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

private:
    std::atomic<std::size_t> open_{0};
    asio::steady_timer none_open_;
};

// What every connection of one listener shares.
struct PlainServing {
    std::shared_ptr<const core::Router> router;
    std::shared_ptr<ShutdownSignal> signal;
    PlainLimits limits;
    std::shared_ptr<OpenConnections> connections;
};

class Parking;

// Starts serving `socket` on its executor: a new connection, or (with
// `parked_since`) a parked one whose client sent its next request.
void start_connection(tcp::socket socket, const std::shared_ptr<PlainServing>& serving,
                      const std::shared_ptr<Parking>& parking, std::optional<Clock::time_point> parked_since);

}  // namespace qel::server::plain
