#include "core/http.hpp"

#include <algorithm>

namespace qel::core {

std::string_view Request::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
    std::string_view t = target;
    auto q = t.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    return t.substr(q + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& h : headers)
        if (h.name == name) return std::string_view(h.value);
    return std::nullopt;
}

std::size_t Request::header_count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const Header& h) { return h.name == name; }));
}

void Response::set_header(std::string_view name, std::string_view value) {
    std::erase_if(headers, [&](const Header& h) { return h.name == name; });
    headers.push_back({std::string(name), std::string(value)});
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (h.name == name) return std::string_view(h.value);
    return std::nullopt;
}

}  // namespace qel::core
