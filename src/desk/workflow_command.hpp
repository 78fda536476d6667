// The body of a desk workflow command: the version the caller last saw and one
// command. Decoding checks shape only (member names, JSON types, integer
// widths, UUID syntax, the action name); every value rule is the command's, so
// a body that decodes may still be refused with 400 or 409 when it runs.
//
// The command is tagged by "action", which may stand anywhere among its
// members; the variant's members are held until the action is known. The tag
// must be a name (no position), `start_time` and `stop_time` ignore any other
// member, and null is accepted only where a field is optional.
#pragma once
#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/decode.hpp"
#include "core/json/stored_text.hpp"
#include "core/sha256.hpp"
#include "core/uuid.hpp"
#include "learning/operation.hpp"

namespace qel::desk {

// The `request` of a learning command, decoded by the learning service's own
// codec (its refusal is the whole body's refusal).
struct LearningRequest {
    learning::LearningOperation operation;
};
// The adapter's U+0000 check reaches the operation's texts through here.
inline bool stored_texts_hold_nul(const LearningRequest& request) {
    return core::json::texts_hold_nul(request.operation);
}

namespace cmd {

struct Learning {
    LearningRequest request;
};
QEL_JSON_RECORD(Learning, "Learning", request)

struct Note {
    std::string body;
    std::string visibility;
    std::optional<core::Uuid> parent_id;
    bool publish_customer = false;
};
QEL_JSON_RECORD(Note, "Note", body, visibility, parent_id, publish_customer)

struct Route {
    std::string queue;
    std::string priority;
    std::string kind;
    std::vector<std::string> tags;  // as sent: order and repeats kept
    std::int32_t escalation = 0;
};
QEL_JSON_RECORD(Route, "Route", queue, priority, kind, tags, escalation)

struct Status {
    std::string status;  // the target, as sent
};
QEL_JSON_RECORD(Status, "Status", status)

struct Assign {
    core::Uuid technician_id{};
};
QEL_JSON_RECORD(Assign, "Assign", technician_id)

struct Schedule {
    std::optional<std::int64_t> start_ms;
    std::optional<std::int64_t> end_ms;
};
QEL_JSON_RECORD(Schedule, "Schedule", start_ms, end_ms)

// Commands without data: any other member of their object is ignored.
struct StartTime {};
QEL_JSON_RECORD(StartTime, "StartTime")

struct StopTime {};
QEL_JSON_RECORD(StopTime, "StopTime")

}  // namespace cmd

// The variants in the order of the action list (an unknown action's refusal
// names them in this order).
using DeskCommand = std::variant<cmd::Learning, cmd::Note, cmd::Route, cmd::Status, cmd::Assign, cmd::Schedule,
                                 cmd::StartTime, cmd::StopTime>;

inline constexpr std::array<std::string_view, 8> desk_action_names{"learning", "note",     "route",      "status",
                                                                   "assign",   "schedule", "start_time", "stop_time"};

// The command's "action" text.
std::string_view action_name(const DeskCommand& command) noexcept;

// The body of POST /api/v1/tickets/{id}/workflow.
struct DeskMutation {
    std::int64_t expected_version = 0;
    DeskCommand command;
};
QEL_JSON_RECORD(DeskMutation, "DeskMutation", expected_version, command)

// A negative expected version is refused (400) before the idempotency key.
inline bool acceptable(const DeskMutation& mutation) { return mutation.expected_version >= 0; }

// The body text as a DeskMutation, or the reader's refusal (the route's
// plain-text 400 or 422).
Expected<DeskMutation, core::json::DecodeError> decode_desk_mutation(std::string_view body);

// The generic JSON value of the mutation that its request digest covers:
// {"command": {"action", every field of the variant, absent optional fields as
// null}, "expected_version"}, UUIDs in the lowercase hyphenated form, the
// learning request as its codec encodes it; nothing else normalised.
boost::json::object write_mutation_value(const DeskMutation& mutation);

// The compact digest text {"mutation": ..., "ticket_id": ...}, keys in byte order.
std::string workflow_digest_text(const core::Uuid& ticket, const DeskMutation& mutation);

// SHA-256 of the digest text: binds a request key to the ticket, the expected
// version and every field of the command.
core::Sha256Digest workflow_request_digest(const core::Uuid& ticket, const DeskMutation& mutation);

}  // namespace qel::desk

template <>
struct qel::core::json::TaggedUnion<qel::desk::DeskCommand> {
    static constexpr std::string_view name = "DeskCommand";
    static constexpr std::string_view tag = "action";
    static constexpr std::array<std::string_view, 8> variants = qel::desk::desk_action_names;
};

// The learning request is held as read and handed to the learning codec.
template <>
struct qel::core::json::Decode<qel::desk::LearningRequest> {
    static bool stream(Parser& p, qel::desk::LearningRequest& out) {
        Content raw;
        if (!Decode<Content>::stream(p, raw)) return false;
        auto operation = qel::learning::decode_learning_operation(raw);
        if (!operation) return p.fail_data(std::move(operation.error()));
        out.operation = std::move(*operation);
        return true;
    }
    static bool content(ContentErrors& e, const Content& raw, qel::desk::LearningRequest& out) {
        auto operation = qel::learning::decode_learning_operation(raw);
        if (!operation) return e.fail(std::move(operation.error()));
        out.operation = std::move(*operation);
        return true;
    }
};
