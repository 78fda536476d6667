// Serving a bound listener with the router: plain (HTTP/1.1 or h2c by the first
// bytes) or TLS. Both return an error text only when serving itself fails.
#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/router.hpp"
#include "server/shutdown.hpp"

namespace qel::server {

// Serves until Ctrl-C (SIGINT), then drains as the mode requires. Returns
// nothing on a clean end, or the start-up error text ("server stopped unexpectedly").
Task<std::optional<std::string>> serve_plain(boost::asio::ip::tcp::acceptor listener,
                                             std::shared_ptr<const core::Router> router);

// The same, ended by `shutdown` instead of Ctrl-C (tests raise it themselves).
Task<std::optional<std::string>> serve_plain(boost::asio::ip::tcp::acceptor listener,
                                             std::shared_ptr<const core::Router> router,
                                             std::shared_ptr<ShutdownSignal> shutdown);

}  // namespace qel::server
