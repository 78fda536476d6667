// HTTP/2 frames written by hand, and a blocking client that sends them exactly
// as given (valid or not, in one write or several) over h2c or TLS with ALPN
// "h2", and reads back the server's frames in the order they came.
#pragma once
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct nghttp2_hd_inflater;

namespace qel::test::h2 {

enum FrameType : std::uint8_t {
    data_frame = 0,
    headers_frame = 1,
    rst_stream_frame = 3,
    settings_frame = 4,
    ping_frame = 6,
    goaway_frame = 7,
    window_update_frame = 8,
};

inline constexpr std::uint8_t end_stream = 0x1;  // also ACK on SETTINGS and PING
inline constexpr std::uint8_t end_headers = 0x4;

enum ErrorCode : std::uint32_t {
    no_error = 0,
    protocol_error = 1,
    flow_control_error = 3,
    stream_closed = 5,
    cancel = 8,
};

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
// The connection preface followed by an empty SETTINGS frame.
std::string preface();
// One HEADERS frame (END_HEADERS set) whose block encodes `fields` as literals
// without indexing.
std::string headers(std::uint32_t stream, const Fields& fields, bool ends_stream);
std::string data(std::uint32_t stream, std::string_view bytes, bool ends_stream);
std::string rst_stream(std::uint32_t stream, std::uint32_t code);
std::string window_update(std::uint32_t stream, std::uint32_t increment);
// The request fields of `method` `path` (scheme https: the server takes either).
Fields request(std::string_view method, std::string_view path, Fields more = {});

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
    std::optional<int> status;  // the :status of a response HEADERS frame

    // The error code of RST_STREAM and GOAWAY.
    std::uint32_t error_code() const;
    bool answers(std::uint32_t id) const { return stream == id && (type == headers_frame || type == data_frame); }
};

std::string describe(const Frame& frame);

enum class Transport { h2c, tls };

std::string name(Transport transport);

// The directory of the test certificates (tests/support/tls_material.sh), made
// once per process.
const std::string& tls_material();

class Client {
public:
    // Connects; over TLS completes the handshake offering `alpn`.
    Client(Transport transport, unsigned short port, std::string_view alpn = "h2");
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The preface and SETTINGS, the server's SETTINGS awaited and acknowledged:
    // from here on the server's session is open.
    void open();
    // One write (one TLS record when it fits in one); false when the
    // connection is gone.
    bool write(std::string_view bytes);
    // The parts in one write to the socket, over TLS each in a record of its
    // own: the server reads them at once, a record at a time.
    bool write_together(const std::vector<std::string>& parts);
    // Frames until `done` holds for one, the connection ends, or `limit` passes.
    struct Read {
        std::vector<Frame> frames;
        bool done = false;
        bool closed = false;
    };
    Read read_until(const std::function<bool(const Frame&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(3));
    // Every byte the server sent until it closed the connection or `limit`
    // passed, unparsed.
    std::string read_raw(std::chrono::milliseconds limit);
    // The same, but returns as soon as what was read holds `until`.
    std::string read_raw(std::chrono::milliseconds limit, std::string_view until);
    // Hangs up at once.
    void close();

private:
    // Some bytes, or nothing when the connection ended (or `limit` passed: then timed_out).
    std::optional<std::string> read_some(std::chrono::milliseconds limit, bool& timed_out);

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string pending_;
    nghttp2_hd_inflater* inflater_ = nullptr;
};

}  // namespace qel::test::h2
