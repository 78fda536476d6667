#include "learning/learning_page.hpp"

#include <string>

#include "embedded/embedded.hpp"

namespace qel::learning {

// Neither answer carries referrer-policy or x-content-type-options, and the
// module carries no content-security-policy.
Task<core::Response> serve_learning_page(core::AppState, core::Request&) {
    core::Response response;
    response.status = 200;
    response.headers = {{"content-type", "text/html; charset=utf-8"},
                        {"content-security-policy", std::string(learning_page_csp)}};
    response.body = std::string(embedded::learning_page);
    co_return response;
}

Task<core::Response> serve_learning_module(core::AppState, core::Request&) {
    core::Response response;
    response.status = 200;
    response.headers = {{"content-type", "text/javascript; charset=utf-8"}};
    response.body = std::string(embedded::learning_module);
    co_return response;
}

}  // namespace qel::learning
