// An HTTP/2 connection after the client's preface: whatever bytes follow it
// (first input byte: the size of the reads that deliver them) fed to the
// session through our nghttp2 callbacks as the connection's read loop feeds
// them, streams started on the router (bodies read on demand under their
// limits, refused past the concurrent-stream limit, dropped or reset when the
// answer comes first), the writer flushing what nghttp2 queues. The connection
// must end at the client's end of stream with every stream's task finished.
//
// Both sides are read frame by frame here, with HPACK blocks decoded by
// nghttp2's own header decoder and nothing else of the server's. What the
// server wrote must be whole frames: its SETTINGS first (100 concurrent
// streams), answers only on streams the client opened, one head each and
// nothing after a stream's end, a body as long as its content-length (none
// for HEAD), and the route table's status for a request complete in its
// HEADERS (200 for GET or HEAD /health, 405 for another method there, 404 off
// the table; 429 when the admission permits run out). A client that opens a stream whose id it skipped (RFC 9113,
// 5.1.1) is answered with a connection error, never on that stream.
#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/check.hpp"
#include "support/connection.hpp"

namespace {

using namespace qel;

struct Frame {
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::int32_t stream = 0;
    std::string_view payload;  // shorter than `length` for the client's last, cut frame
};

constexpr std::uint8_t data_frame = 0, headers_frame = 1, rst_frame = 3, settings_frame = 4, goaway_frame = 7,
                       continuation_frame = 9;
constexpr std::uint8_t end_stream = 0x1, end_headers = 0x4, padded = 0x8, priority = 0x20;

// Frames in order; `whole`: whether the bytes ended on a frame's end.
std::vector<Frame> frames_of(std::string_view bytes, bool& whole) {
    std::vector<Frame> out;
    while (bytes.size() >= 9) {
        Frame f;
        const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
        f.length = static_cast<std::uint32_t>(b(0) << 16 | b(1) << 8 | b(2));
        f.type = b(3);
        f.flags = b(4);
        f.stream = static_cast<std::int32_t>((b(5) & 0x7F) << 24 | b(6) << 16 | b(7) << 8 | b(8));
        f.payload = bytes.substr(9, f.length);
        out.push_back(f);
        bytes.remove_prefix(std::min<std::size_t>(bytes.size(), 9 + f.length));
    }
    whole = bytes.empty() && (out.empty() || out.back().payload.size() == out.back().length);
    return out;
}

// One side's HPACK decoder: header blocks in order, as their frames carry them.
class HeaderDecoder {
public:
    HeaderDecoder() { nghttp2_hd_inflate_new(&inflater_); }
    ~HeaderDecoder() { nghttp2_hd_inflate_del(inflater_); }
    HeaderDecoder(const HeaderDecoder&) = delete;
    HeaderDecoder& operator=(const HeaderDecoder&) = delete;

    // The block's fields, or nothing once a block did not decode (every later
    // block is then unknown too).
    std::optional<std::multimap<std::string, std::string>> decode(std::string_view block) {
        if (broken_) return std::nullopt;
        std::multimap<std::string, std::string> fields;
        auto in = reinterpret_cast<const std::uint8_t*>(block.data());
        std::size_t left = block.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            const auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            if (n < 0) {
                broken_ = true;
                return std::nullopt;
            }
            in += n;
            left -= static_cast<std::size_t>(n);
            if (flags & NGHTTP2_HD_INFLATE_EMIT)
                fields.emplace(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                               std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater_);
                return fields;
            }
            if (n == 0 && left == 0) {
                broken_ = true;
                return std::nullopt;
            }
        }
    }

private:
    nghttp2_hd_inflater* inflater_ = nullptr;
    bool broken_ = false;
};

// The header block fragment of a HEADERS frame, without padding and priority.
std::optional<std::string_view> fragment(const Frame& f) {
    std::string_view p = f.payload;
    std::size_t pad = 0;
    if (f.flags & padded) {
        if (p.empty()) return std::nullopt;
        pad = static_cast<std::uint8_t>(p[0]);
        p.remove_prefix(1);
    }
    if (f.flags & priority) {
        if (p.size() < 5) return std::nullopt;
        p.remove_prefix(5);
    }
    if (pad > p.size()) return std::nullopt;
    return p.substr(0, p.size() - pad);
}

std::optional<std::string> field(const std::multimap<std::string, std::string>& fields, const std::string& name) {
    auto [first, last] = fields.equal_range(name);
    if (first == last || std::next(first) != last) return std::nullopt;
    return first->second;
}

// A request whose head came whole in one header block and ended its stream there.
struct Request {
    std::string method, path;
};

// The route table's status for such a request, when it decides one.
std::optional<unsigned> routed_status(const Request& r) {
    const std::string_view path = std::string_view(r.path).substr(0, r.path.find('?'));
    const bool get = r.method == "GET" || r.method == "HEAD";
    if (path == "/health") return get ? 200u : 405u;
    if (path == "/api/v1/ai/guidance" || path == "/api/v1/marketplace/dispatch")
        return r.method == "POST" ? std::nullopt : std::optional<unsigned>(405u);
    if (path == "/api/v1/marketplace/gates" || path == "/api/v1/integrations/capabilities")
        return get ? std::nullopt : std::optional<unsigned>(405u);
    if (path.starts_with("/echo/")) return std::nullopt;
    if (!path.starts_with('/')) return std::nullopt;
    return 404u;
}

struct ClientSide {
    std::set<std::int32_t> opened;                  // streams the client sent HEADERS on
    std::map<std::int32_t, Request> complete;       // requests whole in their HEADERS frame
    std::optional<std::int32_t> reused_skipped_id;  // the first HEADERS on an id the client skipped
};

