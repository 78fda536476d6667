#include "app/routes.hpp"

#include "agent_api/enrollment.hpp"
#include "agent_api/sync.hpp"
#include "ai_service/company_ai.hpp"
#include "ai_service/guidance.hpp"
#include "app/api_description.hpp"
#include "assets/asset_reads.hpp"
#include "audit/audit_log.hpp"
#include "audit/verification.hpp"
#include "billing/quote_routes.hpp"
#include "business/console.hpp"
#include "business/export.hpp"
#include "business/records.hpp"
#include "company/access.hpp"
#include "company/companies.hpp"
#include "company/customer_assets.hpp"
#include "console/pages.hpp"
#include "console/state.hpp"
#include "core/health.hpp"
#include "desk/service_desk.hpp"
#include "desk/threads.hpp"
#include "desk/workflow.hpp"
#include "desk/workflow_view.hpp"
#include "endpoint/endpoint.hpp"
#include "intake/intake.hpp"
#include "integrations/administration.hpp"
#include "integrations/read_api.hpp"
#include "jobs/job_queue.hpp"
#include "jobs/revocation.hpp"
#include "jobs/signing_key.hpp"
#include "learning/learning_page.hpp"
#include "learning/learning_routes.hpp"
#include "marketplace/gates.hpp"
#include "marketplace/market.hpp"
#include "monitoring/asset_findings.hpp"
#include "monitoring/escalation.hpp"
#include "monitoring/notifications.hpp"
#include "security_ops/asset_security.hpp"
#include "security_reviews/security_reviews.hpp"
#include "tickets/open_ticket.hpp"
#include "tickets/ticket_reads.hpp"

