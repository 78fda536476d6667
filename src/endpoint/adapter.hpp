// The endpoint adapter's definition: include it only in the .cpp that
// instantiates a module's rows (QEL_ENDPOINT), never in a header.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <tuple>
#include <type_traits>
#include <utility>

#include "auth/agent.hpp"
#include "auth/company.hpp"
#include "auth/operator.hpp"
#include "core/idempotency.hpp"
#include "core/json/extract.hpp"
#include "core/json/stored_text.hpp"
#include "core/result.hpp"
#include "endpoint/endpoint.hpp"
#include "endpoint/page.hpp"
#include "endpoint/render.hpp"

namespace qel::endpoint {
namespace detail {

// ---- The function's shape -------------------------------------------------------------

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<std::remove_cvref_t<A>...>;
};

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<boost::asio::awaitable<T>> : std::true_type {
    using Value = T;
};

template <class G>
struct IsOperator : std::false_type {};
template <std::size_t N>
struct IsOperator<Operator<N>> : std::true_type {};

// The context argument of a gate.
template <class G>
using ContextOf =
    std::conditional_t<IsOperator<G>::value, TenantContext,
                       std::conditional_t<std::is_same_v<G, Company>, CompanyContext,
                                          std::conditional_t<std::is_same_v<G, Agent>, AgentPrincipal, void>>>;

// The inputs the function takes after its context.
template <class Args, bool HasContext>
struct InputsOf;
template <class First, class... Rest>
struct InputsOf<std::tuple<First, Rest...>, true> {
    using type = std::tuple<Rest...>;
};
template <class... A>
struct InputsOf<std::tuple<A...>, false> {
    using type = std::tuple<A...>;
};

// The fixed order of the inputs.
template <class T>
struct Rank;
template <Text N>
struct Rank<Path<N>> : std::integral_constant<int, 0> {};
template <Text N>
struct Rank<PathText<N>> : std::integral_constant<int, 0> {};
template <class T>
struct Rank<Query<T>> : std::integral_constant<int, 1> {};
template <>
struct Rank<IdempotencyKey> : std::integral_constant<int, 2> {};
template <>
struct Rank<FirstIdempotencyKey> : std::integral_constant<int, 2> {};
template <>
struct Rank<Peer> : std::integral_constant<int, 3> {};
template <>
struct Rank<State> : std::integral_constant<int, 3> {};
template <>
struct Rank<Headers> : std::integral_constant<int, 3> {};
template <class T>
struct Rank<Body<T>> : std::integral_constant<int, 4> {};

template <class Tuple>
struct InFixedOrder;
template <class... I>
struct InFixedOrder<std::tuple<I...>> {
    static constexpr bool value = [] {
        int ranks[] = {Rank<I>::value..., 5};
        for (std::size_t i = 0; i + 1 < sizeof...(I); ++i)
            if (ranks[i] > ranks[i + 1]) return false;
        return true;
    }();
};

// ---- Extraction -----------------------------------------------------------------------

// Where an input's extraction ended: nothing (go on) or the answer.
using Refusal = std::optional<core::Response>;

template <Text N>
Refusal extract(core::Request& request, std::size_t& path_index, Path<N>& out) {
    const std::size_t index = path_index++;
    std::string decoded = index < request.params.size() ? core::json::percent_decode(request.params[index]) : "";
    if (!core::is_valid_utf8(decoded))
        return core::json::path_rejection("Invalid UTF-8 in `" + std::string(N.view()) + "`");
    auto id = core::json::path_uuid(N.view(), decoded);
    if (!id) return std::move(id.error());
    out.value = *id;
    return std::nullopt;
}

template <Text N>
Refusal extract(core::Request& request, std::size_t& path_index, PathText<N>& out) {
    const std::size_t index = path_index++;
    std::string decoded = index < request.params.size() ? core::json::percent_decode(request.params[index]) : "";
    if (!core::is_valid_utf8(decoded))
        return core::json::path_rejection("Invalid UTF-8 in `" + std::string(N.view()) + "`");
    // The segment goes to the database as text, which cannot hold U+0000.
    if (core::json::text_holds_nul(decoded))
        return core::json::path_rejection("U+0000 in `" + std::string(N.view()) + "`");
    out.value = std::move(decoded);
    return std::nullopt;
}

template <class T>
Refusal extract(core::Request& request, std::size_t&, Query<T>& out) {
    auto decoded = core::json::extract_query<T>(request);
    if (!decoded) return std::move(decoded.error());
    out.value = std::move(*decoded);
    return std::nullopt;
}

Refusal extract(core::Request& request, std::size_t&, IdempotencyKey& out);
Refusal extract(core::Request& request, std::size_t&, FirstIdempotencyKey& out);
Refusal extract(core::Request& request, std::size_t&, Peer& out);
Refusal extract(core::Request& request, std::size_t&, Headers& out);
// Filled by the adapter itself (it holds the state), never refused here.
inline Refusal extract(core::Request&, std::size_t&, State&) { return std::nullopt; }

// The inputs' pure checks: a record with an `acceptable` function beside it
// (found by argument-dependent lookup); false answers 400 `ErrorBody`.
template <class T>
Refusal check_record(const T& record) {
    if constexpr (requires {
                      { acceptable(record) } -> std::convertible_to<bool>;
                  }) {
        if (!acceptable(record)) return core::error_response(core::Status::bad_request);
    }
    return std::nullopt;
}
// After them, a text that passed and would go to the database is refused when
// it holds U+0000, which the database's text cannot hold: in a query with the
// query string's plain-text 400, in a body with the 400 `ErrorBody` of the
// record's own checks. (A text the pure checks refuse keeps their answer.)
template <class T>
Refusal check(const Query<T>& input) {
    if (Refusal refused = check_record(input.value)) return refused;
    if (auto member = core::json::query_member_holding_nul(input.value))
        return core::json::query_rejection("U+0000 in `" + std::string(*member) + "`");
    return std::nullopt;
}
template <class T>
Refusal check(const Body<T>& input) {
    if (Refusal refused = check_record(input.value)) return refused;
    if (core::json::texts_hold_nul(input.value)) return core::error_response(core::Status::bad_request);
    return std::nullopt;
}
template <Text N>
Refusal check(const Path<N>&) {
    return std::nullopt;
}
template <Text N>
Refusal check(const PathText<N>&) {
    return std::nullopt;
}
inline Refusal check(const IdempotencyKey&) { return std::nullopt; }
inline Refusal check(const FirstIdempotencyKey&) { return std::nullopt; }
inline Refusal check(const Peer&) { return std::nullopt; }
inline Refusal check(const State&) { return std::nullopt; }
inline Refusal check(const Headers&) { return std::nullopt; }

template <class T>
struct IsBody : std::false_type {};
template <class T>
struct IsBody<Body<T>> : std::true_type {};

template <class T>
struct IsPath : std::false_type {};
template <Text N>
struct IsPath<Path<N>> : std::true_type {};
template <Text N>
struct IsPath<PathText<N>> : std::true_type {};

// Whether an input is extracted in a pass over the path parameters (Paths) or
// over the other non-body inputs (Others).
template <bool Paths, bool Others, class T>
constexpr bool in_pass = !IsBody<T>::value && (IsPath<T>::value ? Paths : Others);

// Extracts the non-body inputs of one pass in their order, then runs their checks.
template <bool Paths, bool Others, class... I>
Refusal extract_plain(core::Request& request, std::tuple<I...>& inputs) {
    std::size_t path_index = 0;
    Refusal refusal;
    auto plain = [&](auto& input) {
        if constexpr (in_pass<Paths, Others, std::remove_cvref_t<decltype(input)>>)
            if (!refusal) refusal = extract(request, path_index, input);
    };
    auto plain_check = [&](auto& input) {
        if constexpr (in_pass<Paths, Others, std::remove_cvref_t<decltype(input)>>)
            if (!refusal) refusal = check(input);
    };
    std::apply(
        [&](auto&... input) {
            (plain(input), ...);
            (plain_check(input), ...);
        },
        inputs);
    return refusal;
}

// Extracts and checks the inputs in their order: the non-body inputs, their
// checks, then the body and its check; with BodyFirst the path parameters,
// then the body and its check, then the other inputs.
template <bool BodyFirst, class... I>
Task<Refusal> extract_all(core::Request& request, std::tuple<I...>& inputs) {
    {
        Refusal refusal = extract_plain<true, !BodyFirst>(request, inputs);
        if (refusal) co_return refusal;
    }
    if constexpr ((IsBody<I>::value || ...)) {
        auto& body = std::get<sizeof...(I) - 1>(inputs);
        using B = std::remove_cvref_t<decltype(body.value)>;
        auto reading = core::json::extract_json<B>(request);
        auto decoded = co_await std::move(reading);
        if (!decoded) co_return std::move(decoded.error());
        body.value = std::move(*decoded);
        Refusal refused = check(body);
        if (refused) co_return refused;
    }
    if constexpr (BodyFirst) {
        Refusal refusal = extract_plain<false, true>(request, inputs);
        co_return refusal;
    } else {
        co_return Refusal{};
    }
}

// ---- Gates ----------------------------------------------------------------------------

// The gate's context. The scope is passed as a view of the template parameter
// object (static storage): nothing the opening coroutine reads lives in a
// temporary of the caller's co_await expression.
// The agent gate reads its asset from the body, the last input.
template <auto Gate, class Inputs>
Task<core::Outcome<ContextOf<std::remove_cvref_t<decltype(Gate)>>>> open(core::AppState state, core::Request& request,
                                                                         Inputs& inputs) {
    using G = std::remove_cvref_t<decltype(Gate)>;
    if constexpr (IsOperator<G>::value) {
        constexpr std::string_view scope = Gate.scope.view();
        auto opening = auth::require_operator(state, request, scope);
        co_return co_await std::move(opening);
    } else if constexpr (std::is_same_v<G, Agent>) {
        const core::Uuid asset = agent_asset(std::get<std::tuple_size_v<Inputs> - 1>(inputs).value);
        auto opening = auth::require_agent(request.peer, state, asset, Gate.confirming);
        co_return co_await std::move(opening);
    } else {
        auto opening = auth::require_company_actor(state, request);
        co_return co_await std::move(opening);
    }
}

}  // namespace detail

