#include "business/console.hpp"

#include "embedded/embedded.hpp"
#include "endpoint/adapter.hpp"

namespace qel::business {
namespace {

constexpr core::DocumentHeader page_headers[] = {{"content-security-policy", business_console_csp},
                                                 {"referrer-policy", "no-referrer"},
                                                 {"x-content-type-options", "nosniff"}};
constexpr core::DocumentHeader nosniff[] = {{"x-content-type-options", "nosniff"}};

}  // namespace

core::Document serve_business_console() {
    return {"text/html; charset=utf-8", embedded::business_console_page, page_headers};
}

core::Document serve_business_console_styles() {
    return {"text/css; charset=utf-8", embedded::business_console_stylesheet, nosniff};
}

core::Document serve_business_console_module() {
    return {"text/javascript; charset=utf-8", embedded::business_console_module, nosniff};
}

}  // namespace qel::business

namespace qel::endpoint {
QEL_ENDPOINT(business::serve_business_console, None{});
QEL_ENDPOINT(business::serve_business_console_styles, None{});
QEL_ENDPOINT(business::serve_business_console_module, None{});
}  // namespace qel::endpoint
