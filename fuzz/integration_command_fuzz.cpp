// The integration administration body as the endpoint adapter reads it: the
// command tagged by "action" (anywhere among its members, or first in the
// array form), the adapter's checks, and the object the database function
// receives, which must read back as the very same command.
//
// Judged against the command's table written here on its own, from the body as
// read (repeats kept): it decodes exactly when it has the shape of one of the
// five variants (each member once, nothing else, UUID texts, group_id a UUID,
// null or absent, a list of texts for scopes, a whole revision within 64
// signed bits); the adapter lets it through exactly when its values keep their
// bounds (no nil id, a name of at most 100 bytes neither blank nor holding a
// control character, 1 to 3 scopes of the three names, the one audience, a
// revision of at least 1); and the object sent on is exactly the one the body
// asks for.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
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
#include "integrations/command.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"
#include "support/oracle.hpp"

namespace {

using namespace qel;
using core::json::Content;
namespace json = boost::json;
namespace oracle = fuzz::oracle;

const std::array<oracle::Variant, 5> variants{{
    {"create", {"id", "name", "group_id", "scopes", "audience"}, {"group_id"}},
    {"subscribe", {"id", "expected_revision", "subscription_id", "endpoint_id"}},
    {"unsubscribe", {"id", "expected_revision", "subscription_id"}},
    {"rotate", {"id", "expected_revision"}},
    {"revoke", {"id", "expected_revision"}},
}};

struct Want {
    json::object command;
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
        const Content* value = t->values[i];
        if (name.ends_with("id")) {
            if (!value) {
                out.command[name] = nullptr;
                continue;
            }
            const std::string* s = oracle::text(value);
            const auto uuid = s ? oracle::uuid(*s) : std::nullopt;
            if (!uuid) return std::nullopt;
            out.command[name] = *uuid;
            if (name == "id" && oracle::nil_uuid(*uuid)) out.acceptable = false;
        } else if (name == "expected_revision") {
            const auto n = oracle::integer(value);
            if (!n) return std::nullopt;
            out.command[name] = *n;
            if (*n < 1) out.acceptable = false;
        } else if (name == "scopes") {
            if (value->kind != Content::Kind::seq) return std::nullopt;
            json::array scopes;
            constexpr std::array<std::string_view, 3> known{"assets:read", "findings:read", "tickets:read"};
            for (const Content& scope : value->seq) {
                const std::string* s = oracle::text(&scope);
                if (!s) return std::nullopt;
                scopes.emplace_back(*s);
                if (std::find(known.begin(), known.end(), *s) == known.end()) out.acceptable = false;
            }
            if (scopes.empty() || scopes.size() > 3) out.acceptable = false;
            out.command[name] = std::move(scopes);
        } else {
            const std::string* s = oracle::text(value);
            if (!s) return std::nullopt;
            out.command[name] = *s;
            if (name == "name" && !oracle::plain_text(*s, 100)) out.acceptable = false;
            if (name == "audience" && *s != "qel-integrations-v1") out.acceptable = false;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qel;
    const std::string_view input = fuzz::text_of(data, size);
    const auto content = core::json::decode_json<Content>(input);
    const std::optional<Want> expected = content ? expected_command(*content) : std::nullopt;
    auto body = fuzz::judged_body<integrations::IntegrationCommand>(input, expected);
    if (!body) return 0;
    const integrations::IntegrationCommand& command = body->value;
    const std::string text = core::json::to_json(integrations::encode_integration_command(command));
    QEL_FUZZ_CHECK(text == core::json::to_json(expected->command));
    auto again = integrations::decode_integration_command(text);
    QEL_FUZZ_CHECK(again && *again == command);
    QEL_FUZZ_CHECK(integrations::acceptable(*again));
    return 0;
}
