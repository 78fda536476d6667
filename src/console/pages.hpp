// The shared operator console: its page, style sheet and script module, compiled
// into the binary and served to anyone without authentication.
#pragma once
#include <string_view>

#include "core/app_state.hpp"
#include "core/http.hpp"
#include "core/task.hpp"

namespace qel::console {

// The page's content-security-policy (frame-ancestors before base-uri).
inline constexpr std::string_view console_page_csp =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// GET /console
Task<core::Response> serve_console_page(core::AppState state, core::Request& request);
// GET /console/style.css
Task<core::Response> serve_console_stylesheet(core::AppState state, core::Request& request);
// GET /console/app.mjs
Task<core::Response> serve_console_module(core::AppState state, core::Request& request);

}  // namespace qel::console
