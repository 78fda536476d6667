// The jobs an agent exchanges on sync: the results it reports (read from an
// event's body) and the signed jobs handed to it (checked row by row against
// the pinned job key). Pure: the sync runs the statements and passes their
// rows and the clock in, so its round trips stay pipelined.
#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/outcome.hpp"
#include "core/uuid.hpp"
#include "pg/rows.hpp"
#include "security_ops/defender_status.hpp"
#include "signing/job.hpp"

namespace qel::agent_api {

// The members of a job_result body that decide what happens: job_id in any
// UUID form, status "succeeded", "failed" or "refused".
struct JobResultReport {
    core::Uuid job_id{};
    std::string status;
};

// job_id is parsed on its own (the sync looks the job up before the event's
// turn comes), so a body whose job_id is no UUID text gives nothing here.
std::optional<core::Uuid> reported_job_id(const boost::json::value& body);

// job_id, then status; 400 for the first one refused.
core::Outcome<JobResultReport> read_job_result(const boost::json::value& body);

// Only a job handed out and not yet finished takes a result.
inline bool takes_result(std::string_view stored_status) {
    return stored_status == "sent" || stored_status == "running";
}

// A succeeded security.status result as the device keeps it: the observation
// (its `result` member, null when absent) decoded, validated against `now_ms`
// and encoded. 400 when it is no observation or fails validation.
struct SecurityResult {
    security_ops::DefenderStatus status;
    std::string encoded;
};
core::Outcome<SecurityResult> read_security_result(const boost::json::value& body, std::int64_t now_ms);

// A succeeded inventory.collect result: its `result` member, which must be an
// object (400 otherwise); it replaces the stored inventory whole.
core::Outcome<const boost::json::object*> read_inventory_result(const boost::json::value& body);

// The delivered-job records of the device's deliverable jobs: one per row of
// the delivery query, in row order, each rebuilt from its row and checked
// (message within the limit, 128 signature digits, strict Ed25519 under the
// pinned key). 503 for the first row that cannot be read or checked, and for
// any row when no key is pinned; no rows give an empty list, key or not.
core::Outcome<std::vector<signing::SignedJob>> deliver_signed_jobs(const pg::Rows& rows, std::string_view asset_text,
                                                                   const std::optional<core::JobPublicKey>& key);

}  // namespace qel::agent_api
