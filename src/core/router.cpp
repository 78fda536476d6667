#include "core/router.hpp"

#include <map>
#include <stdexcept>

#include "core/layers.hpp"

namespace qel::core {
namespace {

// One level of the route tree. Literal children are tried before the parameter
// child, and the parameter child only when the literal branch fails further on.
struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    const Route* route = nullptr;
};

struct Split {
    std::string_view segment;
    std::string_view rest;  // empty, or beginning with '/'
    bool last;
};

// `path` begins with '/'.
Split split_first(std::string_view path) {
    path.remove_prefix(1);
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return {path, {}, true};
    return {path.substr(0, slash), path.substr(slash), false};
}

bool is_param(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

void insert(Node& root, const Route& route) {
    if (route.pattern.empty() || route.pattern.front() != '/' || (!route.get && !route.post))
        throw std::invalid_argument("malformed route: " + std::string(route.pattern));
    Node* node = &root;
    for (std::string_view rest = route.pattern; !rest.empty();) {
        auto [segment, after, last] = split_first(rest);
        auto& child = is_param(segment) ? node->param : node->literals[std::string(segment)];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
        rest = after;
    }
    if (node->route) throw std::invalid_argument("duplicate route: " + std::string(route.pattern));
    node->route = &route;
}

const Route* match(const Node& node, std::string_view rest, std::vector<std::string_view>& params) {
    if (rest.empty()) return node.route;
    auto [segment, after, last] = split_first(rest);
    if (auto it = node.literals.find(segment); it != node.literals.end())
        if (const Route* found = match(*it->second, after, params)) return found;
    // A parameter takes any segment, even an empty one inside the path, but a
    // path ending in '/' never reaches a parameter.
    if (node.param && !(last && segment.empty())) {
        params.push_back(segment);
        if (const Route* found = match(*node.param, after, params)) return found;
        params.pop_back();
    }
    return nullptr;
}

Response empty_answer(std::uint16_t status) {
    Response r;
    r.status = status;
    return r;
}

Response method_not_allowed(const Route& route) {
    Response r = empty_answer(405);
    r.set_header("allow", route.get && route.post ? "GET,HEAD,POST" : route.get ? "GET,HEAD" : "POST");
    return r;
}

Handler handler_for(const Route& route, std::string_view method) {
    if (method == "GET" || method == "HEAD") return route.get;
    if (method == "POST") return route.post;
    return nullptr;
}

}  // namespace

struct Router::Impl {
    AppState state;
    std::vector<Route> routes;
    std::chrono::milliseconds deadline;
    Node root;

    Task<Response> dispatch(Request& request) const;
    Task<Response> admitted(Request& request) const;
};

Router::Router(AppState state, std::vector<Route> routes, std::chrono::milliseconds deadline)
    : impl_(std::make_unique<Impl>(Impl{std::move(state), std::move(routes), deadline, {}})) {
    for (const Route& route : impl_->routes) insert(impl_->root, route);
}

Router::~Router() = default;

Task<Response> Router::Impl::dispatch(Request& request) const {
    std::string_view path = request.path();
    std::vector<std::string_view> params;
    const Route* route = path.starts_with('/') ? match(root, path, params) : nullptr;
    if (!route) co_return empty_answer(404);
    Handler handler = handler_for(*route, request.method);
    if (!handler) co_return method_not_allowed(*route);
    request.params = std::move(params);
    request.body_limit = route->body_limit;
    co_return co_await handler(state, request);
}

Task<Response> Router::Impl::admitted(Request& request) const {
    auto permit = try_admit();
    if (!permit) co_return admission_refusal();
    co_return co_await dispatch(request);
    // The permit is given back here, once the answer exists and before it is
    // written (or when a deadline abandons the request).
}

Task<Response> Router::handle(Request& request) const {
    Response response = co_await within_deadline(impl_->admitted(request), impl_->deadline);
    set_no_store(response);
    co_return response;
}

Task<Response> Router::handle_within_callers_deadline(Request& request) const {
    Response response = co_await impl_->admitted(request);
    set_no_store(response);
    co_return response;
}

Task<Response> Router::handle_admitted(Request& request) const {
    Response response = co_await impl_->dispatch(request);
    set_no_store(response);
    co_return response;
}

std::chrono::milliseconds Router::deadline() const { return impl_->deadline; }

std::size_t Router::body_limit(const Request& request) const {
    const std::string_view path = request.path();
    std::vector<std::string_view> params;
    const Route* route = path.starts_with('/') ? match(impl_->root, path, params) : nullptr;
    return route ? route->body_limit : default_body_limit;
}

Response Router::deadline_response() {
    Response response = deadline_answer();
    set_no_store(response);
    return response;
}

Response Router::refusal_response() {
    Response response = admission_refusal();
    set_no_store(response);
    return response;
}

}  // namespace qel::core
