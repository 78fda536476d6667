// The body of a desk workflow command as the endpoint adapter reads it: the
// record around a command tagged by "action" anywhere among its members (the
// learning request handed to its own codec), the adapter's checks, then the
// run-time value rules of the command that need no database. The digest's generic form
// must read back as a mutation with the same digest: the desk compares digests
// of replays whose bodies may be spelled differently.
//
// Judged against the command format written here on its own, from the body as
// read (repeats kept):
//   - the body decodes exactly when it has the mutation's shape (each member
//     once; a whole expected_version within 64 signed bits; a command of one
//     of the eight actions with its fields once each and nothing else, UUID
//     texts, escalation within 32 signed bits, null only for the optional
//     fields; start_time and stop_time ignoring their other members; the
//     learning request left to its own target);
//   - the adapter lets it through exactly when expected_version is not
//     negative and no text holds U+0000;
//   - the digest's value is exactly the fields the body gave, absent optional
//     ones as null, UUIDs lower-case hyphenated;
//   - the value rules answer as their tables say: the route names, tags of 1
//     to 32 bytes of [a-z0-9-], escalation 0 to 3, tags sorted without
//     repeats, the seven statuses and the transition table, and a note's body,
//     visibility and publish flag.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/content.hpp"
#include "core/json/extract.hpp"
#include "core/json/stored_text.hpp"
#include "core/json/write.hpp"
#include "core/overloaded.hpp"
#include "desk/workflow_command.hpp"
#include "desk/workflow_notes.hpp"
#include "desk/workflow_route.hpp"
#include "desk/workflow_status.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"
#include "support/oracle.hpp"

namespace {

using namespace qel;
using core::json::Content;
namespace json = boost::json;
namespace oracle = fuzz::oracle;

template <std::size_t N>
bool among(std::string_view text, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), text) != names.end();
}

constexpr std::array<std::string_view, 7> statuses{"new",     "triaged",  "assigned", "in_progress",
                                                   "waiting", "resolved", "closed"};

bool transition(std::string_view from, std::string_view to) {
    static const std::array<std::pair<std::string_view, std::string_view>, 12> allowed{{
        {"new", "triaged"},
        {"triaged", "waiting"},
        {"triaged", "resolved"},
        {"assigned", "waiting"},
        {"assigned", "in_progress"},
        {"assigned", "resolved"},
        {"in_progress", "waiting"},
        {"in_progress", "resolved"},
        {"waiting", "in_progress"},
        {"waiting", "resolved"},
        {"resolved", "triaged"},
        {"resolved", "closed"},
    }};
    return std::find(allowed.begin(), allowed.end(), std::pair{from, to}) != allowed.end();
}

bool tag_invalid(const std::string& tag) {
    return tag.empty() || tag.size() > 32 || !std::all_of(tag.begin(), tag.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
           });
}

const std::array<oracle::Variant, 6> variants{{
    {"learning", {"request"}},
    {"note", {"body", "visibility", "parent_id", "publish_customer"}, {"parent_id"}},
    {"route", {"queue", "priority", "kind", "tags", "escalation"}},
    {"status", {"status"}},
    {"assign", {"technician_id"}},
    {"schedule", {"start_ms", "end_ms"}, {"start_ms", "end_ms"}},
}};

struct Want {
    json::object command;  // the learning request left out
    std::int64_t version = 0;
    bool nul = false;  // some stored text holds U+0000
    bool learning = false;
};

// The command's fields as the digest holds them, or nothing when the command
// has not the shape; `learning` is set when the request is left to its codec.
bool expected_command(const Content& c, Want& out) {
    const Content* tag = c.kind == Content::Kind::seq && !c.seq.empty() ? &c.seq.front()
                         : c.kind == Content::Kind::map                 ? oracle::member(c, "action")
                                                                        : nullptr;
    const std::string* action = oracle::text(tag);
    if (!action) return false;
    if (*action == "start_time" || *action == "stop_time") {
        out.command["action"] = *action;
        if (c.kind == Content::Kind::seq) return c.seq.size() == 1;
        return std::count_if(c.map.begin(), c.map.end(), [](const auto& m) { return m.first == "action"; }) == 1;
    }
    auto t = oracle::tagged(c, "action", variants);
    if (!t) return false;
    const oracle::Variant& v = variants[t->variant];
    out.command["action"] = v.tag;
    for (std::size_t i = 0; i < v.members.size(); ++i) {
        const std::string_view name = v.members[i];
        const Content* value = t->values[i];
        if (name == "request") {
            out.learning = true;
            out.nul = core::json::content_holds_nul(*value);
        } else if (name == "parent_id" || name == "technician_id") {
            if (!value) {
                out.command[name] = nullptr;
                continue;
            }
            const std::string* s = oracle::text(value);
            const auto uuid = s ? oracle::uuid(*s) : std::nullopt;
            if (!uuid) return false;
            out.command[name] = *uuid;
        } else if (name == "publish_customer") {
            if (value->kind != Content::Kind::boolean) return false;
            out.command[name] = value->b;
        } else if (name == "start_ms" || name == "end_ms") {
            if (!value) {
                out.command[name] = nullptr;
                continue;
            }
            const auto n = oracle::integer(value);
            if (!n) return false;
            out.command[name] = *n;
        } else if (name == "escalation") {
            const auto n = oracle::integer(value);
            if (!n || *n < INT32_MIN || *n > INT32_MAX) return false;
            out.command[name] = *n;
        } else if (name == "tags") {
            if (value->kind != Content::Kind::seq) return false;
            json::array tags;
            for (const Content& tag_value : value->seq) {
                const std::string* s = oracle::text(&tag_value);
                if (!s) return false;
                out.nul = out.nul || s->find('\0') != std::string::npos;
                tags.emplace_back(*s);
            }
            out.command[name] = std::move(tags);
        } else {
            const std::string* s = oracle::text(value);
            if (!s) return false;
            out.nul = out.nul || s->find('\0') != std::string::npos;
            out.command[name] = *s;
        }
    }
    return true;
}

