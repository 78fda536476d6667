// Canonical JSON (RFC 8785) and the signed-body checks, over any JSON value the
// body reader gives:
//   - the canonical text reads back as a value whose canonical text is the same
//     bytes (a signature made over one reading verifies over the other);
//   - writing an object member by member, in any order, gives the text of the
//     object written whole (the records of jobs and events are written so);
//   - member order is UTF-16 order, checked against a plain UTF-16 comparison;
//   - every finite double is written as digits that read back as the same double;
//   - a job carrying the value as its payload, signed over its signing message,
//     passes the delivery check, and the signature text decodes as written.
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/hex.hpp"
#include "core/json/decode.hpp"
#include "core/json/write.hpp"
#include "core/text.hpp"
#include "signing/canonical_json.hpp"
#include "signing/job.hpp"
#include "signing/tags.hpp"
#include "support/check.hpp"
#include "support/signer.hpp"

namespace {

using namespace qel;
namespace json = boost::json;

// UTF-16 code units of valid UTF-8.
std::vector<std::uint16_t> utf16(std::string_view s) {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += static_cast<std::size_t>(n);
        if (c < 0x10000) {
            out.push_back(static_cast<std::uint16_t>(c));
        } else {
            c -= 0x10000;
            out.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
        }
    }
    return out;
}

std::string canonical(const json::value& v) {
    signing::CanonicalJsonWriter writer;
    QEL_FUZZ_CHECK(writer.write_canonical_value(v));
    return writer.take();
}

void check_numbers(const json::value& v) {
    switch (v.kind()) {
        case json::kind::double_: {
            const double d = v.get_double();
            if (!std::isfinite(d)) return;
            std::string text;
            signing::write_canonical_number(d, text);
            double back = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
            QEL_FUZZ_CHECK(ec == std::errc{} && end == text.data() + text.size() && back == d);
            return;
        }
        case json::kind::array:
            for (const auto& e : v.get_array()) check_numbers(e);
            return;
        case json::kind::object:
            for (const auto& m : v.get_object()) check_numbers(m.value());
            return;
        default: return;
    }
}

void check_member_order(const json::object& object) {
    std::vector<std::string_view> keys;
    for (const auto& m : object) keys.push_back(m.key());
    for (std::size_t i = 0; i + 1 < keys.size() && i < 16; ++i) {
        const auto& a = keys[i];
        const auto& b = keys[i + 1];
        QEL_FUZZ_CHECK(signing::utf16_less(a, b) == (utf16(a) < utf16(b)));
        QEL_FUZZ_CHECK(!(signing::utf16_less(a, b) && signing::utf16_less(b, a)));
    }
}

void check_record_writer(const json::object& object) {
    signing::CanonicalJsonWriter writer;
    QEL_FUZZ_CHECK(writer.begin_canonical_object());
    // Backwards, so that the writer's own ordering is what counts.
    for (auto it = object.end(); it != object.begin();) {
        --it;
        const std::string_view name = it->key();
        const json::value& value = it->value();
        if (value.is_string()) {
            QEL_FUZZ_CHECK(writer.write_canonical_string_field(name, std::string_view(value.get_string())));
        } else if (value.is_int64() && signing::check_exact_integer(value.get_int64())) {
            QEL_FUZZ_CHECK(writer.write_canonical_number_field(name, value.get_int64()));
        } else if (name == "payload") {
            QEL_FUZZ_CHECK(writer.write_canonical_payload_field(value));
        } else {
            QEL_FUZZ_CHECK(writer.write_canonical_value_field(name, value));
        }
    }
    QEL_FUZZ_CHECK(writer.end_canonical_struct());
    QEL_FUZZ_CHECK(writer.text() == canonical(json::value(object)));
}

void check_signature_text(std::string_view text) {
    auto bytes = signing::decode_hex_64(text);
    if (!bytes) {
        QEL_FUZZ_CHECK(!bytes.error().empty());
        return;
    }
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    QEL_FUZZ_CHECK(core::hex_lower(*bytes) == lower);
}

void check_job(const json::value& payload) {
    signing::SignedJob job;
    job.id = "00000000-0000-4000-8000-000000000001";
    job.asset_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    job.verb = "security.status";
    job.payload = payload;
    job.not_after_unix_ms = 1'800'000'000'000;
    auto message = signing::build_job_signing_message(job);
    if (!message) {
        QEL_FUZZ_CHECK(!signing::check_canonical_value(payload));
        return;
    }
    QEL_FUZZ_CHECK(message->starts_with(signing::JOB_SIGNING_TAG));
    if (message->size() > signing::MAX_JOB_SIGNING_MESSAGE_BYTES) return;
    job.signature_hex = fuzz::signer().sign_hex(*message);
    core::JobPublicKey key;
    key.bytes = fuzz::signer().public_key();
    QEL_FUZZ_CHECK(signing::check_job_for_delivery(job, key));
    job.signature_hex[0] = job.signature_hex[0] == '0' ? '1' : '0';
    QEL_FUZZ_CHECK(!signing::check_job_for_delivery(job, key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    check_signature_text(input);
    auto value = core::json::decode_json<json::value>(input);
    if (!value) return 0;
    check_numbers(*value);
    if (value->is_object()) {
        check_member_order(value->get_object());
        for (const auto& m : value->get_object())
            if (m.value().is_string()) check_signature_text(m.value().get_string());
    }

    auto signed_bytes = signing::canonical_signed_bytes(signing::AGENT_SYNC_TAG, *value);
    const bool safe = signing::check_canonical_value(*value).has_value();
    QEL_FUZZ_CHECK(signed_bytes.has_value() == safe);
    QEL_FUZZ_CHECK(signing::check_signed_json(*value).has_value() == safe);
    if (!safe) {
        QEL_FUZZ_CHECK(signed_bytes.error().starts_with("signed body contains an unsafe value: "));
        return 0;
    }
    const std::string text = canonical(*value);
    QEL_FUZZ_CHECK(*signed_bytes == std::string(signing::AGENT_SYNC_TAG) + text);
    QEL_FUZZ_CHECK(core::is_valid_utf8(text));
    auto reread = core::json::parse_value(text);
    QEL_FUZZ_CHECK(reread);
    QEL_FUZZ_CHECK(canonical(*reread) == text);
    if (value->is_object()) check_record_writer(value->get_object());
    check_job(*value);
    return 0;
}
