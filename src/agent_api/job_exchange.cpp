#include "agent_api/job_exchange.hpp"

#include "core/json/write.hpp"

namespace qel::agent_api {
namespace {

using core::Status;

std::string_view text_of(const boost::json::value* v) {
    if (!v || !v->is_string()) return {};
    return {v->get_string().data(), v->get_string().size()};
}

}  // namespace

std::optional<core::Uuid> reported_job_id(const boost::json::value& body) {
    const auto* o = body.if_object();
    if (!o) return std::nullopt;
    const auto* id = o->if_contains("job_id");
    if (!id || !id->is_string()) return std::nullopt;
    auto parsed = core::parse_uuid(text_of(id));
    if (!parsed) return std::nullopt;
    return *parsed;
}

core::Outcome<JobResultReport> read_job_result(const boost::json::value& body) {
    auto id = reported_job_id(body);
    if (!id) return Status::bad_request;
    const auto* status = body.get_object().if_contains("status");
    const std::string_view s = text_of(status);
    if (!status || !status->is_string() || (s != "succeeded" && s != "failed" && s != "refused"))
        return Status::bad_request;
    return JobResultReport{*id, std::string(s)};
}

core::Outcome<SecurityResult> read_security_result(const boost::json::value& body, std::int64_t now_ms) {
    static const boost::json::value absent = nullptr;
    const auto* o = body.if_object();
    const boost::json::value* result = o ? o->if_contains("result") : nullptr;
    auto decoded = security_ops::decode_defender_status(result ? *result : absent);
    if (!decoded) return Status::bad_request;
    if (security_ops::validate_security_observation(*decoded, now_ms)) return Status::bad_request;
    SecurityResult out{std::move(*decoded), {}};
    out.encoded = core::json::to_json(security_ops::encode_defender_status(out.status));
    return out;
}

core::Outcome<const boost::json::object*> read_inventory_result(const boost::json::value& body) {
    const auto* o = body.if_object();
    const boost::json::value* result = o ? o->if_contains("result") : nullptr;
    if (!result || !result->is_object()) return Status::bad_request;
    return &result->get_object();
}

core::Outcome<std::vector<signing::SignedJob>> deliver_signed_jobs(const pg::Rows& rows, std::string_view asset_text,
                                                                   const std::optional<core::JobPublicKey>& key) {
    std::vector<signing::SignedJob> delivered;
    delivered.reserve(static_cast<std::size_t>(rows.size()));
    for (int row = 0; row < rows.size(); ++row) {
        auto id = rows.get<core::Uuid>(row, 0);
        auto verb = rows.get<std::string>(row, 1);
        auto payload = rows.get<boost::json::value>(row, 2);
        auto signature = rows.get<std::string>(row, 3);
        auto deadline = rows.get<std::int64_t>(row, 4);
        if (!id || !verb || !payload || !signature || !deadline) return Status::unavailable;
        signing::SignedJob job;
        job.id = core::uuid_text(*id);
        job.asset_id.assign(asset_text);
        job.verb = std::move(*verb);
        job.payload = std::move(*payload);
        job.not_after_unix_ms = *deadline;
        job.signature_hex = std::move(*signature);
        if (!key) return Status::unavailable;
        // The reasons (message too long, signature text, verification) are
        // not told to the agent: the whole sync is refused.
        if (!signing::check_job_for_delivery(job, *key)) return Status::unavailable;
        delivered.push_back(std::move(job));
    }
    return delivered;
}

}  // namespace qel::agent_api