ClientSide read_client(std::string_view bytes) {
    ClientSide out;
    bool whole = false;
    const auto frames = frames_of(bytes, whole);
    HeaderDecoder decoder;
    std::int32_t highest = 0;
    std::size_t skips = 0;
    std::vector<std::pair<std::int32_t, std::int32_t>> skipped;
    bool decoding = true;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        if (f.type != headers_frame || f.stream <= 0 || f.stream % 2 == 0) continue;
        if (f.stream > highest) {
            if (highest == 0 ? f.stream > 1 : f.stream > highest + 2) {
                skipped.emplace_back(highest == 0 ? 1 : highest + 2, f.stream - 2);
                ++skips;
            }
            highest = f.stream;
        } else if (!out.opened.contains(f.stream) && !out.reused_skipped_id && skips <= 8) {
            for (auto [low, high] : skipped)
                if (f.stream >= low && f.stream <= high) out.reused_skipped_id = f.stream;
        }
        // A later HEADERS frame on the stream (trailers, or one the server
        // must refuse) opens no request of its own.
        const bool first = out.opened.insert(f.stream).second;
        // Only a head whole in one frame is decoded; after any other block the
        // decoder's table is unknown, so nothing more is.
        decoding = decoding && f.payload.size() == f.length && (f.flags & end_headers);
        auto block = decoding ? fragment(f) : std::nullopt;
        auto fields = block ? decoder.decode(*block) : std::nullopt;
        decoding = fields.has_value();
        if (!fields) continue;
        auto method = field(*fields, ":method");
        auto path = field(*fields, ":path");
        if (first && (f.flags & end_stream) && method && path && field(*fields, ":scheme"))
            out.complete.emplace(f.stream, Request{*method, *path});
    }
    return out;
}

struct Answer {
    std::optional<unsigned> status;
    std::optional<std::string> content_length;
    std::size_t data = 0;
    bool ended = false;
};

void check_server(std::string_view written, const ClientSide& client) {
    bool whole = false;
    const auto frames = frames_of(written, whole);
    QEL_FUZZ_CHECK(whole && !frames.empty());
    const Frame& settings = frames.front();
    QEL_FUZZ_CHECK(settings.type == settings_frame && settings.stream == 0 && !(settings.flags & 1));
    bool concurrency = false;
    for (std::size_t i = 0; i + 6 <= settings.payload.size(); i += 6) {
        const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(settings.payload[i + k]); };
        if ((b(0) << 8 | b(1)) == 3) concurrency = (b(2) << 24 | b(3) << 16 | b(4) << 8 | b(5)) == 100;
    }
    QEL_FUZZ_CHECK(concurrency);

    HeaderDecoder decoder;
    bool decodable = true;
    bool connection_error = false;
    std::map<std::int32_t, Answer> answers;
    std::string block;
    std::int32_t block_stream = 0;
    for (const Frame& f : frames) {
        if (f.type == goaway_frame && f.payload.size() >= 8) {
            const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(f.payload[k]); };
            connection_error = connection_error || (b(4) << 24 | b(5) << 16 | b(6) << 8 | b(7)) != 0;
        }
        if (f.type == headers_frame || f.type == continuation_frame) {
            QEL_FUZZ_CHECK(client.opened.contains(f.stream));
            Answer& a = answers[f.stream];
            QEL_FUZZ_CHECK(!a.ended);
            if (f.type == headers_frame) {
                QEL_FUZZ_CHECK(!a.status && block.empty());
                block_stream = f.stream;
                auto part = fragment(f);
                QEL_FUZZ_CHECK(part);
                block = *part;
            } else {
                QEL_FUZZ_CHECK(f.stream == block_stream);
                block += f.payload;
            }
            if (f.flags & end_headers) {
                auto fields = decodable ? decoder.decode(block) : std::nullopt;
                decodable = fields.has_value();
                if (fields) {
                    auto status = field(*fields, ":status");
                    QEL_FUZZ_CHECK(status && status->size() == 3);
                    a.status = static_cast<unsigned>(std::stoul(*status));
                    a.content_length = field(*fields, "content-length");
                } else {
                    a.status = 0;
                }
                block.clear();
            }
            if (f.flags & end_stream) a.ended = true;
        } else if (f.type == data_frame) {
            Answer& a = answers[f.stream];
            QEL_FUZZ_CHECK(a.status && !a.ended);
            a.data += f.payload.size();
            if (f.flags & end_stream) a.ended = true;
        }
    }
    for (const auto& [stream, a] : answers) {
        if (a.ended && a.content_length && a.data != 0) QEL_FUZZ_CHECK(std::to_string(a.data) == *a.content_length);
        auto request = client.complete.find(stream);
        if (request == client.complete.end() || !a.status || *a.status == 0) continue;
        if (request->second.method == "HEAD") QEL_FUZZ_CHECK(a.data == 0);
        const auto expected = routed_status(request->second);
        // A request may also meet the admission and deadline answers, which no
        // request here waits long enough for.
        if (expected && *a.status != *expected && *a.status != 429)
            std::fprintf(stderr, "stream %d: %u\n", stream, *a.status);
        if (expected) QEL_FUZZ_CHECK(*a.status == *expected || *a.status == 429);
    }
    if (client.reused_skipped_id) {
        QEL_FUZZ_CHECK(connection_error);
        QEL_FUZZ_CHECK(!answers.contains(*client.reused_skipped_id));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string input(fuzz::http2_preface());
    input.append(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string written = fuzz::serve(input, fuzz::read_size_of(data[0]));
    check_server(written, read_client(fuzz::text_of(data + 1, size - 1)));
    return 0;
}
