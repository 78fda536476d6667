#include "company/access.hpp"

#include <span>
#include <utility>

#include "auth/company_call.hpp"
#include "company/companies.hpp"
#include "company/company_sql.hpp"
#include "core/overloaded.hpp"
#include "endpoint/adapter.hpp"
#include "pg/types.hpp"

namespace qel::company {

AccessCall access_call(const core::Uuid& company, const CompanyAccessCommand& command) {
    using pg::Param;
    AccessCall call;
    call.arguments.push_back(Param::uuid(company));
    std::visit(core::Overloaded{
                   [&](const DirectoryPut& c) {
                       call.sql = directory_put_sql;
                       call.arguments.push_back(Param::uuid(c.record_id));
                       call.arguments.push_back(Param::text(c.kind));
                       call.arguments.push_back(Param::text(c.name));
                       call.arguments.push_back(c.parent_id ? Param::uuid(*c.parent_id) : Param::null(pg::oid::uuid));
                       call.answer["record_id"] = core::uuid_json(c.record_id);
                   },
                   [&](const Invite& c) {
                       call.sql = invite_sql;
                       call.arguments.push_back(Param::uuid(c.principal_id));
                       call.arguments.push_back(Param::text(c.role));
                       call.answer["email_sent"] = false;
                       call.reads_invitation = true;
                   },
                   [&](const Offboard& c) {
                       call.sql = offboard_sql;
                       call.arguments.push_back(Param::uuid(c.principal_id));
                       call.answer["offboarded"] = true;
                   },
                   [&](const Delegate& c) {
                       call.sql = delegate_sql;
                       call.arguments.push_back(Param::uuid(c.provider_tenant_id));
                       call.arguments.push_back(Param::boolean(c.enabled));
                       call.answer["delegation_enabled"] = c.enabled;
                   },
                   [&](const AssignCustomer& c) {
                       call.sql = assign_sql;
                       call.arguments.push_back(Param::uuid(c.customer_tenant_id));
                       call.arguments.push_back(Param::uuid(c.principal_id));
                       call.arguments.push_back(Param::boolean(c.enabled));
                       call.answer["assignment_enabled"] = c.enabled;
                   },
               },
               command);
    return call;
}

Task<core::ApiResult> manage_company_access(endpoint::CompanyContext& context, endpoint::Path<"id"> company,
                                            endpoint::Body<CompanyAccessCommand> command) {
    AccessCall call = access_call(*company, *command);
    const std::span<const pg::Param> arguments(call.arguments);
    if (call.reads_invitation) {
        auto invitation = co_await auth::company_call_uuid(context, call.sql, arguments, map_company_error);
        if (!invitation) co_return invitation.status();
        call.answer["invitation_id"] = core::uuid_json(*invitation);
    } else {
        auto done = co_await auth::company_call_exec(context, call.sql, arguments, map_company_error);
        if (!done) co_return done.status();
    }
    co_return boost::json::value(std::move(call.answer));
}

}  // namespace qel::company

namespace qel::endpoint {
QEL_ENDPOINT(company::manage_company_access, Company{});
}  // namespace qel::endpoint
