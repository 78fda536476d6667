// The TLS byte stream of TLS mode and what HTTP serving needs from it beyond
// reading and writing. Include this (not connection.hpp alone) wherever the
// serving templates are instantiated for TLS, so that these overloads are
// visible to their unqualified calls.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/task.hpp"
#include "server/shutdown.hpp"
#include "server/stream_ops.hpp"

namespace qel::server {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Whether more of the client's bytes are there (a read takes one record at a
// time): decrypted or still encrypted in the TLS layer, or unread on the socket.
bool readable_now(TlsStream& stream);

// Completes when the client has closed its side of the connection while a
// request is being worked on. Decrypted bytes may sit in the TLS layer while the
// socket is empty, so this looks at the socket only: a hang-up (also one that
// follows a close_notify alert) counts, further records from the client do not.
Task<void> peer_gone(TlsStream& stream);

// Ends the connection after its last response: sends close_notify, stops
// sending, then discards what the client still sends until it closes (so a
// client whose request body was left unread still gets to read the answer), or
// shutdown is raised.
Task<void> close_gracefully(TlsStream& stream, ShutdownWatch& shutdown);

}  // namespace qel::server

#include "server/connection.hpp"
