// The one route that changes who may act for a company: invitations,
// offboarding, delegation to a provider, assignment of provider staff to a
// customer, and directory entries. The server checks the body's shape only;
// roles, kinds, names, hierarchy and every rule on who may do what belong to
// the private company functions.
#pragma once
#include <boost/json/object.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/decode.hpp"
#include "core/outcome.hpp"
#include "core/task.hpp"
#include "core/uuid.hpp"
#include "endpoint/endpoint.hpp"
#include "pg/param.hpp"

namespace qel::company {

// Creates or replaces one directory entry (branch, site or team).
struct DirectoryPut {
    core::Uuid record_id{};
    std::string kind;
    std::string name;
    std::optional<core::Uuid> parent_id;
};
QEL_JSON_RECORD(DirectoryPut, "DirectoryPut", record_id, kind, name, parent_id)

struct Invite {
    core::Uuid principal_id{};
    std::string role;
};
QEL_JSON_RECORD(Invite, "Invite", principal_id, role)

struct Offboard {
    core::Uuid principal_id{};
};
QEL_JSON_RECORD(Offboard, "Offboard", principal_id)

// The path company is the customer; it names the provider.
struct Delegate {
    core::Uuid provider_tenant_id{};
    bool enabled = false;
};
QEL_JSON_RECORD(Delegate, "Delegate", provider_tenant_id, enabled)

// The path company is the provider; it names the customer and its member.
struct AssignCustomer {
    core::Uuid customer_tenant_id{};
    core::Uuid principal_id{};
    bool enabled = false;
};
QEL_JSON_RECORD(AssignCustomer, "AssignCustomer", customer_tenant_id, principal_id, enabled)

// The body, tagged by `action`.
using CompanyAccessCommand = std::variant<DirectoryPut, Invite, Offboard, Delegate, AssignCustomer>;

inline constexpr std::array<std::string_view, 5> access_action_names{"directory_put", "invite", "offboard", "delegate",
                                                                     "assign_customer"};

// What one command sends and answers: the statement, its arguments after the
// digest ($2 the company, then the command's fields), and the answer. Only an
// invitation reads the function's result (its id, added to the answer); the
// other answers echo the request.
struct AccessCall {
    std::string_view sql;
    std::vector<pg::Param> arguments;
    boost::json::object answer;
    bool reads_invitation = false;
};
AccessCall access_call(const core::Uuid& company, const CompanyAccessCommand& command);

// POST /api/v1/companies/{id}/access
Task<core::ApiResult> manage_company_access(endpoint::CompanyContext& context, endpoint::Path<"id"> company,
                                            endpoint::Body<CompanyAccessCommand> command);

}  // namespace qel::company

template <>
struct qel::core::json::TaggedUnion<qel::company::CompanyAccessCommand> {
    static constexpr std::string_view name = "CompanyAccessCommand";
    static constexpr std::string_view tag = "action";
    static constexpr std::array<std::string_view, 5> variants = qel::company::access_action_names;
};
