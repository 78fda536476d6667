// serve_tls in this process with a test router, so that tests can shorten its
// limits and see what reaches a handler.
#pragma once
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/serve.hpp"

namespace qel::test {

// GET /health; GET /peer answers "absent" (no PeerCertificate on the request),
// "none" (one without fingerprint) or the fingerprint's lowercase hex; GET
// /sleep waits an hour.
std::vector<core::Route> tls_test_routes();

class TlsServer {
public:
    explicit TlsServer(server::TlsLimits limits = {});
    ~TlsServer();

    unsigned short port() const { return port_; }
    std::string url(std::string_view path) const;
    void shut_down() { signal_->raise(); }
    // serve_tls's result once it has returned within `wait`; nothing while it serves.
    std::optional<std::optional<std::string>> result_within(std::chrono::milliseconds wait);

private:
    boost::asio::io_context ctx_;
    std::shared_ptr<server::ShutdownSignal> signal_ = std::make_shared<server::ShutdownSignal>();
    unsigned short port_ = 0;
    std::promise<std::optional<std::string>> result_;
    std::shared_future<std::optional<std::string>> ended_ = result_.get_future().share();
    std::vector<std::thread> threads_;
};

// Polls `condition` until true or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace qel::test