namespace qel::app {

// The whole API, in registration order (the order does not affect matching).
// One row per path: {pattern, GET handler (also HEAD), POST handler[, body limit]}.
// A handler is endpoint<domain function, gate[, order exception]>; the module
// that defines the function instantiates that adapter (QEL_ENDPOINT).
std::shared_ptr<const core::Router> build_router(core::AppState state) {
    using core::Route;
    using endpoint::Agent;
    using endpoint::BodyFirst;
    using endpoint::Company;
    using endpoint::endpoint;
    using endpoint::None;
    using endpoint::NoStore;
    using endpoint::Operator;
    std::vector<Route> table = {
        {"/api/v1/ai/guidance", nullptr, endpoint<ai_service::request_ai_guidance, None{}>},
        {"/api/v1/companies/{company}/ai", endpoint<ai_service::read_company_ai_status, Company{}, NoStore>, nullptr},
        {"/api/v1/companies/{company}/ai/off", nullptr, endpoint<ai_service::disable_company_ai, Company{}, NoStore>},
        {"/console", endpoint<console::serve_console_page, None{}>, nullptr},
        {"/console/learning", endpoint<learning::serve_learning_page, None{}>, nullptr},
        {"/console/learning.mjs", endpoint<learning::serve_learning_module, None{}>, nullptr},
        {"/console/business", endpoint<business::serve_business_console, None{}>, nullptr},
        {"/console/business.css", endpoint<business::serve_business_console_styles, None{}>, nullptr},
        {"/console/business.mjs", endpoint<business::serve_business_console_module, None{}>, nullptr},
        {"/api/v1/tickets/{id}/routing", endpoint<learning::recommend_ticket_routing, Operator{"tickets:read"}>,
         nullptr},
        {"/console/app.mjs", endpoint<console::serve_console_module, None{}>, nullptr},
        {"/console/style.css", endpoint<console::serve_console_stylesheet, None{}>, nullptr},
        {"/api/v1/console-state", endpoint<console::get_console_state, Operator{"assets:read"}>, nullptr},
        {"/api/v1/tickets/{id}/learning", endpoint<learning::read_ticket_learning, Operator{"tickets:read"}>, nullptr},
        // A constant of the build, answered on the shortest path.
        {"/health", core::health, nullptr},
        {"/api/v1/assets", endpoint<assets::list_assets, Operator{"assets:read"}>, nullptr},
        {"/api/v1/assets/{id}", endpoint<assets::get_asset, Operator{"assets:read"}>, nullptr},
        {"/api/v1/assets/{id}/security", endpoint<security_ops::read_asset_security, Operator{"assets:read"}>, nullptr},
        {"/api/v1/assets/{id}/findings", endpoint<monitoring::list_asset_findings, Operator{"findings:read"}>, nullptr},
        {"/api/v1/findings/{id}/ticket", nullptr, endpoint<monitoring::escalate_finding, Operator{"tickets:write"}>},
        {"/api/v1/notifications", endpoint<monitoring::list_notifications, Operator{"findings:read"}>, nullptr},
        {"/api/v1/audit", endpoint<audit::list_audit_entries, Operator{"audit:read"}>, nullptr},
        {"/api/v1/audit/verify", endpoint<audit::verify_audit, Operator{"audit:read"}>, nullptr},
        {"/api/v1/audit/checkpoint/verify", nullptr, endpoint<audit::verify_audit_checkpoint, Operator{"audit:read"}>},
        {"/api/v1/tickets", endpoint<tickets::list_tickets, Operator{"tickets:read"}>,
         endpoint<tickets::create_ticket, Operator{"tickets:write"}, BodyFirst>},
        {"/api/v1/tickets/{id}", endpoint<tickets::get_ticket, Operator{"tickets:read"}>, nullptr},
        {"/api/v1/service-desk", endpoint<desk::list_service_desk, Operator{"tickets:read"}>, nullptr},
        {"/api/v1/intake", nullptr, endpoint<intake::submit_intake, Operator{"tickets:write"}, BodyFirst>},
        {"/api/v1/intake/{id}", endpoint<intake::get_intake, Operator{"tickets:read"}>, nullptr},
        {"/openapi.json", endpoint<openapi_json, None{}>, nullptr},
        {"/api/v1/billing/quotes", nullptr,
         endpoint<billing::create_billing_quote, Operator{"billing:write"}, BodyFirst>},
        {"/api/v1/billing/quotes/{id}", endpoint<billing::read_billing_quote, Operator{"billing:read"}>, nullptr},
        // The command's own checks come before its idempotency key.
        {"/api/v1/marketplace/commands", nullptr,
         endpoint<marketplace::submit_marketplace_command, Company{}, BodyFirst>},
        {"/api/v1/marketplace/{kind}/{id}", endpoint<marketplace::read_marketplace_record, Company{}>, nullptr},
        {"/api/v1/marketplace/search", nullptr, endpoint<marketplace::search_marketplace_directory, Company{}>},
        {"/api/v1/companies", endpoint<company::list_company_memberships, Company{}>, nullptr},
        {"/api/v1/companies/{id}/directory", endpoint<company::read_company_directory, Company{}>, nullptr},
        {"/api/v1/companies/{id}/access", nullptr, endpoint<company::manage_company_access, Company{}>},
        {"/api/v1/company-invitations/{id}/accept", nullptr, endpoint<company::accept_company_invitation, Company{}>},
        {"/api/v1/companies/{provider}/customers/{customer}/assets", endpoint<company::list_customer_assets, Company{}>,
         nullptr},
        {"/api/v1/marketplace/gates", endpoint<marketplace::read_marketplace_gates, None{}>, nullptr},
        {"/api/v1/marketplace/dispatch", nullptr, endpoint<marketplace::refuse_marketplace_dispatch, None{}>},
        {"/api/v1/tickets/{id}/workflow", endpoint<desk::get_ticket_workflow, Operator{"tickets:read"}>,
         endpoint<desk::mutate_ticket_workflow, Operator{"tickets:write"}, BodyFirst>},
        {"/api/v1/tickets/{id}/thread", endpoint<desk::get_ticket_thread, Operator{"tickets:read"}>, nullptr},
        {"/api/v1/intake/{id}/thread", endpoint<desk::get_intake_thread, Operator{"tickets:read"}>, nullptr},
        {"/api/v1/agent/enroll/confirm", nullptr, endpoint<agent_api::confirm_enrollment, Agent{true}>},
        // A batch of 64 events carries more than the general body limit.
        {"/api/v1/agent/sync", nullptr, endpoint<agent_api::sync_agent, Agent{}>, agent_api::SYNC_BODY_LIMIT},
        // The body's checks (verb, payload, ttl) come before the idempotency key.
        {"/api/v1/assets/{id}/jobs", nullptr, endpoint<jobs::queue_job, Operator{"jobs:write"}, BodyFirst>},
        {"/api/v1/jobs/{id}/revoke", nullptr, endpoint<jobs::revoke_job, Operator{"jobs:write"}>},
        {"/api/v1/assets/{id}/revoke", nullptr, endpoint<jobs::revoke_agent_binding, Operator{"agents:revoke"}>},
        {"/api/v1/signing-key", endpoint<jobs::read_signing_key, Operator{"assets:read"}>, nullptr},
        // The value checks of the command come before its idempotency key.
        {"/api/v1/companies/{company}/security-reviews", nullptr,
         endpoint<security_reviews::submit_security_review, Company{}, BodyFirst>},
        {"/api/v1/companies/{company}/security-reviews/{review}",
         endpoint<security_reviews::inspect_security_review, Company{}>, nullptr},
        {"/api/v1/companies/{company}/business", endpoint<business::read_business_records, Company{}, NoStore>,
         endpoint<business::change_business_record, Company{}, NoStore>},
        {"/api/v1/companies/{company}/business/{id}/history",
         endpoint<business::read_business_history, Company{}, NoStore>, nullptr},
        {"/api/v1/companies/{company}/business/reports/{id}", nullptr,
         endpoint<business::snapshot_business_report, Company{}, NoStore>},
        // The answer carries its own headers (no-store first), built before the commit.
        {"/api/v1/companies/{company}/business/export", endpoint<business::export_business_records, Company{}>,
         nullptr},
        {"/api/v1/integrations/capabilities", endpoint<integrations::read_integration_capabilities, None{}>, nullptr},
        // The command answer carries a credential once: unguarded, no-store set by the row.
        {"/api/v1/companies/{company}/integrations", endpoint<integrations::list_company_integrations, Company{}>,
         endpoint<integrations::administer_company_integrations, Company{}, NoStore>},
        {"/api/v1/companies/{company}/webhooks/{subscription}",
         endpoint<integrations::inspect_webhook_subscription, Company{}>, nullptr},
        // Integration credentials are checked by the read core itself, not by a gate.
        {"/integrations/v1/{kind}", endpoint<integrations::read_integration_records, None{}>, nullptr},
        {"/integrations/v1/findings/export/otlp", endpoint<integrations::export_findings_otlp, None{}, NoStore>,
         nullptr},
    };
    return std::make_shared<const core::Router>(std::move(state), std::move(table));
}

}  // namespace qel::app
