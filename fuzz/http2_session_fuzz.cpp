// An HTTP/2 connection after the client's preface: whatever bytes follow it
// (first input byte: the size of the reads that deliver them) fed to the
// session through our nghttp2 callbacks as the connection's read loop feeds
// them, streams started on the router (bodies read on demand under their
// limits, refused past the concurrent-stream limit, dropped or reset when the
// answer comes first), the writer flushing what nghttp2 queues. The connection
// must end at the client's end of stream with every stream's task finished,
// and its first bytes are the server's SETTINGS frame.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/check.hpp"
#include "support/connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qel;
    if (size == 0) return 0;
    std::string input(fuzz::http2_preface());
    input.append(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string written = fuzz::serve(input, fuzz::read_size_of(data[0]));
    // A frame header: 24-bit length, then type 4 (SETTINGS) on stream 0.
    QEL_FUZZ_CHECK(written.size() >= 9 && written[3] == 4);
    return 0;
}
