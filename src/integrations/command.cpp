#include "integrations/command.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <algorithm>

#include "core/text.hpp"

namespace qel::integrations {
namespace {

bool is_nil(const core::Uuid& id) { return id.is_nil(); }

// In order: nil id, blank name, name over 100 bytes as received, a control
// character anywhere, scope count, audience, unknown scope.
bool create_passes(const commands::Create& c) {
    if (is_nil(c.id)) return false;
    if (core::trim_white_space(c.name).empty()) return false;
    if (c.name.size() > max_integration_name_bytes) return false;
    if (core::contains_control_char(c.name)) return false;
    if (c.scopes.empty() || c.scopes.size() > max_integration_scopes) return false;
    if (c.audience != integration_audience) return false;
    return !check_integration_scopes(c.scopes);
}

template <class Change>
bool change_passes(const Change& c) {
    return !is_nil(c.id) && c.expected_revision >= 1;
}

bool passes(const commands::Create& c) { return create_passes(c); }
template <class Change>
bool passes(const Change& c) {
    return change_passes(c);
}

// Members emplaced in byte order of their names.
void encode(const commands::Create& c, boost::json::object& out) {
    out.emplace("audience", c.audience);
    boost::json::value group = nullptr;
    if (c.group_id) group = core::uuid_json(*c.group_id);
    out.emplace("group_id", std::move(group));
    out.emplace("id", core::uuid_json(c.id));
    out.emplace("name", c.name);
    boost::json::array scopes;
    for (const auto& s : c.scopes) scopes.emplace_back(boost::json::string(s));
    out.emplace("scopes", std::move(scopes));
}

void encode(const commands::Subscribe& c, boost::json::object& out) {
    out.emplace("endpoint_id", core::uuid_json(c.endpoint_id));
    out.emplace("expected_revision", c.expected_revision);
    out.emplace("id", core::uuid_json(c.id));
    out.emplace("subscription_id", core::uuid_json(c.subscription_id));
}

void encode(const commands::Unsubscribe& c, boost::json::object& out) {
    out.emplace("expected_revision", c.expected_revision);
    out.emplace("id", core::uuid_json(c.id));
    out.emplace("subscription_id", core::uuid_json(c.subscription_id));
}

template <class Change>
void encode(const Change& c, boost::json::object& out) {
    out.emplace("expected_revision", c.expected_revision);
    out.emplace("id", core::uuid_json(c.id));
}

boost::json::object permission(std::string_view scope, std::string_view description) {
    boost::json::object p;
    p.emplace("description", description);
    p.emplace("scope", scope);
    return p;
}

}  // namespace

Expected<IntegrationCommand, core::json::DecodeError> decode_integration_command(std::string_view body) {
    return core::json::decode_json<IntegrationCommand>(body);
}

bool check_integration_scopes(const std::vector<std::string>& scopes) {
    return std::any_of(scopes.begin(), scopes.end(), [](const std::string& s) {
        return std::find(integration_scopes.begin(), integration_scopes.end(), s) == integration_scopes.end();
    });
}

bool commands::acceptable(const IntegrationCommand& command) {
    return std::visit([](const auto& c) { return passes(c); }, command);
}

boost::json::object encode_integration_command(const IntegrationCommand& command) {
    boost::json::object out;
    out.emplace("action", integration_action_names[command.index()]);
    std::visit([&out](const auto& c) { encode(c, out); }, command);
    return out;
}

boost::json::value integration_capabilities() {
    boost::json::array permissions;
    permissions.emplace_back(
        permission("assets:read", "Read device IDs, names, OS family and status in the selected company/group."));
    permissions.emplace_back(
        permission("findings:read", "Read finding IDs, signal, severity and time; excludes free-text evidence."));
    permissions.emplace_back(permission("tickets:read",
                                        "Read ticket IDs, numbers, device references, status and severity; excludes "
                                        "bodies, notes and attachments."));
    boost::json::object document;
    document.emplace("api_version", "1");
    document.emplace("credential_lifetime_seconds", 300);
    document.emplace("mcp_enabled", false);
    document.emplace("permissions", std::move(permissions));
    document.emplace("rotation",
                     "Old credentials stop immediately. Lost issuance responses require rotation; secrets cannot be "
                     "retrieved.");
    document.emplace("tickets_create_enabled", false);
    return document;
}

}  // namespace qel::integrations
