// HTTP/1.x requests as a connection serves them: whatever bytes a client sends
// (first input byte: the size of the reads that deliver the rest, and for one
// input in sixteen a real loopback connection through plain serving too), read by
// Beast's parser under the server's head limit, checked as the server checks
// request heads (the refusals for a head too long or malformed, the rules for
// Transfer-Encoding and Content-Length), converted to the server's request,
// routed, bodies read on demand (100-continue, chunked, limits), answered and
// kept alive or closed. The connection must end at the client's end of stream,
// and whatever it wrote must be HTTP/1.x responses.
//
// The first answer is held to what the HTTP/1.1 rules make of the first head
// (support/http1_head.hpp, a table of its own): a duplicate or missing Host,
// conflicting lengths, Transfer-Encoding beside Content-Length, codings other
// than a final chunked and a head past the limit are refused with their status
// and the connection closes right after; a head the client never finishes gets
// no answer; a head that passes reaches the route it names.
//
// On the plain path (support/connection.hpp) the client also leaves while its
// request is worked on, stalls with a head unfinished (which the head limit
// must cut), or waits idle long enough for its connection to park (at most
// once in ten thousand runs: it takes a second); the same answers are due.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "support/check.hpp"
#include "support/connection.hpp"
#include "support/http1_head.hpp"

namespace {

using namespace qel;

// Plain serving for one input in sixteen (first byte 15 modulo 16); the byte's
// top four bits choose the client: mostly one that sends everything, one in
// eight that leaves, one in sixteen that stalls, and for 0xFF one that parks
// (when no connection parked in the last ten thousand runs: it takes a second).
std::optional<fuzz::PlainClient> plain_client(std::uint8_t selector) {
    static std::size_t since_parked = 10'000;
    ++since_parked;
    if (selector % 16 != 15) return std::nullopt;
    const unsigned kind = selector >> 4;
    if (kind == 15 && since_parked >= 10'000) {
        since_parked = 0;
        return fuzz::PlainClient::parked;
    }
    if (kind == 14) return fuzz::PlainClient::held_open;
    if (kind == 12 || kind == 13) return fuzz::PlainClient::gone;
    return fuzz::PlainClient::whole;
}

// A refusal: one answer with an empty body that says the connection closes,
// and nothing after it.
void check_refusal(std::string_view written) {
    const auto end = written.find("\r\n\r\n");
    QEL_FUZZ_CHECK(end != std::string_view::npos && end + 4 == written.size());
    const std::string_view head = written.substr(0, end + 2);
    QEL_FUZZ_CHECK(head.find("\r\nConnection: close\r\n") != std::string_view::npos);
    QEL_FUZZ_CHECK(head.find("\r\nContent-Length: 0\r\n") != std::string_view::npos);
}

// What the connection wrote for `request`, held to the expectation for its
// first head. `plain`: a real connection, whose client ends its stream after
// sending; a request still reading its body then has no client to answer.
void check_first_answer(std::string_view request, std::string_view written, bool plain) {
    using Kind = fuzz::http1::Expected::Kind;
    QEL_FUZZ_CHECK(written.empty() || written.starts_with("HTTP/1.1 ") || written.starts_with("HTTP/1.0 "));
    const auto expected = fuzz::http1::expected_first(request);
    if (!expected) return;
    if (expected->kind == Kind::silence) {
        QEL_FUZZ_CHECK(written.empty());
        return;
    }
    const bool reads_body =
        expected->statuses.empty() || std::ranges::find(expected->statuses, 400u) != expected->statuses.end();
    // "100 Continue" only where the head asked for it, once, before the answer.
    std::size_t interim = 0;
    const std::string_view final_answer = fuzz::http1::past_interim(written, interim);
    QEL_FUZZ_CHECK(interim == 0 || (expected->may_continue && interim == 1 && written.starts_with("HTTP/1.1 100 ")));
    if (plain && expected->kind == Kind::served && reads_body && final_answer.empty()) return;
    const auto status = fuzz::http1::first_status(final_answer);
    QEL_FUZZ_CHECK(status);
    if (expected->kind == Kind::refusal) check_refusal(written);
    if (expected->statuses.empty()) {
        QEL_FUZZ_CHECK(*status != 414 && *status != 431 && *status != 501);
        return;
    }
    bool listed = false;
    for (unsigned s : expected->statuses) listed = listed || s == *status;
    if (!listed) std::fprintf(stderr, "first answer %u\n", *status);
    QEL_FUZZ_CHECK(listed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view request = fuzz::text_of(data + 1, size - 1);
    // The HTTP/2 preface leads to the other target.
    if (!fuzz::opens_http1(request)) return 0;
    const std::string written = fuzz::serve(request, fuzz::read_size_of(data[0]));
    check_first_answer(request, written, false);
    if (const auto client = plain_client(data[0])) {
        const std::string plain = fuzz::serve_plain(request, *client);
        if (*client != fuzz::PlainClient::gone) check_first_answer(request, plain, true);
    }
    return 0;
}
