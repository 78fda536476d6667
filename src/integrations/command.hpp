// The integration administration command: create an integration with its read
// scopes, subscribe or unsubscribe an approved recipient, rotate or revoke the
// integration's credential. Decoding holds the shape, the checks here every
// bound the server owns, before any authentication or database work; what an
// action means (rights, revisions, credentials) is the database function's.
#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/expected.hpp"
#include "core/json/decode.hpp"
#include "core/json/error.hpp"
#include "core/uuid.hpp"

namespace qel::integrations {

// The variants stand in their own namespace so that the endpoint adapter finds
// `acceptable` beside them (argument-dependent lookup on the variant).
namespace commands {

struct Create {
    core::Uuid id{};
    std::string name;
    std::optional<core::Uuid> group_id;  // absent and null both mean none
    std::vector<std::string> scopes;     // order and repeats kept
    std::string audience;
    bool operator==(const Create&) const = default;
};
QEL_JSON_RECORD(Create, "Create", id, name, group_id, scopes, audience)

struct Subscribe {
    core::Uuid id{};
    std::int64_t expected_revision = 0;
    core::Uuid subscription_id{};
    core::Uuid endpoint_id{};
    bool operator==(const Subscribe&) const = default;
};
QEL_JSON_RECORD(Subscribe, "Subscribe", id, expected_revision, subscription_id, endpoint_id)

struct Unsubscribe {
    core::Uuid id{};
    std::int64_t expected_revision = 0;
    core::Uuid subscription_id{};
    bool operator==(const Unsubscribe&) const = default;
};
QEL_JSON_RECORD(Unsubscribe, "Unsubscribe", id, expected_revision, subscription_id)

struct Rotate {
    core::Uuid id{};
    std::int64_t expected_revision = 0;
    bool operator==(const Rotate&) const = default;
};
QEL_JSON_RECORD(Rotate, "Rotate", id, expected_revision)

struct Revoke {
    core::Uuid id{};
    std::int64_t expected_revision = 0;
    bool operator==(const Revoke&) const = default;
};
QEL_JSON_RECORD(Revoke, "Revoke", id, expected_revision)

}  // namespace commands

using IntegrationCommand =
    std::variant<commands::Create, commands::Subscribe, commands::Unsubscribe, commands::Rotate, commands::Revoke>;

inline constexpr std::array<std::string_view, 5> integration_action_names{"create", "subscribe", "unsubscribe",
                                                                          "rotate", "revoke"};

// The only scopes an integration may hold, compared as exact bytes.
inline constexpr std::array<std::string_view, 3> integration_scopes{"assets:read", "findings:read", "tickets:read"};

// The one audience an integration credential is issued for.
inline constexpr std::string_view integration_audience = "qel-integrations-v1";

inline constexpr std::size_t max_integration_name_bytes = 100;
inline constexpr std::size_t max_integration_scopes = 3;

// The request body as a command: the object tagged by "action" (anywhere among
// its members) or the array form. The error is what the HTTP layer answers
// with its plain-text 400 or 422.
Expected<IntegrationCommand, core::json::DecodeError> decode_integration_command(std::string_view body);

// True when any entry is not one of the three scopes (exact bytes); an empty
// list holds none.
bool check_integration_scopes(const std::vector<std::string>& scopes);

namespace commands {
// Every bound of the command in order, the first failure refusing it with 400.
bool acceptable(const IntegrationCommand& command);
}  // namespace commands
using commands::acceptable;

// The command as the database function receives it: "action" and every member
// of the variant (UUIDs lower-case hyphenated, "group_id" null when absent,
// texts and scopes as received), members in byte order of their names.
boost::json::object encode_integration_command(const IntegrationCommand& command);

// The fixed, public capabilities document, built afresh on every call.
boost::json::value integration_capabilities();

}  // namespace qel::integrations

template <>
struct qel::core::json::TaggedUnion<qel::integrations::IntegrationCommand> {
    static constexpr std::string_view name = "IntegrationCommand";
    static constexpr std::string_view tag = "action";
    static constexpr std::array<std::string_view, 5> variants = qel::integrations::integration_action_names;
};
