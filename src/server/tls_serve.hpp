// The limits of TLS mode and how its accept loop reads an accept failure.
#pragma once
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>

namespace qel::server {

// The product's limits are the defaults; tests shorten them.
struct TlsLimits {
    // Connections served at once; one more is closed before any handshake byte.
    std::size_t slots = 128;
    // For the TLS handshake, counted from the start of the connection's task.
    std::chrono::milliseconds handshake{10'000};
    // For HTTP serving, counted from the end of the handshake; then the
    // connection is dropped, whatever it is doing.
    std::chrono::milliseconds serving{120'000};
    // After Ctrl-C, for open connections to end by themselves before they are aborted.
    std::chrono::milliseconds drain{20'000};
};

enum class AcceptFailure {
    connection,  // that one connection failed before it could be taken: accept again at once
    resource,    // out of descriptors or memory for now: accept again after a pause
    listener,    // the listening socket itself is unusable: serving ends
};

// A shortage of descriptors must not take the server down with it: only errors
// that say the listening socket is broken end serving.
AcceptFailure classify_accept_failure(const boost::system::error_code& ec);

}  // namespace qel::server
