// The JSON reader under every body: one pass over any bytes, generic values
// and typed records alike.
//   - The generic value and the buffered form (Content) accept the same texts
//     and refuse the others with the same error; the value holds what the
//     buffer read: each repeated member once, where it first stood, with the
//     value it had last (objects of any size, past the reader's small ones).
//   - A refusal is answered with the extraction's plain-text 400 or 422.
//   - The writer's text of a value reads back as the same value and is written
//     again as the same bytes; rewrite_json gives those bytes straight from
//     the text (the path of JSON the database returns).
//   - Typed records (every member type the decoder knows, and the request
//     bodies not fuzzed by a target of their own) in object and array forms:
//     what decodes is valid JSON, encodes in declared order, and reads back as
//     a record with the same encoding; the bodies' pure checks run on it.
//     The same text decoded through the buffered form (Content, then the
//     record, as the routes whose tag may come last read their bodies) is
//     accepted or refused alike (the messages may differ, as the stream's
//     "trailing characters" after a record's last element does), and what
//     both accept encodes to the same bytes.
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ai_service/guidance.hpp"
#include "audit/verification.hpp"
#include "company/access.hpp"
#include "core/json/content.hpp"
#include "core/json/encode.hpp"
#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "jobs/job_queue.hpp"
#include "support/check.hpp"

namespace qel::fuzz::records {

enum class Colour { red, green, blue };
BOOST_DESCRIBE_ENUM(Colour, red, green, blue)

struct Inner {
    core::Uuid id{};
    std::vector<std::int32_t> values;
    std::optional<Colour> colour;
};
QEL_JSON_RECORD(Inner, "Inner", id, values, colour)

// Every member type of the record decoder.
struct Sample {
    std::int8_t a = 0;
    std::int16_t b = 0;
    std::int32_t c = 0;
    std::int64_t d = 0;
    std::uint8_t e = 0;
    std::uint16_t f = 0;
    std::uint32_t g = 0;
    std::uint64_t h = 0;
    double i = 0;
    bool j = false;
    std::string k;
    Colour l = Colour::red;
    std::vector<std::string> m;
    std::optional<Inner> n;
    std::vector<Inner> o;
    boost::json::value p;
    core::json::Content q;
    std::optional<std::uint64_t> r;
    std::optional<core::Uuid> s;
};
QEL_JSON_RECORD(Sample, "Sample", a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s)
// The array form may leave out the trailing optional members.
constexpr std::size_t qel_json_array_minimum(const Sample*) { return 17; }

}  // namespace qel::fuzz::records

