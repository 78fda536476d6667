// The one router of the process: the route table (src/app/routes.cpp) wrapped in
// the router-wide layers (no-store, admission with the 15 s deadline, body limit).
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/http.hpp"

namespace qel::core {

// A handler receives its own copy of the state and the request (path parameters
// already captured in `request.params`, body still unread).
using Handler = Task<Response> (*)(AppState state, Request& request);

struct Route {
    std::string_view pattern;  // e.g. "/api/v1/tickets/{id}/workflow"
    Handler get = nullptr;     // also serves HEAD
    Handler post = nullptr;
    std::size_t body_limit = default_body_limit;
};

class Router {
public:
    // `deadline` is the per-request time limit (15 s in the product; tests shorten
    // it). A duplicate method on a path or a malformed pattern throws
    // std::invalid_argument: the table is fixed, so that is a programming error.
    Router(AppState state, std::vector<Route> routes,
           std::chrono::milliseconds deadline = std::chrono::milliseconds{15'000});
    ~Router();
    // Never fails: every request yields a response (handler, extraction failure,
    // layer answer, 404 or 405). For HEAD it returns the GET handler's whole
    // response; the connection sends its status and headers, with the
    // content-length of that body, and leaves the body out.
    Task<Response> handle(Request& request) const;

    // The same without the deadline, for a connection that keeps it itself (one
    // timer for all its requests): when `deadline()` has passed since the call,
    // it cancels the call and answers `deadline_response()` instead.
    Task<Response> handle_within_callers_deadline(Request& request) const;
    std::chrono::milliseconds deadline() const;
    // The same for a connection that also takes the request's admission permit
    // itself, when the request's head arrives, and holds it until it has the
    // answer (a request whose body is still arriving needs one as much as a
    // handler does): no permit is taken here.
    Task<Response> handle_admitted(Request& request) const;
    // The body limit of the route the request reaches (the default when it
    // reaches none): a connection that holds a body back until the request
    // ends stops holding it there.
    std::size_t body_limit(const Request& request) const;
    // 504 {"error":"request_timeout"}, as `handle` answers it.
    static Response deadline_response();
    // 429 {"error":"admission_capacity"}, as `handle` answers it when no
    // admission permit is free.
    static Response refusal_response();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qel::core
