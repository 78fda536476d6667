#include "material.hpp"

#include "support/process.hpp"

#include <poll.h>
#include <stdio.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace qel::test {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

const Material& material() {
    static const Material made = [] {
        char templ[] = "/tmp/qel-tls-serving-XXXXXX";
        if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp");
        Material m{templ};
        std::string command =
            "cd '" + m.dir + "' && sh '" QEL_SOURCE_DIR "/tests/support/tls_material.sh' >make.log 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error(slurp(m.path("make.log")));
        // A copy that outlives every static: `made` is gone when this runs.
        static const std::string* to_remove = new std::string(m.dir);
        std::atexit([] { fs::remove_all(*to_remove); });
        return m;
    }();
    return made;
}

std::string der_sha256(const std::string& pem_path) {
    std::string out = shell_output("openssl x509 -in '" + pem_path + "' -outform DER | sha256sum");
    return out.substr(0, out.find(' '));
}

// client2 is sent with its intermediate CA.
std::string certificate_file(const std::string& client) {
    return material().path(client == "client2" ? "client2.chain" : client + ".pem");
}

TlsOptions tls_options(const std::string& client) {
    TlsOptions o;
    o.ca_file = material().path("ca.pem");
    if (!client.empty()) {
        o.client_cert_file = certificate_file(client);
        o.client_key_file = material().path(client + ".key");
    }
    return o;
}

std::string s_client(unsigned short port, const std::string& args) {
    return shell_output(
        "printf 'GET /health HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | timeout 10 "
        "openssl s_client -connect 127.0.0.1:" +
        std::to_string(port) + " -CAfile '" + material().path("ca.pem") + "' -ign_eof " + args);
}

TlsClient::TlsClient(unsigned short port, const std::string& client) : ctx_(asio::ssl::context::tls_client) {
    ctx_.load_verify_file(material().path("ca.pem"));
    ctx_.set_verify_mode(asio::ssl::verify_peer);
    if (!client.empty()) {
        ctx_.use_certificate_chain_file(certificate_file(client));
        ctx_.use_private_key_file(material().path(client + ".key"), asio::ssl::context::pem);
    }
    stream_.emplace(io_, ctx_);
    stream_->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_->handshake(asio::ssl::stream_base::client);
}

std::optional<std::string> TlsClient::get(const std::string& path) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(*stream_, asio::buffer(request), ec);
    if (ec) return std::nullopt;
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(*stream_, buffer, response, ec);
    if (ec) return std::nullopt;
    std::ostringstream text;
    text << response;
    return text.str();
}

bool TlsClient::closed_within(std::chrono::milliseconds limit) {
    pollfd p{stream_->next_layer().native_handle(), POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        // Read (and decrypt) whatever came: an end or an error means the server left.
        std::array<char, 4096> sink{};
        boost::system::error_code ec;
        stream_->read_some(asio::buffer(sink), ec);
        if (ec) return true;
    }
}

void TlsClient::close() {
    boost::system::error_code ec;
    stream_->next_layer().close(ec);
}

tcp::socket connect_tcp(asio::io_context& io, unsigned short port) {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return socket;
}

Closed wait_for_close(tcp::socket& socket, std::chrono::milliseconds limit) {
    Closed result;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + limit;
    pollfd p{socket.native_handle(), POLLIN, 0};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return result;
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        std::array<char, 4096> sink{};
        ssize_t n = ::recv(socket.native_handle(), sink.data(), sink.size(), 0);
        if (n > 0) {
            result.any_byte = true;
            continue;
        }
        result.closed = true;
        result.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return result;
    }
}

}  // namespace qel::test
