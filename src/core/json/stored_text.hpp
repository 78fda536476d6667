// PostgreSQL's text cannot hold U+0000 (nor can jsonb, which stores its strings
// as text). A request text holding it fails in the database (22021, or 22P05
// inside jsonb), and that failure would answer 503, telling the client to retry
// a request that can never succeed. The endpoint adapter asks here, once per
// decoded input and before any database work, and refuses it with 400.
//
// An input type whose texts do not all reach the database (a signed envelope
// whose members are only compared and hashed, say) declares beside it
//   bool stored_texts_hold_nul(const T&);
// found by argument-dependent lookup, and answers for the texts it stores.
#pragma once
#include <boost/describe/members.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json/content.hpp"
#include "core/json/decode.hpp"
#include "core/uuid.hpp"

namespace qel::core::json {

inline bool text_holds_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

// Any string or member name of the value, at any depth.
inline bool value_holds_nul(const boost::json::value& value) noexcept {
    switch (value.kind()) {
        case boost::json::kind::string: return text_holds_nul(value.get_string());
        case boost::json::kind::array:
            return std::any_of(value.get_array().begin(), value.get_array().end(),
                               [](const boost::json::value& element) { return value_holds_nul(element); });
        case boost::json::kind::object:
            return std::any_of(value.get_object().begin(), value.get_object().end(),
                               [](const boost::json::key_value_pair& member) {
                                   return text_holds_nul(member.key()) || value_holds_nul(member.value());
                               });
        default: return false;
    }
}

inline bool content_holds_nul(const Content& content) noexcept {
    switch (content.kind) {
        case Content::Kind::string: return text_holds_nul(content.s);
        case Content::Kind::seq:
            return std::any_of(content.seq.begin(), content.seq.end(),
                               [](const Content& element) { return content_holds_nul(element); });
        case Content::Kind::map:
            return std::any_of(content.map.begin(), content.map.end(), [](const auto& member) {
                return text_holds_nul(member.first) || content_holds_nul(member.second);
            });
        default: return false;
    }
}

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

template <class T>
inline constexpr bool unlisted_input = false;

}  // namespace detail

// Whether a decoded input (a record, its members at any depth, a generic
// value) holds U+0000 in a text, member names of generic values included.
template <class T>
bool texts_hold_nul(const T& input) {
    if constexpr (requires { stored_texts_hold_nul(input); }) {
        return stored_texts_hold_nul(input);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return text_holds_nul(input);
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, Uuid>) {
        return false;
    } else if constexpr (detail::is_optional<T>::value) {
        return input && texts_hold_nul(*input);
    } else if constexpr (detail::is_vector<T>::value) {
        return std::any_of(input.begin(), input.end(), [](const auto& element) { return texts_hold_nul(element); });
    } else if constexpr (detail::is_variant<T>::value) {
        return std::visit([](const auto& alternative) { return texts_hold_nul(alternative); }, input);
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        return value_holds_nul(input);
    } else if constexpr (std::is_same_v<T, Content>) {
        return content_holds_nul(input);
    } else if constexpr (detail::Record<T>) {
        bool found = false;
        boost::mp11::mp_for_each<typename detail::RecordInfo<T>::Members>([&](auto member) {
            if (!found) found = texts_hold_nul(input.*member.pointer);
        });
        return found;
    } else {
        // A type of its own: it says which of its texts reach the database.
        static_assert(detail::unlisted_input<T>, "declare stored_texts_hold_nul(const T&) beside the input type");
        return false;
    }
}

// The name of the first text member of a query record that holds U+0000. (A
// query's other members are numbers and UUIDs, which cannot decode from it.)
template <class T>
std::optional<std::string_view> query_member_holding_nul(const T& record) {
    std::optional<std::string_view> found;
    boost::mp11::mp_for_each<typename detail::RecordInfo<T>::Members>([&](auto member) {
        using M = std::remove_cvref_t<decltype(record.*member.pointer)>;
        if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>) {
            if (!found && texts_hold_nul(record.*member.pointer)) found = member.name;
        }
    });
    return found;
}

}  // namespace qel::core::json
