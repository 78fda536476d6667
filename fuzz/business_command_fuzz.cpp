// A business record change as the endpoint adapter reads it: `put` or
// `transition` (tagged by "action", or the array form), the details reader
// inside `put` (fourteen kinds tagged by "kind", a name or a position), every
// check of the endpoint adapter, and the object the database function receives. That object must read
// back as the very same command, and its details alone through the details
// reader as the same details.
//
// Judged against the tables of the command and of the fourteen kinds written
// here on their own, from the body as read (repeats kept): the details reader
// and the command reader accept exactly the values of their shape (members once
// each and nothing else, or the array of the tag and the values in order;
// optional UUIDs absent or null; UUID texts; whole numbers within u32 or u64);
// the adapter lets a command through exactly when every bound holds (the text
// rule with its bytes on titles, evidence and every details text, dates of the
// shape 0000-00-00, "usd", amounts up to 100,000,000,000, runbook steps,
// relations, seats, visibility, the twelve states, revisions, at most 10,000
// bytes of details); and the object sent on is exactly the one those values
// make.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "business/command.hpp"
#include "business/records.hpp"
#include "core/json/content.hpp"
#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"
#include "support/oracle.hpp"

namespace {

using namespace qel;
using core::json::Content;
namespace json = boost::json;
namespace oracle = fuzz::oracle;

// The text rule of business records: within its bytes, not blank, and no
// control character but TAB and LF.
bool business_text(std::string_view s, std::size_t max) {
    if (s.size() > max || oracle::blank(s)) return false;
    for (const char32_t c : oracle::code_points(s))
        if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) return false;
    return true;
}

bool date_shape(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9')) return false;
    return true;
}

const std::array<oracle::Variant, 14> kinds{{
    {"document", {"body", "secret_reference"}, {"secret_reference"}},
    {"runbook", {"steps", "rollback"}},
    {"relationship", {"from_asset", "to_asset", "relation"}},
    {"vendor", {"contact_reference", "notes"}},
    {"warranty", {"vendor_id", "asset_id", "due_on", "coverage"}},
    {"license", {"vendor_id", "seats", "due_on", "amount_minor", "currency"}},
    {"renewal", {"vendor_id", "due_on", "amount_minor", "currency", "description"}},
    {"budget", {"starts_on", "ends_on", "amount_minor", "currency"}},
    {"procurement", {"vendor_id", "budget_id", "amount_minor", "currency", "purpose"}},
    {"disposal", {"asset_id", "reason"}},
    {"project", {"starts_on", "ends_on", "description", "budget_id"}, {"budget_id"}},
    {"task", {"project_id", "assigned_to", "due_on", "description"}, {"assigned_to"}},
    {"campaign", {"objective", "audience_note", "consent_basis", "due_on"}},
    {"review", {"report_id", "summary", "decisions", "due_on"}},
}};

constexpr std::array<std::string_view, 9> uuid_members{"secret_reference", "from_asset",  "to_asset",
                                                       "vendor_id",        "asset_id",    "budget_id",
                                                       "project_id",       "assigned_to", "report_id"};

struct Details {
    json::object value;
    bool acceptable = true;  // the details rules of a put
};

