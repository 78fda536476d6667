// One connection served from memory, for the HTTP fuzz targets: the client's
// bytes come from the input, handed out in reads of a chosen size until they
// run out (the client's end of stream), and what the server writes is kept.
// The connection runs the serving code TLS connections run
// (server::serve_connection): protocol detection, then HTTP/1.1 over Beast or
// HTTP/2 over nghttp2, in front of a router of routes that need no database.
// Everything runs on one io_context in the calling thread, to completion.
// (Compiled once, in connection.cpp, for both HTTP targets.)
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::fuzz {

// The read size a target's first input byte chooses: small reads (a quarter of
// the values) split heads, frames and chunks at every place; the rest read
// whatever is asked for.
inline std::size_t read_size_of(std::uint8_t selector) {
    return selector < 64 ? 1 + selector % 16 : std::string_view::npos;
}

// Serves one connection over `input` and gives back what the server wrote. A
// connection that does not end at the client's end of stream, a task that
// fails, or an admission permit not given back is a fault (the process aborts).
std::string serve(std::string_view input, std::size_t read_size);

// How the client of a plain connection behaves (see serve_plain).
enum class PlainClient {
    // Sends everything, waits until the server has nothing more to do, then
    // ends its stream and reads to the end. (A request still waiting for its
    // body then finds its client gone, and gets no answer.)
    whole,
    // Sends everything, waits until the server has nothing more to do, then
    // resets the connection without reading.
    gone,
    // Sends everything and keeps its stream open: a head left unfinished must
    // be cut at the server's head limit. (After three seconds it ends its
    // stream.)
    held_open,
    // Sends the first half, waits idle long enough for the server to park the
    // connection, then sends the rest and ends its stream.
    parked,
};

// Serves `input` on a real loopback TCP connection through plain serving
// (server::serve_plain: the accept loop, the hand-off, the head and request
// deadlines, the client watch and parking), everything on one io_context in
// the calling thread, and gives back what the client read. Plain serving runs
// for the whole process with a router whose deadline is one second; a
// connection that does not close once its client's stream has ended, or an
// admission permit not given back, is a fault.
std::string serve_plain(std::string_view input, PlainClient client);

// The client's HTTP/2 connection preface.
std::string_view http2_preface();
// Whether a connection opening with `input` is served as HTTP/1.x.
bool opens_http1(std::string_view input);

}  // namespace qel::fuzz
