#include "h2_frames.hpp"

#include "support/process.hpp"

#include <poll.h>
#include <stdio.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace qel::test::h2 {
namespace {

using Clock = std::chrono::steady_clock;

void put24(std::string& out, std::uint32_t v) {
    out += static_cast<char>((v >> 16) & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
    out += static_cast<char>((v >> 24) & 0xff);
    put24(out, v & 0xffffff);
}

std::uint32_t get32(std::string_view in) {
    return (std::uint32_t(std::uint8_t(in[0])) << 24) | (std::uint32_t(std::uint8_t(in[1])) << 16) |
           (std::uint32_t(std::uint8_t(in[2])) << 8) | std::uint32_t(std::uint8_t(in[3]));
}

// RFC 7541 (5.1): an integer with a 7-bit prefix, the first byte's high bit 0
// (a string without Huffman coding).
void put_length(std::string& out, std::size_t v) {
    if (v < 127) {
        out += static_cast<char>(v);
        return;
    }
    out += static_cast<char>(127);
    for (v -= 127; v >= 128; v /= 128) out += static_cast<char>(0x80 | (v % 128));
    out += static_cast<char>(v);
}

}  // namespace

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    put24(out, static_cast<std::uint32_t>(payload.size()));
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    put32(out, stream & 0x7fffffff);
    out += payload;
    return out;
}

std::string preface() { return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(settings_frame, 0, 0, {}); }

std::string headers(std::uint32_t stream, const Fields& fields, bool ends_stream) {
    std::string block;
    for (const auto& [name, value] : fields) {
        block += '\0';  // literal without indexing, new name
        put_length(block, name.size());
        block += name;
        put_length(block, value.size());
        block += value;
    }
    return frame(headers_frame, end_headers | (ends_stream ? end_stream : 0), stream, block);
}

std::string data(std::uint32_t stream, std::string_view bytes, bool ends_stream) {
    return frame(data_frame, ends_stream ? end_stream : 0, stream, bytes);
}

std::string rst_stream(std::uint32_t stream, std::uint32_t code) {
    std::string payload;
    put32(payload, code);
    return frame(rst_stream_frame, 0, stream, payload);
}

std::string window_update(std::uint32_t stream, std::uint32_t increment) {
    std::string payload;
    put32(payload, increment);
    return frame(window_update_frame, 0, stream, payload);
}

Fields request(std::string_view method, std::string_view path, Fields more) {
    Fields fields = {{":method", std::string(method)},
                     {":scheme", "https"},
                     {":authority", "localhost"},
                     {":path", std::string(path)}};
    for (auto& field : more) fields.push_back(std::move(field));
    return fields;
}

std::uint32_t Frame::error_code() const {
    if (type == rst_stream_frame && payload.size() >= 4) return get32(payload);
    if (type == goaway_frame && payload.size() >= 8) return get32(std::string_view(payload).substr(4));
    return 0xffffffff;
}

std::string describe(const Frame& f) {
    static constexpr const char* names[] = {"DATA", "HEADERS", "PRIORITY", "RST_STREAM",    "SETTINGS",
                                            "PUSH", "PING",    "GOAWAY",   "WINDOW_UPDATE", "CONTINUATION"};
    std::string out = f.type < std::size(names) ? names[f.type] : "type " + std::to_string(f.type);
    out += " stream " + std::to_string(f.stream) + " flags " + std::to_string(f.flags);
    if (f.type == rst_stream_frame || f.type == goaway_frame) out += " code " + std::to_string(f.error_code());
    if (f.status) out += " :status " + std::to_string(*f.status);
    return out;
}

std::string name(Transport transport) { return transport == Transport::h2c ? "h2c" : "TLS"; }

const std::string& tls_material() {
    static const std::string dir = [] {
        char templ[] = "/tmp/qel-h2-frames-XXXXXX";
        if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp");
        std::string made(templ);
        const std::string log = shell_output("cd '" + made +
                                             "' && sh '" QEL_SOURCE_DIR
                                             "/tests/support/tls_material.sh' >make.log 2>&1 || "
                                             "cat make.log");
        if (!log.empty()) throw std::runtime_error("test certificates: " + log);
        static const std::string* to_remove = new std::string(made);
        std::atexit([] { std::filesystem::remove_all(*to_remove); });
        return made;
    }();
    return dir;
}

Client::Client(Transport transport, unsigned short port, std::string_view alpn) {
    // A TLS write to a connection the server closed must fail, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    // Each write leaves at once, so writes a few milliseconds apart arrive apart.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (transport == Transport::h2c) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    std::string protocols(1, static_cast<char>(alpn.size()));
    protocols += alpn;
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(protocols.data()),
                            static_cast<unsigned>(protocols.size()));
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
}

