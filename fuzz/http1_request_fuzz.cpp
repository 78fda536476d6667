// HTTP/1.x requests as a connection serves them: whatever bytes a client sends
// (first input byte: the size of the reads that deliver the rest), read by
// Beast's parser under the server's head limit, checked as the server checks
// request heads (the refusals for a head too long or malformed, the rules for
// Transfer-Encoding and Content-Length), converted to the server's request,
// routed, bodies read on demand (100-continue, chunked, limits), answered and
// kept alive or closed. The connection must end at the client's end of stream,
// and whatever it wrote must be HTTP/1.x responses.
#include <cstddef>
#include <cstdint>

#include "support/check.hpp"
#include "support/connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qel;
    if (size == 0) return 0;
    std::string_view request = fuzz::text_of(data + 1, size - 1);
    // The HTTP/2 preface leads to the other target.
    if (!fuzz::opens_http1(request)) return 0;
    const std::string written = fuzz::serve(request, fuzz::read_size_of(data[0]));
    QEL_FUZZ_CHECK(written.empty() || written.starts_with("HTTP/1.1 ") || written.starts_with("HTTP/1.0 "));
    return 0;
}