std::optional<Want> expected_mutation(const Content& body) {
    const Content* version = nullptr;
    const Content* command = nullptr;
    if (body.kind == Content::Kind::seq) {
        if (body.seq.size() != 2) return std::nullopt;
        version = &body.seq[0], command = &body.seq[1];
    } else {
        if (body.kind != Content::Kind::map || body.map.size() != 2 || oracle::repeats(body)) return std::nullopt;
        version = oracle::member(body, "expected_version");
        command = oracle::member(body, "command");
    }
    const auto n = oracle::integer(version);
    if (!n || !command) return std::nullopt;
    Want out;
    out.version = *n;
    if (!expected_command(*command, out)) return std::nullopt;
    return out;
}

void value_rules(const desk::DeskCommand& command) {
    std::visit(
        core::Overloaded{
            [](const desk::cmd::Note& note) {
                const bool expected = !oracle::blank(note.body) && note.body.size() <= 8000 &&
                                      note.body.find('\0') == std::string::npos &&
                                      (note.visibility == "internal" || note.visibility == "customer") &&
                                      note.publish_customer == (note.visibility == "customer");
                QEL_FUZZ_CHECK(desk::note_fields_acceptable(note) == expected);
            },
            [](const desk::cmd::Route& route) {
                constexpr std::array<std::string_view, 4> queues{"general", "billing", "security", "escalations"};
                constexpr std::array<std::string_view, 4> priorities{"low", "normal", "high", "critical"};
                constexpr std::array<std::string_view, 3> kinds{"incident", "problem", "change"};
                QEL_FUZZ_CHECK(desk::is_route_queue(route.queue) == among(route.queue, queues));
                QEL_FUZZ_CHECK(desk::is_route_priority(route.priority) == among(route.priority, priorities));
                QEL_FUZZ_CHECK(desk::is_route_kind(route.kind) == among(route.kind, kinds));
                QEL_FUZZ_CHECK(desk::is_escalation_level(route.escalation) ==
                               (route.escalation >= 0 && route.escalation <= 3));
                const bool invalid = std::any_of(route.tags.begin(), route.tags.end(), tag_invalid);
                QEL_FUZZ_CHECK(desk::find_invalid_tag(route.tags) == invalid);
                if (invalid) return;
                std::vector<std::string> sorted = route.tags;
                std::sort(sorted.begin(), sorted.end());
                sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
                QEL_FUZZ_CHECK(desk::normalise_tags(route.tags) == sorted);
            },
            [](const desk::cmd::Status& status) {
                const auto parsed = desk::parse_ticket_status(status.status);
                QEL_FUZZ_CHECK(parsed.has_value() == among(status.status, statuses));
                if (parsed) QEL_FUZZ_CHECK(desk::ticket_status_name(*parsed) == status.status);
                for (const auto current : statuses)
                    QEL_FUZZ_CHECK(desk::allow_status_transition(current, status.status) ==
                                   transition(current, status.status));
                QEL_FUZZ_CHECK(!desk::allow_status_transition(status.status, "triaged") ||
                               transition(status.status, "triaged"));
            },
            [](const auto&) {},
        },
        command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    const auto content = core::json::decode_json<Content>(text);
    const std::optional<Want> expected = content ? expected_mutation(*content) : std::nullopt;
    auto decoded = core::json::decode_body<desk::DeskMutation>(text);
    if (!decoded) {
        fuzz::check_body_refusal(decoded.error());
        // A learning request may be refused by its own codec.
        QEL_FUZZ_CHECK(!expected || expected->learning);
        return 0;
    }
    QEL_FUZZ_CHECK(expected);
    auto body = fuzz::adapter_accepts(std::move(*decoded));
    QEL_FUZZ_CHECK(body.has_value() == (expected->version >= 0 && !expected->nul));
    if (!body) return 0;
    const desk::DeskMutation* mutation = &body->value;
    value_rules(mutation->command);

    const json::object value = desk::write_mutation_value(*mutation);
    QEL_FUZZ_CHECK(value.size() == 2 && value.at("expected_version") == json::value(expected->version));
    json::object command = value.at("command").as_object();
    if (expected->learning) QEL_FUZZ_CHECK(command.erase("request") == 1);
    QEL_FUZZ_CHECK(core::json::to_json(command) == core::json::to_json(expected->command));

    const core::Uuid ticket{
        {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8}};
    const std::string written = core::json::to_json(value);
    auto again = desk::decode_desk_mutation(written);
    QEL_FUZZ_CHECK(again);
    QEL_FUZZ_CHECK(desk::action_name(again->command) == desk::action_name(mutation->command));
    QEL_FUZZ_CHECK(desk::workflow_digest_text(ticket, *again) == desk::workflow_digest_text(ticket, *mutation));
    (void)desk::workflow_request_digest(ticket, *mutation);
    return 0;
}
