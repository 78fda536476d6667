// Shared between the executor's translation units: what the frame hands each
// operation, and the small readers of single-row results.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "auth/operator.hpp"
#include "core/outcome.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "learning/catalogue.hpp"
#include "learning/operation.hpp"
#include "learning/operation_exec.hpp"
#include "pg/pool.hpp"

namespace qel::learning::exec {

using core::Status;

// What the frame settled before the operation's own checks run.
struct Frame {
    auth::TenantContext& tx;
    core::Uuid ticket;
    std::string_view ticket_status;
    core::Uuid caller;
    core::Uuid technician;  // whose lock is held
};

// The one boolean of a one-row, one-column result; nothing on any failure.
std::optional<bool> single_bool(const pg::Expected<pg::Rows>& rows);
// The first row's first column as a UUID; nothing when there is no row, the
// value is NULL or the statement failed (tell these apart by the caller).
std::optional<core::Uuid> first_uuid(const pg::Rows& rows);

Task<LearningOutcome> run_triage(Frame& f);
Task<LearningOutcome> run_review(Frame& f, const ops::Review& op);
Task<LearningOutcome> run_comfort(Frame& f, const ops::Comfort& op);
Task<LearningOutcome> run_enroll(Frame& f, const ops::Enroll& op);
Task<LearningOutcome> run_complete(Frame& f, const ops::Complete& op);
Task<LearningOutcome> run_assess(Frame& f, const ops::Assess& op);
Task<LearningOutcome> run_release(Frame& f, const ops::Release& op);
Task<LearningOutcome> run_credit_work(Frame& f, const ops::CreditWork& op);

// Review bounds, also used by tests of the pure checks.
inline constexpr std::size_t review_max_tags = 103;
inline constexpr std::size_t review_min_reason_bytes = 10;    // after trimming
inline constexpr std::size_t review_max_reason_bytes = 1000;  // as received

// Enrolment's checks after the assessment, in order: a gap for the tag on this
// ticket (else 400), a catalogue tag (else 400), and a free first module, an
// object whose `credit_cost` is the integer 0 and whose `cost` is "free" (else
// 409). The module belongs to the catalogue.
core::Outcome<const boost::json::object*> enrollment_module(const Catalogue& catalogue,
                                                            const boost::json::array& skills, std::string_view tag);
const boost::json::object* free_first_module(const boost::json::object& tag);
// A stored module's `grants_level` as a 16-bit level; nothing when it is missing
// or not such an integer (the assessment then fails instead of guessing a level).
std::optional<std::int16_t> granted_level(const boost::json::object& module);

// The text without leading and trailing Unicode White_Space.
using core::trim_white_space;

}  // namespace qel::learning::exec
