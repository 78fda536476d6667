// The business console: the knowledge workspace of company staff as a page, its
// style sheet and its script module, compiled into the binary and served to
// anyone without authentication. Everything the page shows comes from the
// business routes, called by the module with the person's company session.
#pragma once
#include <string_view>

#include "core/outcome.hpp"

namespace qel::business {

// The page's content-security-policy (frame-ancestors before base-uri).
inline constexpr std::string_view business_console_csp =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// GET /console/business
core::Document serve_business_console();
// GET /console/business.css
core::Document serve_business_console_styles();
// GET /console/business.mjs
core::Document serve_business_console_module();

}  // namespace qel::business
