#include "console/pages.hpp"

#include <string>
#include <utility>
#include <vector>

#include "embedded/embedded.hpp"

namespace qel::console {
namespace {

core::Response fixed_document(std::string_view body, std::vector<core::Header> headers) {
    core::Response response;
    response.status = 200;
    response.headers = std::move(headers);
    response.body = std::string(body);
    return response;
}

}  // namespace

Task<core::Response> serve_console_page(core::AppState, core::Request&) {
    co_return fixed_document(embedded::console_page,
                             {{"content-type", "text/html; charset=utf-8"},
                              {"content-security-policy", std::string(console_page_csp)},
                              {"referrer-policy", "no-referrer"},
                              {"x-content-type-options", "nosniff"}});
}

Task<core::Response> serve_console_stylesheet(core::AppState, core::Request&) {
    co_return fixed_document(embedded::console_stylesheet,
                             {{"content-type", "text/css; charset=utf-8"}, {"x-content-type-options", "nosniff"}});
}

Task<core::Response> serve_console_module(core::AppState, core::Request&) {
    co_return fixed_document(embedded::console_module, {{"content-type", "text/javascript; charset=utf-8"},
                                                        {"x-content-type-options", "nosniff"}});
}

}  // namespace qel::console
