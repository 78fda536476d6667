#include "core/layers.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel::core {
namespace {

// Created with the first request that reaches admission; lives for the process.
std::atomic<std::size_t>& permits() {
    static std::atomic<std::size_t> free{admission_permits};
    return free;
}

Response json_answer(std::uint16_t status, std::string_view body) {
    Response r;
    r.status = status;
    r.set_header("content-type", "application/json");
    r.body = body;
    return r;
}

}  // namespace

AdmissionPermit::AdmissionPermit(AdmissionPermit&& other) noexcept : held_(other.held_) { other.held_ = false; }

AdmissionPermit::~AdmissionPermit() {
    if (held_) permits().fetch_add(1, std::memory_order_acq_rel);
}

std::optional<AdmissionPermit> try_admit() {
    auto& free = permits();
    std::size_t seen = free.load(std::memory_order_acquire);
    while (seen > 0) {
        if (free.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel)) return AdmissionPermit{};
    }
    return std::nullopt;
}

std::size_t free_admission_permits() { return permits().load(std::memory_order_acquire); }

Response admission_refusal() {
    Response r = json_answer(429, R"({"error":"admission_capacity"})");
    r.set_header("retry-after", "1");
    return r;
}

Response deadline_answer() { return json_answer(504, R"({"error":"request_timeout"})"); }

void set_no_store(Response& response) {
    auto& headers = response.headers;
    const auto is_cache_control = [](const Header& h) { return h.name == "cache-control"; };
    const auto first = std::find_if(headers.begin(), headers.end(), is_cache_control);
    if (first == headers.end()) {
        headers.push_back({"cache-control", "no-store"});
        return;
    }
    // A header the route already placed keeps its place: some answers list
    // their headers in a fixed order.
    first->value = "no-store";
    headers.erase(std::remove_if(first + 1, headers.end(), is_cache_control), headers.end());
}

Task<Response> within_deadline(Task<Response> inner, std::chrono::milliseconds deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    // The inner work is started first, so an answer that is ready when the
    // deadline falls due still wins.
    // (The timer's wait completes as a value: a wait cancelled because the answer
    // came first must not throw.)
    auto outcome = co_await (std::move(inner) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return deadline_answer();
}

}  // namespace qel::core
