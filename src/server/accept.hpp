// How both accept loops read an accept failure, and the pause they take when
// the system is short of resources.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <vector>

#include "core/task.hpp"
#include "server/shutdown.hpp"

namespace qel::server {

enum class AcceptFailure {
    connection,  // that one connection failed before it could be taken: accept again at once
    resource,    // out of descriptors or memory for now: accept again after a pause
    listener,    // the listening socket itself is unusable: serving ends
};

// A shortage of descriptors must not take the server down with it: only errors
// that say the listening socket is broken end serving.
AcceptFailure classify_accept_failure(const boost::system::error_code& ec);

// The process's worker contexts, each run by one thread. Connections are spread
// over them in turn, so a connection's work stays on one thread and a handler it
// posts never has to wake another one. Set once, before serving starts.
void spread_connections_over(std::vector<boost::asio::io_context*> workers);

// A context, run by a thread of its own that serves no connection, for the
// plain accept loop: the per-socket state Asio's reactor allocates when a
// connection is accepted (and keeps in its pool for the next one) then comes
// from that thread's heap alone, packed together, rather than spread among the
// requests a worker serves, where each would keep a page resident after they
// finished. Set once, before serving starts; without it the loop runs on the
// context it was started on.
void accept_on(boost::asio::io_context* context);
boost::asio::io_context* accept_context();

// The executor for one new connection: the next worker context's, or (no
// workers set, as in tests that run serving on a shared runtime) a new strand
// of `executor`, on its concrete type where there is one.
boost::asio::any_io_executor connection_executor_for(const boost::asio::any_io_executor& executor);

// What a broken listening socket means to a loop: TLS serving ends with an
// error; plain serving keeps trying, after a pause, as for a shortage.
enum class OnListenerFailure { end, retry };

struct Accepted {
    std::optional<boost::asio::ip::tcp::socket> socket;  // on the executor of connection_executor_for
    bool listener_failed = false;
};

// The next connection; no socket on shutdown or (with `end`) when the listener
// failed. A lost connection is retried at once, a shortage after a pause.
Task<Accepted> accept_next(boost::asio::ip::tcp::acceptor& listener, ShutdownWatch& shutdown,
                           OnListenerFailure on_listener_failure);

}  // namespace qel::server
