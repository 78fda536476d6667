// The JSON reader under every body: one pass over any bytes, generic values
// and typed records alike.
//   - The generic value and the buffered form (Content) accept the same texts
//     and refuse the others with the same error.
//   - A refusal is answered with the extraction's plain-text 400 or 422.
//   - The writer's text of a value reads back as the same value and is written
//     again as the same bytes; rewrite_json gives those bytes straight from
//     the text (the path of JSON the database returns).
//   - Typed records (every member type the decoder knows, and the request
//     bodies not fuzzed by a target of their own) in object and array forms:
//     what decodes is valid JSON, encodes in declared order, and reads back as
//     a record with the same encoding; the bodies' pure checks run on it.
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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
void typed(std::string_view body, bool generic_ok) {
    // decode_body's own steps, so that the reader's error can be looked at too.
    auto decoded = core::json::decode_json<T>(body);
    if (!decoded) {
        check_position(decoded.error(), body);
        fuzz::check_body_refusal(core::json::json_rejection(decoded.error()));
        return;
    }
    QEL_FUZZ_CHECK(generic_ok);
    const std::string encoded = core::json::encode(*decoded);
    auto again = core::json::decode_json<T>(encoded);
    QEL_FUZZ_CHECK(again);
    QEL_FUZZ_CHECK(core::json::encode(*again) == encoded);
    if constexpr (requires { acceptable(*decoded); }) (void)acceptable(*decoded);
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
    const bool ok = value.has_value();
    typed<fuzz::records::Sample>(text, ok);
    typed<std::vector<fuzz::records::Inner>>(text, ok);
    typed<ai_service::Context>(text, ok);
    typed<audit::Checkpoint>(text, ok);
    typed<jobs::Queue>(text, ok);
    typed<company::CompanyAccessCommand>(text, ok);
    if (auto queue = core::json::decode_json<jobs::Queue>(text); queue && jobs::acceptable(*queue))
        (void)jobs::queue_request_digest(core::Uuid{}, *queue);
    if (auto command = core::json::decode_json<company::CompanyAccessCommand>(text))
        (void)company::access_call(core::Uuid{}, *command);
    return 0;
}
