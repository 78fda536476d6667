// What HTTP serving needs from a connection's byte stream beyond reading and
// writing. The serving templates (http1.hpp, http2.hpp, connection.hpp) call
// these unqualified; another stream type (TLS) declares its own overloads before
// including them.
#pragma once
#include <boost/asio/ip/tcp.hpp>

#include "core/task.hpp"
#include "server/shutdown.hpp"

namespace qel::server {

// Whether bytes from the client are already there, so that a read would
// complete at once. A stream that cannot tell answers no: each of its reads is
// then a flight of its own.
template <class Stream>
bool readable_now(Stream&) {
    return false;
}
bool readable_now(boost::asio::ip::tcp::socket& socket);

// Completes when the client has closed or reset the connection while a request
// is being worked on; never completes once the client has sent more bytes.
Task<void> peer_gone(boost::asio::ip::tcp::socket& socket);

// Ends the connection after its last response: stops sending, then discards
// what the client still sends until it closes (so a client whose request body
// was left unread still gets to read the answer), or shutdown is raised.
Task<void> close_gracefully(boost::asio::ip::tcp::socket& socket, ShutdownWatch& shutdown);

// Reads and drops whatever arrives until the client closes (or an error).
Task<void> discard_until_closed(boost::asio::ip::tcp::socket& socket);

}  // namespace qel::server
