#include "auth/bearer.hpp"

#include <algorithm>

namespace qel::auth {
namespace {

constexpr std::string_view prefix = "Bearer ";
constexpr std::size_t min_token = 32;
constexpr std::size_t max_token = 4096;

bool header_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }
bool token_byte(unsigned char c) { return c >= 0x21 && c <= 0x7E; }

}  // namespace

std::optional<std::string_view> bearer_token(const core::Request& request) {
    if (request.header_count("authorization") != 1) return std::nullopt;
    std::string_view value = *request.header("authorization");
    if (!std::all_of(value.begin(), value.end(), [](char c) { return header_byte(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    if (!value.starts_with(prefix)) return std::nullopt;
    std::string_view token = value.substr(prefix.size());
    if (token.size() < min_token || token.size() > max_token) return std::nullopt;
    if (!std::all_of(token.begin(), token.end(), [](char c) { return token_byte(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    return token;
}

}  // namespace qel::auth
