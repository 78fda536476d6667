// A company's security review body as the endpoint adapter reads it: the
// command tagged by "action" (a name only), the adapter's checks, and the
// object the database function receives, which must read back as a command
// with the same encoding that passes the same checks.
//
// Judged against the command's table written here on its own, from the body as
// read (repeats kept): it decodes exactly when it has the shape of one of the
// five variants (each member once, nothing else, UUID texts, a whole revision
// within 64 unsigned bits); the adapter lets it through exactly when its values
// keep their bounds (kind of the six names, provider reference of 1 to 120
// bytes of [A-Za-z0-9_.:-], reason plain text of at most 2000 bytes, revision
// from 1 to 2^63 - 2); and the object sent on is exactly the one the body
// asks for (UUIDs lower-case hyphenated, texts as received).
#include <boost/json/object.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/content.hpp"
#include "core/json/decode.hpp"
#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "security_reviews/review.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"
#include "support/oracle.hpp"

namespace {

using namespace qel;
using core::json::Content;
namespace json = boost::json;
namespace oracle = fuzz::oracle;

const std::array<oracle::Variant, 5> variants{{
    {"request", {"id", "asset_id", "kind", "provider_reference", "reason"}},
    {"approve", {"id", "expected_revision", "reason"}},
    {"deny", {"id", "expected_revision", "reason"}},
    {"escalate", {"id", "expected_revision", "reason"}},
    {"revoke", {"id", "expected_revision", "reason"}},
}};

struct Want {
    json::object command;  // as the database receives it
    bool acceptable = false;
};

std::optional<Want> expected_command(const Content& body) {
    auto t = oracle::tagged(body, "action", variants);
    if (!t) return std::nullopt;
    const oracle::Variant& v = variants[t->variant];
    Want out;
    out.command["action"] = v.tag;
    out.acceptable = true;
    for (std::size_t i = 0; i < v.members.size(); ++i) {
        const std::string_view name = v.members[i];
        const Content& value = *t->values[i];
        if (name == "id" || name == "asset_id") {
            const std::string* s = oracle::text(&value);
            const auto uuid = s ? oracle::uuid(*s) : std::nullopt;
            if (!uuid) return std::nullopt;
            out.command[name] = *uuid;
        } else if (name == "expected_revision") {
            if (value.kind != Content::Kind::u64) return std::nullopt;
            out.command[name] = value.u;
            out.acceptable = out.acceptable && value.u >= 1 && value.u <= 9'223'372'036'854'775'806ULL;
        } else {
            const std::string* s = oracle::text(&value);
            if (!s) return std::nullopt;
            out.command[name] = *s;
            if (name == "kind") {
                constexpr std::array<std::string_view, 6> kinds{"scan_quick",      "scan_full",
                                                                "quarantine_keep", "quarantine_restore",
                                                                "remediation",     "incident_escalation"};
                out.acceptable = out.acceptable && std::find(kinds.begin(), kinds.end(), *s) != kinds.end();
            } else if (name == "provider_reference") {
                out.acceptable = out.acceptable && oracle::plain_text(*s, 120) && oracle::ascii_only(*s, "-_.:");
            } else {
                out.acceptable = out.acceptable && oracle::plain_text(*s, 2000);
            }
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    const auto content = core::json::decode_json<Content>(input);
    const std::optional<Want> expected = content ? expected_command(*content) : std::nullopt;
    auto body = fuzz::judged_body<security_reviews::Review>(input, expected);
    if (!body) return 0;
    const security_reviews::Review& review = body->value;
    const std::string text = core::json::to_json(security_reviews::encode_security_review(review));
    QEL_FUZZ_CHECK(text == core::json::to_json(expected->command));
    auto again = core::json::decode_json<security_reviews::Review>(text);
    QEL_FUZZ_CHECK(again && again->index() == review.index());
    QEL_FUZZ_CHECK(security_reviews::acceptable(*again));
    QEL_FUZZ_CHECK(core::json::to_json(security_reviews::encode_security_review(*again)) == text);
    return 0;
}