Client::~Client() {
    if (inflater_) nghttp2_hd_inflate_del(inflater_);
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

void Client::open() {
    write(preface());
    auto read = read_until([](const Frame& f) { return f.type == settings_frame && !(f.flags & end_stream); });
    if (!read.done) throw std::runtime_error("no SETTINGS from the server");
    write(frame(settings_frame, end_stream, 0, {}));
}

bool Client::write(std::string_view bytes) {
    if (ssl_) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool Client::write_together(const std::vector<std::string>& parts) {
    std::string all;
    if (!ssl_) {
        for (const auto& part : parts) all += part;
        return write(all);
    }
    // The records are written into memory, then sent in one go.
    BIO* socket = SSL_get_rbio(ssl_);
    BIO* memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl_, memory);
    bool written = true;
    for (const auto& part : parts)
        written =
            written && SSL_write(ssl_, part.data(), static_cast<int>(part.size())) == static_cast<int>(part.size());
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory, &data);
    all.assign(data, static_cast<std::size_t>(length));
    BIO_up_ref(socket);
    SSL_set0_wbio(ssl_, socket);
    std::string_view bytes = all;
    while (written && !bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return written;
}

std::optional<std::string> Client::read_some(std::chrono::milliseconds limit, bool& timed_out) {
    timed_out = false;
    if (!ssl_ || SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long>(limit.count(), 0))) <= 0) {
            timed_out = true;
            return std::nullopt;
        }
    }
    std::array<char, 16384> chunk{};
    const long n = ssl_ ? SSL_read(ssl_, chunk.data(), static_cast<int>(chunk.size()))
                        : ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n <= 0) return std::nullopt;
    return std::string(chunk.data(), static_cast<std::size_t>(n));
}

Client::Read Client::read_until(const std::function<bool(const Frame&)>& done, std::chrono::milliseconds limit) {
    Read result;
    const auto until = Clock::now() + limit;
    for (;;) {
        while (pending_.size() >= 9) {
            const std::size_t length = (std::size_t(std::uint8_t(pending_[0])) << 16) |
                                       (std::size_t(std::uint8_t(pending_[1])) << 8) | std::uint8_t(pending_[2]);
            if (pending_.size() < 9 + length) break;
            Frame f;
            f.type = static_cast<std::uint8_t>(pending_[3]);
            f.flags = static_cast<std::uint8_t>(pending_[4]);
            f.stream = get32(std::string_view(pending_).substr(5)) & 0x7fffffff;
            f.payload = pending_.substr(9, length);
            pending_.erase(0, 9 + length);
            if (f.type == headers_frame) {
                // Every block goes through the one decoder, which keeps the
                // server's dynamic table.
                if (!inflater_) nghttp2_hd_inflate_new(&inflater_);
                std::string_view block = f.payload;
                if (f.flags & 0x8) block = block.substr(1, block.size() - 1 - std::uint8_t(f.payload[0]));
                if (f.flags & 0x20) block.remove_prefix(5);
                auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
                std::size_t left = block.size();
                for (;;) {
                    nghttp2_nv nv;
                    int flags = 0;
                    auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
                    if (n < 0) break;
                    in += n;
                    left -= static_cast<std::size_t>(n);
                    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                        std::string_view field(reinterpret_cast<const char*>(nv.name), nv.namelen);
                        if (field == ":status")
                            f.status =
                                std::atoi(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen).c_str());
                    }
                    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                        nghttp2_hd_inflate_end_headers(inflater_);
                        break;
                    }
                    if (n == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) break;
                }
            }
            result.frames.push_back(std::move(f));
            if (done(result.frames.back())) {
                result.done = true;
                return result;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return result;
        bool timed_out = false;
        auto bytes = read_some(left, timed_out);
        if (timed_out) return result;
        if (!bytes) {
            result.closed = true;
            return result;
        }
        pending_ += *bytes;
    }
}

std::string Client::read_raw(std::chrono::milliseconds limit) { return read_raw(limit, {}); }

std::string Client::read_raw(std::chrono::milliseconds limit, std::string_view stop) {
    std::string all = std::exchange(pending_, {});
    const auto until = Clock::now() + limit;
    for (;;) {
        if (!stop.empty() && all.find(stop) != std::string::npos) return all;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return all;
        bool timed_out = false;
        auto bytes = read_some(left, timed_out);
        if (!bytes) return all;
        all += *bytes;
    }
}

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace qel::test::h2