std::optional<Details> expected_details(const Content& c) {
    auto t = oracle::tagged(c, "kind", kinds, true);
    if (!t) return std::nullopt;
    const oracle::Variant& v = kinds[t->variant];
    Details out;
    out.value["kind"] = v.tag;
    for (std::size_t i = 0; i < v.members.size(); ++i) {
        const std::string_view name = v.members[i];
        const Content* value = t->values[i];
        if (std::find(uuid_members.begin(), uuid_members.end(), name) != uuid_members.end()) {
            if (!value) {
                out.value[name] = nullptr;
                continue;
            }
            const std::string* s = oracle::text(value);
            const auto uuid = s ? oracle::uuid(*s) : std::nullopt;
            if (!uuid) return std::nullopt;
            out.value[name] = *uuid;
        } else if (name == "seats" || name == "amount_minor") {
            if (value->kind != Content::Kind::u64 || (name == "seats" && value->u > UINT32_MAX)) return std::nullopt;
            out.value[name] = value->u;
            if (name == "seats" && (value->u < 1 || value->u > 1'000'000)) out.acceptable = false;
            if (name == "amount_minor" && value->u > 100'000'000'000ULL) out.acceptable = false;
        } else if (name == "steps") {
            const auto steps = oracle::texts(value);
            if (!steps) return std::nullopt;
            json::array array;
            for (const std::string& step : *steps) {
                array.emplace_back(step);
                if (!business_text(step, 1000)) out.acceptable = false;
            }
            if (steps->empty() || steps->size() > 30) out.acceptable = false;
            out.value[name] = std::move(array);
        } else {
            const std::string* s = oracle::text(value);
            if (!s) return std::nullopt;
            out.value[name] = *s;
            if (!business_text(*s, 8000)) out.acceptable = false;
            if ((name == "due_on" || name == "starts_on" || name == "ends_on") && !date_shape(*s))
                out.acceptable = false;
            if (name == "currency" && *s != "usd") out.acceptable = false;
            if (name == "rollback" && !business_text(*s, 2000)) out.acceptable = false;
            constexpr std::array<std::string_view, 4> relations{"depends_on", "connected_to", "hosted_on", "replaces"};
            if (name == "relation" && std::find(relations.begin(), relations.end(), *s) == relations.end())
                out.acceptable = false;
        }
    }
    if (v.tag == "relationship" && out.value.at("from_asset") == out.value.at("to_asset")) out.acceptable = false;
    if (core::json::to_json(out.value).size() > 10'000) out.acceptable = false;
    return out;
}

const std::array<oracle::Variant, 2> actions{{
    {"put", {"id", "expected_revision", "title", "visibility", "details"}},
    {"transition", {"id", "expected_revision", "state", "evidence_ref"}, {"evidence_ref"}},
}};

struct Command {
    json::object value;
    bool acceptable = true;
};

std::optional<Command> expected_command(const Content& c) {
    auto t = oracle::tagged(c, "action", actions);
    if (!t) return std::nullopt;
    const bool put = t->variant == 0;
    const oracle::Variant& v = actions[t->variant];
    Command out;
    out.value["action"] = v.tag;
    for (std::size_t i = 0; i < v.members.size(); ++i) {
        const std::string_view name = v.members[i];
        const Content* value = t->values[i];
        if (name == "id") {
            const std::string* s = oracle::text(value);
            const auto uuid = s ? oracle::uuid(*s) : std::nullopt;
            if (!uuid) return std::nullopt;
            out.value[name] = *uuid;
        } else if (name == "expected_revision") {
            if (value->kind != Content::Kind::u64) return std::nullopt;
            out.value[name] = value->u;
            if (value->u > static_cast<std::uint64_t>(INT64_MAX) || (!put && value->u < 1)) out.acceptable = false;
        } else if (name == "details") {
            auto details = expected_details(*value);
            if (!details) return std::nullopt;
            out.value[name] = std::move(details->value);
            if (!details->acceptable) out.acceptable = false;
        } else if (name == "evidence_ref" && !value) {
            out.value[name] = nullptr;
        } else {
            const std::string* s = oracle::text(value);
            if (!s) return std::nullopt;
            out.value[name] = *s;
            if ((name == "title" || name == "evidence_ref") && !business_text(*s, 160)) out.acceptable = false;
            if (name == "visibility" && *s != "internal" && *s != "customer") out.acceptable = false;
            constexpr std::array<std::string_view, 12> states{"draft",     "published", "archived", "submitted",
                                                              "approved",  "ordered",   "received", "cancelled",
                                                              "completed", "ready",     "active",   "closed"};
            if (name == "state" && std::find(states.begin(), states.end(), *s) == states.end()) out.acceptable = false;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::text_of(data, size);
    const auto content = core::json::decode_json<Content>(body);
    // The details reader on its own, over any JSON value.
    if (content) {
        const std::optional<Details> expected = expected_details(*content);
        auto details = business::decode_business_details(*content);
        QEL_FUZZ_CHECK(details || !details.error().empty());
        QEL_FUZZ_CHECK(details.has_value() == expected.has_value());
        if (details) {
            const boost::json::value encoded(business::encode_business_details(*details));
            QEL_FUZZ_CHECK(core::json::to_json(encoded) == core::json::to_json(expected->value));
            auto again = business::decode_business_details(core::json::Content::from_value(encoded));
            QEL_FUZZ_CHECK(again && *again == *details);
            (void)business::check_business_details(*details);
        }
    }

    const std::optional<Command> expected = content ? expected_command(*content) : std::nullopt;
    auto accepted = fuzz::judged_body<business::BusinessCommand>(body, expected);
    if (!accepted) return 0;
    const business::BusinessCommand& command = accepted->value;
    const boost::json::object encoded = business::encode_business_command(command);
    QEL_FUZZ_CHECK(core::json::to_json(encoded) == core::json::to_json(expected->value));
    auto again = business::decode_business_command(core::json::to_json(encoded));
    QEL_FUZZ_CHECK(again && *again == command);
    QEL_FUZZ_CHECK(business::check_business_command(*again));
    return 0;
}