namespace {

using namespace qel;
namespace json = boost::json;

// A refusal's position names a byte of the text: a line it has, and a column
// within that line (one past its end at most, for a text that ends early).
void check_position(const core::json::DecodeError& error, std::string_view text) {
    if (error.line == 0) return;
    std::size_t start = 0;
    for (std::size_t line = 1; line < error.line; ++line) {
        const auto newline = text.find('\n', start);
        QEL_FUZZ_CHECK(newline != std::string_view::npos);
        start = newline + 1;
    }
    const auto end = std::min(text.find('\n', start), text.size());
    QEL_FUZZ_CHECK(error.column <= end - start + 1);
}

template <class T>
void typed(std::string_view body, const Expected<core::json::Content, core::json::DecodeError>& content) {
    // decode_body's own steps, so that the reader's error can be looked at too.
    auto decoded = core::json::decode_json<T>(body);
    std::optional<Expected<T, std::string>> buffered;
    if (content) buffered = core::json::decode_content<T>(*content);
    if (!decoded) {
        check_position(decoded.error(), body);
        fuzz::check_body_refusal(core::json::json_rejection(decoded.error()));
        if (buffered) {
            QEL_FUZZ_CHECK(!*buffered);
            QEL_FUZZ_CHECK(!buffered->error().empty());
        }
        return;
    }
    QEL_FUZZ_CHECK(content);
    const std::string encoded = core::json::encode(*decoded);
    QEL_FUZZ_CHECK(*buffered);
    QEL_FUZZ_CHECK(core::json::encode(**buffered) == encoded);
    auto again = core::json::decode_json<T>(encoded);
    QEL_FUZZ_CHECK(again);
    QEL_FUZZ_CHECK(core::json::encode(*again) == encoded);
    if constexpr (requires { acceptable(*decoded); }) (void)acceptable(*decoded);
}

// The generic value against the buffer read from the same text.
void check_same(const core::json::Content& c, const json::value& v) {
    using Kind = core::json::Content::Kind;
    switch (c.kind) {
        case Kind::null: QEL_FUZZ_CHECK(v.is_null()); return;
        case Kind::boolean: QEL_FUZZ_CHECK(v.is_bool() && v.get_bool() == c.b); return;
        case Kind::u64:
            if (c.u <= static_cast<std::uint64_t>(INT64_MAX))
                QEL_FUZZ_CHECK(v.is_int64() && static_cast<std::uint64_t>(v.get_int64()) == c.u);
            else
                QEL_FUZZ_CHECK(v.is_uint64() && v.get_uint64() == c.u);
            return;
        case Kind::i64: QEL_FUZZ_CHECK(v.is_int64() && v.get_int64() == c.i); return;
        case Kind::f64: {
            QEL_FUZZ_CHECK(v.is_double());
            const double d = v.get_double();
            QEL_FUZZ_CHECK(std::memcmp(&c.f, &d, sizeof d) == 0);
            return;
        }
        case Kind::string: QEL_FUZZ_CHECK(v.is_string() && std::string_view(v.get_string()) == c.s); return;
        case Kind::seq:
            QEL_FUZZ_CHECK(v.is_array() && v.get_array().size() == c.seq.size());
            for (std::size_t i = 0; i < c.seq.size(); ++i) check_same(c.seq[i], v.get_array()[i]);
            return;
        case Kind::map: {
            QEL_FUZZ_CHECK(v.is_object());
            const json::object& object = v.get_object();
            // The names in order of first appearance, each with its last value.
            std::vector<std::pair<std::string_view, const core::json::Content*>> members;
            for (const auto& member : c.map) {
                const std::string_view key = member.first;
                auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
                if (it == members.end())
                    members.emplace_back(key, &member.second);
                else
                    it->second = &member.second;
            }
            QEL_FUZZ_CHECK(object.size() == members.size());
            std::size_t i = 0;
            for (const auto& m : object) {
                QEL_FUZZ_CHECK(std::string_view(m.key()) == members[i].first);
                check_same(*members[i].second, m.value());
                ++i;
            }
            return;
        }
    }
}

void generic(std::string_view text, const Expected<json::value, core::json::DecodeError>& value) {
    auto content = core::json::decode_json<core::json::Content>(text);
    QEL_FUZZ_CHECK(content.has_value() == value.has_value());
    std::string rewritten;
    const bool rewrote = core::json::rewrite_json(text, rewritten);
    QEL_FUZZ_CHECK(rewrote == value.has_value());
    if (!value) {
        fuzz::check_decode_error(value.error());
        check_position(value.error(), text);
        fuzz::check_body_refusal(core::json::json_rejection(value.error()));
        QEL_FUZZ_CHECK(value.error().description() == content.error().description());
        QEL_FUZZ_CHECK(value.error().kind == content.error().kind);
        QEL_FUZZ_CHECK(rewritten.empty());
        return;
    }
    check_same(*content, *value);
    const std::string written = core::json::to_json(*value);
    QEL_FUZZ_CHECK(core::json::json_length(*value) == written.size());
    QEL_FUZZ_CHECK(rewritten == written);
    QEL_FUZZ_CHECK(core::json::to_json(content->to_value()) == written);
    auto reread = core::json::parse_value(written);
    QEL_FUZZ_CHECK(reread && *reread == *value);
    QEL_FUZZ_CHECK(core::json::to_json(*reread) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    auto value = core::json::decode_json<json::value>(text);
    generic(text, value);
    const auto content = core::json::decode_json<core::json::Content>(text);
    typed<fuzz::records::Sample>(text, content);
    typed<std::vector<fuzz::records::Inner>>(text, content);
    typed<ai_service::Context>(text, content);
    typed<audit::Checkpoint>(text, content);
    typed<jobs::Queue>(text, content);
    typed<company::CompanyAccessCommand>(text, content);
    if (auto queue = core::json::decode_json<jobs::Queue>(text); queue && jobs::acceptable(*queue))
        (void)jobs::queue_request_digest(core::Uuid{}, *queue);
    if (auto command = core::json::decode_json<company::CompanyAccessCommand>(text))
        (void)company::access_call(core::Uuid{}, *command);
    return 0;
}
