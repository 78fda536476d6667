// What a route row and a domain function see of the endpoint adapter: the
// gates, the typed inputs and the adapter's declaration. The adapter itself
// (endpoint/adapter.hpp) is instantiated in each module's own .cpp with
// QEL_ENDPOINT, so the route table compiles from declarations alone.
//
// A domain function takes its context and its inputs, in this order:
//   Task<Outcome<T>> f(Context&, Path<"id">..., Query<Q>, IdempotencyKey, Peer, State, Headers, Body<B>)
// (FirstIdempotencyKey stands where IdempotencyKey does)
// and never sees core::Request or core::Response. The adapter extracts the
// inputs in that order, runs their pure checks (an `acceptable(const Q&)` found
// beside the record; false answers 400), then the row's gate, calls the
// function, commits, and renders the answer under the 1 MiB size guard.
#pragma once
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/http.hpp"
#include "core/outcome.hpp"
#include "core/task.hpp"
#include "core/uuid.hpp"

namespace qel::auth {
struct TenantContext;
struct CompanyContext;
struct AgentPrincipal;
}  // namespace qel::auth

namespace qel::endpoint {

using auth::AgentPrincipal;
using auth::CompanyContext;
using auth::TenantContext;

// A text usable as a template argument: endpoint<f, Operator{"assets:read"}>.
template <std::size_t N>
struct Text {
    char text[N]{};
    constexpr Text(const char (&s)[N]) { std::copy_n(s, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// ---- Gates ------------------------------------------------------------------------

// An operator token holding the scope: the function receives a TenantContext&.
template <std::size_t N>
struct Operator {
    Text<N> scope;
    constexpr Operator(const char (&s)[N]) : scope(s) {}
};

// A company session: the function receives a CompanyContext&.
struct Company {};

// No credential and no database: the function receives no context.
struct None {};

// An endpoint agent over mutual TLS: the connection's client certificate must
// be bound to the asset that the body names, `agent_asset(const B&)` found
// beside the body's record (so the body and its checks come before the gate).
// `confirming` admits a binding not confirmed yet. The function receives an
// AgentPrincipal&.
struct Agent {
    bool confirming = false;
};

// ---- Inputs -----------------------------------------------------------------------

// A path parameter holding a UUID; the name is the one in the route's pattern and
// in its refusal ("Cannot parse `id` with value …"). Parameters come in path order.
template <Text Name>
struct Path {
    core::Uuid value{};
    const core::Uuid& operator*() const { return value; }
};

// A path parameter taken as text, percent-decoded and valid UTF-8, not checked
// further: for a segment whose meaning the database decides.
template <Text Name>
struct PathText {
    std::string value;
    const std::string& operator*() const { return value; }
};

// The query string decoded as the record T.
template <class T>
struct Query {
    T value{};
    const T& operator*() const { return value; }
    const T* operator->() const { return &value; }
};

// The one idempotency-key header holding a UUID (else 400 `ErrorBody`).
struct IdempotencyKey {
    core::Uuid value{};
    const core::Uuid& operator*() const { return value; }
};

// The first idempotency-key header holding a UUID, later ones ignored (else 400
// `ErrorBody`): for a write whose clients may repeat the header.
struct FirstIdempotencyKey {
    core::Uuid value{};
    const core::Uuid& operator*() const { return value; }
};

// The TLS client certificate of the connection; none on a plain connection.
struct Peer {
    std::optional<core::PeerCertificate> value;
};

// The request's headers in arrival order (names lower-case): for a route that
// checks a credential of its own form itself. Never refuses.
struct Headers {
    std::vector<core::Header> value;
    const std::vector<core::Header>& operator*() const { return value; }
};

// The server's state (the pinned job verification key, say): for a function
// that needs what start-up loaded. Never refuses.
struct State {
    core::AppState value;
    const core::AppState& operator*() const { return value; }
    const core::AppState* operator->() const { return &value; }
};

// The JSON body decoded as the record T (the last input: reading it is the costly one).
template <class T>
struct Body {
    T value{};
    const T& operator*() const { return value; }
    const T* operator->() const { return &value; }
};

// ---- Answers ----------------------------------------------------------------------

// JSON text answered with 200 as it stands, outside the 1 MiB size guard: for
// answers whose producer (a database function) bounds them itself.
struct UnguardedJson {
    std::string text;
};

// A JSON value answered with 200 under the 1 MiB size guard, with response
// headers of its own (a paging cursor, say). A header value that a response
// cannot carry (a control byte other than TAB) is the server's fault: 500.
struct JsonWithHeaders {
    boost::json::value value;
    std::vector<core::Header> headers;
};

// ---- Order exceptions -------------------------------------------------------------

// The body is read and checked right after the path parameters, before every
// other input (a malformed body is refused before a missing idempotency key, say).
struct BodyFirst {};

// ---- Answer options -----------------------------------------------------------------

// A successful answer carries cache-control: no-store itself, whatever layers
// it passes through.
struct NoStore {};

// ---- Answers finished after the commit -----------------------------------------------

// A JSON answer completed only once the transaction has committed: what the
// function read (`value`) and the pure step that turns it into the answer
// (`finish`), run by the adapter after the commit, for an answer judged at the
// moment it is given (one that reads the clock, say). Rendered like a JSON value;
// a `finish` that may fail returns an outcome the adapter renders instead (a
// search over rows that turn out undecodable, say).
template <class T, class R = boost::json::value>
struct AfterCommit {
    T value;
    R (*finish)(const T&) = nullptr;
};

// ---- The adapter ------------------------------------------------------------------

// The handler of a row: `F` a domain function, `Gate` one of the gates above,
// then any order exceptions and answer options. Defined in endpoint/adapter.hpp; each module
// instantiates its own rows with QEL_ENDPOINT.
template <auto F, auto Gate, class... Exceptions>
Task<core::Response> endpoint(core::AppState state, core::Request& request);

}  // namespace qel::endpoint
