// The learning operation codec, as the desk's `learning` command reaches it:
// the request held as read (Content), then decoded. Whatever decodes must
// encode to an object that decodes again to the same encoding (the desk's
// request digest relies on it), and every refusal carries a message. The
// member matcher of `technician_id` never fails without one.
//
// Judged against the operation's table written here on its own, from the
// value as read (repeats kept): it decodes exactly when it has the shape of one
// of the eight variants (the tag once, a name or a position 0 to 7; triage
// ignoring its other members; every other variant's members once each and
// nothing else, or the array of the tag and the values in order; texts,
// a list of texts, a whole level within 16 signed bits, a boolean, UUID
// texts), and the encoding is exactly the object those values make (the
// name, never the position; UUIDs lower-case hyphenated; texts and tags as
// received). The matcher accepts exactly the 13 bytes "technician_id".
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/decode.hpp"
#include "core/json/write.hpp"
#include "learning/operation.hpp"
#include "support/check.hpp"
#include "support/oracle.hpp"

namespace {

using namespace qel;
using core::json::Content;
namespace json = boost::json;
namespace oracle = fuzz::oracle;

const std::array<oracle::Variant, 8> variants{{
    {"triage", {}},
    {"review", {"tags", "severity", "reason"}},
    {"comfort", {"tag", "level"}},
    {"enroll", {"tag"}},
    {"complete", {"enrollment_id"}},
    {"assess", {"enrollment_id", "passed", "evidence_ref"}},
    {"release", {"reason"}},
    {"credit_work", {"technician_id"}},
}};

std::optional<json::object> expected_operation(const Content& c) {
    // Triage keeps nothing and ignores its members: only its tag counts.
    if (c.kind == Content::Kind::map) {
        const Content* tag = oracle::member(c, "operation");
        const auto tags =
            std::count_if(c.map.begin(), c.map.end(), [](const auto& m) { return m.first == "operation"; });
        if (tag && tags == 1 &&
            ((tag->kind == Content::Kind::u64 && tag->u == 0) || (oracle::text(tag) && tag->s == "triage")))
            return json::object{{"operation", "triage"}};
    }
    auto t = oracle::tagged(c, "operation", variants, true);
    if (!t) return std::nullopt;
    const oracle::Variant& v = variants[t->variant];
    json::object out{{"operation", v.tag}};
    for (std::size_t i = 0; i < v.members.size(); ++i) {
        const std::string_view name = v.members[i];
        const Content& value = *t->values[i];
        if (name == "tags") {
            if (value.kind != Content::Kind::seq) return std::nullopt;
            json::array tags;
            for (const Content& tag : value.seq) {
                if (!oracle::text(&tag)) return std::nullopt;
                tags.emplace_back(tag.s);
            }
            out[name] = std::move(tags);
        } else if (name == "level") {
            const auto n = oracle::integer(&value);
            if (!n || *n < INT16_MIN || *n > INT16_MAX) return std::nullopt;
            out[name] = *n;
        } else if (name == "passed") {
            if (value.kind != Content::Kind::boolean) return std::nullopt;
            out[name] = value.b;
        } else if (name.ends_with("_id")) {
            const std::string* s = oracle::text(&value);
            const auto uuid = s ? oracle::uuid(*s) : std::nullopt;
            if (!uuid) return std::nullopt;
            out[name] = *uuid;
        } else {
            if (!oracle::text(&value)) return std::nullopt;
            out[name] = value.s;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto name = learning::identify_technician_id_field_bytes(std::span<const std::uint8_t>(data, size));
    QEL_FUZZ_CHECK(name || !name.error().empty());
    QEL_FUZZ_CHECK(name.has_value() == (fuzz::text_of(data, size) == "technician_id"));
    if (name) QEL_FUZZ_CHECK(*name == 0);

    auto content = core::json::decode_json<Content>(fuzz::text_of(data, size));
    if (!content) {
        fuzz::check_decode_error(content.error());
        return 0;
    }
    const std::optional<json::object> expected = expected_operation(*content);
    auto op = learning::decode_learning_operation(*content);
    if (!op) {
        QEL_FUZZ_CHECK(!op.error().empty());
        QEL_FUZZ_CHECK(!expected);
        return 0;
    }
    QEL_FUZZ_CHECK(expected);
    const std::string encoded = core::json::to_json(learning::encode_learning_operation(*op));
    QEL_FUZZ_CHECK(encoded == core::json::to_json(*expected));
    auto reread = core::json::decode_json<Content>(encoded);
    QEL_FUZZ_CHECK(reread);
    auto again = learning::decode_learning_operation(*reread);
    QEL_FUZZ_CHECK(again && again->index() == op->index());
    QEL_FUZZ_CHECK(core::json::to_json(learning::encode_learning_operation(*again)) == encoded);
    return 0;
}