template <auto F, auto Gate, class... Exceptions>
Task<core::Response> endpoint(core::AppState state, core::Request& request) {
    using Sig = detail::Signature<decltype(F)>;
    using G = std::remove_cvref_t<decltype(Gate)>;
    using Context = detail::ContextOf<G>;
    constexpr bool has_context = !std::is_void_v<Context>;
    using Inputs = typename detail::InputsOf<typename Sig::Args, has_context>::type;
    static_assert(detail::InFixedOrder<Inputs>::value,
                  "inputs come in the order Path, Query, IdempotencyKey (or FirstIdempotencyKey), Peer, State or "
                  "Headers, Body");
    constexpr bool body_first = (std::is_same_v<Exceptions, BodyFirst> || ...);

    // g++ 12 mishandles temporaries inside a co_await expression (it destroys
    // some twice or too early): every awaitable below is a named local, and
    // every input the function reads lives in this frame.
    Inputs inputs;
    std::apply(
        [&state](auto&... input) {
            auto fill = [&state](auto& one) {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(one)>, State>) one.value = state;
            };
            (void)fill;
            (fill(input), ...);
        },
        inputs);
    if constexpr (std::tuple_size_v < Inputs >> 0) {
        auto extraction = detail::extract_all<body_first>(request, inputs);
        detail::Refusal refusal = co_await std::move(extraction);
        if (refusal) co_return std::move(*refusal);
    }

    if constexpr (std::is_same_v<G, Agent>) {
        static_assert(std::tuple_size_v<Inputs> > 0 &&
                          detail::IsBody<std::tuple_element_t<std::tuple_size_v<Inputs> - 1, Inputs>>::value,
                      "the agent gate reads its asset from the body");
    }
    if constexpr (has_context) {
        auto opening = detail::open<Gate>(state, request, inputs);
        core::Outcome<Context> context = co_await std::move(opening);
        if (!context) co_return core::error_response(context.status());
        auto call = [&context](auto&... input) { return F(*context, std::move(input)...); };
        auto running = std::apply(call, inputs);
        auto result = co_await std::move(running);
        auto rendering = render_committed(*context, std::move(result));
        core::Response response = co_await std::move(rendering);
        co_return with_options<Exceptions...>(std::move(response));
    } else if constexpr (detail::IsTask<typename Sig::Result>::value) {
        auto call = [](auto&... input) { return F(std::move(input)...); };
        auto running = std::apply(call, inputs);
        auto result = co_await std::move(running);
        co_return with_options<Exceptions...>(render(std::move(result)));
    } else {
        auto call = [](auto&... input) { return F(std::move(input)...); };
        co_return with_options<Exceptions...>(render(std::apply(call, inputs)));
    }
}

}  // namespace qel::endpoint

// Instantiates the adapter of one route row in the module that defines the
// function, inside namespace qel::endpoint:
//   namespace qel::endpoint { QEL_ENDPOINT(assets::get_asset, Operator{"assets:read"}); }
// The row in src/app/routes.cpp names the same function, gate and exceptions
// (a row without its instantiation fails to link).
#define QEL_ENDPOINT(function, ...) \
    template Task<core::Response> endpoint<function, __VA_ARGS__>(core::AppState, core::Request&)
