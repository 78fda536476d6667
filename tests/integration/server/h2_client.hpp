// Several requests as concurrent streams of ONE HTTP/2 connection (prior
// knowledge). libcurl 7.88 cannot reuse a prior-knowledge connection for
// parallel transfers, so this drives nghttp2's client session directly.
#pragma once
#include <string>
#include <vector>

#include "support/http_client.hpp"

namespace qel::test {

// Only method, url path (on 127.0.0.1:port), headers and body are used.
std::vector<HttpResponse> send_on_one_h2_connection(unsigned short port, const std::vector<HttpRequest>& requests);

}  // namespace qel::test
