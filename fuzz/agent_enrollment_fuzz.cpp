// The enrolment confirmation body as the server reads it: any JSON value, then
// the envelope, the member set, the typed body and its values as the endpoint
// adapter checks them; for a
// well-formed request what the route checks once the binding is known: the key
// text, then the proof under that key (a key the body names may be any 32
// bytes, so the point checks meet arbitrary encodings).
//
// Held to a table of the request's rules of its own, read from the parsed
// value: a request is accepted exactly when the envelope is {body, a text
// agent_signature_hex}, the body holds exactly the four members, the protocol
// version is the integer 1 and the asset id a UUID in one of its four
// spellings (which names the asset taken), the tenant and key texts; the key
// decodes exactly when it is 64 hexadecimal digits.
//
// A request whose signature is 128 zeros is signed by the target with its own
// key first: the proof over the canonical body must then hold.
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_api/enrollment.hpp"
#include "agent_api/envelope.hpp"
#include "core/hex.hpp"
#include "core/json/extract.hpp"
#include "signing/canonical_json.hpp"
#include "signing/tags.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"
#include "support/oracle.hpp"
#include "support/signer.hpp"

namespace {

using namespace qel;
namespace json = boost::json;
namespace oracle = fuzz::oracle;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 16 bytes a UUID text names in one of its four spellings: 32 digits, the
// 8-4-4-4-12 groups, those in braces, or after "urn:uuid:"; digits in either case.
std::optional<std::array<std::uint8_t, 16>> uuid_bytes(std::string_view text) {
    if (text.size() == 45 && text.starts_with("urn:uuid:")) text.remove_prefix(9);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
            if (hyphen != (text[i] == '-')) return std::nullopt;
            if (!hyphen) digits += text[i];
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hex_digit(digits[2 * i]), lo = hex_digit(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

// The asset the route must take the request for, or nothing when it must refuse it.
std::optional<std::array<std::uint8_t, 16>> confirmation_rules_hold(const json::value& envelope) {
    if (!oracle::exact_members(envelope, {"body", "agent_signature_hex"})) return std::nullopt;
    if (!envelope.get_object().at("agent_signature_hex").is_string()) return std::nullopt;
    const json::value& body = envelope.get_object().at("body");
    if (!oracle::exact_members(body, {"protocol_version", "asset_id", "tenant_id", "agent_public_key_hex"}))
        return std::nullopt;
    const auto& b = body.get_object();
    const json::value& version = b.at("protocol_version");
    const bool one =
        (version.is_int64() && version.get_int64() == 1) || (version.is_uint64() && version.get_uint64() == 1);
    if (!one || !b.at("tenant_id").is_string() || !b.at("agent_public_key_hex").is_string()) return std::nullopt;
    const auto* asset = b.at("asset_id").if_string();
    if (!asset) return std::nullopt;
    return uuid_bytes(std::string_view(asset->data(), asset->size()));
}

bool key_text(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) { return hex_digit(c) >= 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto envelope = core::json::decode_json<boost::json::value>(fuzz::text_of(data, size));
    if (!envelope) {
        fuzz::check_body_refusal(core::json::json_rejection(envelope.error()));
        return 0;
    }
    const auto asset = confirmation_rules_hold(*envelope);
    auto read = agent_api::read_confirmation_request(std::move(*envelope));
    auto accepted = fuzz::adapter_accepts(read ? std::move(*read) : agent_api::ConfirmationRequest{});
    QEL_FUZZ_CHECK(accepted.has_value() == asset.has_value());
    if (!accepted) return 0;
    const agent_api::ConfirmationRequest* request = &accepted->value;
    QEL_FUZZ_CHECK(agent_api::agent_asset(*request) == request->asset);
    QEL_FUZZ_CHECK(std::equal(asset->begin(), asset->end(), request->asset.begin()));
    QEL_FUZZ_CHECK(core::decode_hex_32(request->body.agent_public_key_hex).has_value() ==
                   key_text(request->body.agent_public_key_hex));
    const boost::json::value& body = request->signed_body();
    (void)core::uuid_text(request->asset);

    const auto tag = signing::AGENT_ENROLL_CONFIRM_TAG;
    if (fuzz::asks_for_signature(request->agent_signature_hex)) {
        if (auto message = signing::canonical_signed_bytes(tag, body)) {
            const std::string signature = fuzz::signer().sign_hex(*message);
            QEL_FUZZ_CHECK(agent_api::verify_agent_proof(fuzz::signer().public_key(), signature, tag, body).ok());
        }
        return 0;
    }
    if (auto key = core::decode_hex_32(request->body.agent_public_key_hex))
        (void)agent_api::verify_agent_proof(*key, request->agent_signature_hex, tag, body);
    return 0;
}
