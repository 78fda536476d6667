// The body of a billing quote as the endpoint adapter reads it: the record
// decoder (a unit enum among its members, object and array forms), the
// adapter's checks, then what the route computes before any database work: the
// price and its snapshot, and the request JSON its digest covers, which must
// read back as the same input.
//
// Judged against a table of our own, from the body as read (repeats kept):
//   - the record decodes exactly when the body is the three members once each
//     (or the array of their three values), a plan of the three names (or
//     a map of one name around null), devices
//     a whole number within 32 unsigned bits and add-ons a list of texts;
//   - the adapter lets it through exactly when devices are at most 10,000, 0
//     only on msp, and no add-on is asked for;
//   - the digest's text and the snapshot are, byte for byte, those the price
//     book gives for the plan and the devices.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "billing/quote.hpp"
#include "core/json/content.hpp"
#include "core/json/decode.hpp"
#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"
#include "support/oracle.hpp"

namespace {

using namespace qel;
using core::json::Content;

struct Input {
    std::string plan;
    std::uint64_t devices = 0;
    bool add_ons = false;  // any asked for
};

// The input the body holds, when its shape is the record's.
std::optional<Input> shape(const Content& body) {
    const Content* plan = nullptr;
    const Content* devices = nullptr;
    const Content* add_ons = nullptr;
    if (body.kind == Content::Kind::seq) {
        if (body.seq.size() != 3) return std::nullopt;
        plan = &body.seq[0], devices = &body.seq[1], add_ons = &body.seq[2];
    } else {
        if (body.kind != Content::Kind::map || body.map.size() != 3 || fuzz::oracle::repeats(body)) return std::nullopt;
        plan = fuzz::oracle::member(body, "plan");
        devices = fuzz::oracle::member(body, "devices");
        add_ons = fuzz::oracle::member(body, "add_ons");
        if (!plan || !devices || !add_ons) return std::nullopt;
    }
    Input input;
    // The plan's name, or the one-member map of the name around null.
    const std::string* name = fuzz::oracle::text(plan);
    if (plan->kind == Content::Kind::map && plan->map.size() == 1 && plan->map[0].second.kind == Content::Kind::null)
        name = &plan->map[0].first;
    if (!name || (*name != "personal" && *name != "household" && *name != "msp")) return std::nullopt;
    input.plan = *name;
    if (devices->kind != Content::Kind::u64 || devices->u > UINT32_MAX) return std::nullopt;
    input.devices = devices->u;
    if (add_ons->kind != Content::Kind::seq) return std::nullopt;
    for (const Content& add_on : add_ons->seq)
        if (add_on.kind != Content::Kind::string) return std::nullopt;
    input.add_ons = !add_ons->seq.empty();
    return input;
}

bool acceptable_input(const Input& input) {
    return input.devices <= 10'000 && (input.devices > 0 || input.plan == "msp") && !input.add_ons;
}

// The snapshot as the price book makes it, keys in byte order.
std::string expected_snapshot(const Input& input) {
    struct Line {
        std::string_view code;
        std::uint64_t unit;
        std::uint64_t quantity;
    };
    std::array<Line, 2> lines{};
    std::size_t count = 0;
    std::uint64_t limit = input.devices;
    if (input.plan == "personal") {
        lines[count++] = {"personal-device", 500, input.devices};
    } else if (input.plan == "household") {
        lines[count++] = {"household-base", 1200, 1};
        if (input.devices >= 4) lines[count++] = {"household-extra-device", 400, input.devices - 3};
        if (limit < 3) limit = 3;
    } else {
        lines[count++] = {"msp-base", 4900, 1};
        if (input.devices > 0) lines[count++] = {"msp-device", 300, input.devices};
    }
    std::uint64_t subtotal = 0;
    std::string text = "{\"checkout_enabled\":false,\"currency\":\"usd\",\"device_limit\":" + std::to_string(limit) +
                       ",\"interval\":\"month\",\"lines\":[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ',';
        text += "{\"code\":\"" + std::string(lines[i].code) + "\",\"quantity\":" + std::to_string(lines[i].quantity) +
                ",\"unit_amount_minor\":" + std::to_string(lines[i].unit) + "}";
        subtotal += lines[i].unit * lines[i].quantity;
    }
    text += "],\"live_transactions_enabled\":false,\"price_book\":\"approved-2026-09-27-v1\",\"subtotal_minor\":" +
            std::to_string(subtotal) +
            ",\"tax_status\":\"not_calculated_checkout_requires_tax_review\",\"tools\":[\"core-agent\","
            "\"inventory\",\"monitoring\"]}";
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    const auto content = core::json::decode_json<Content>(text);
    const std::optional<Input> expected = content ? shape(*content) : std::nullopt;

    auto decoded = core::json::decode_body<billing::QuoteInput>(text);
    if (!decoded) {
        fuzz::check_body_refusal(decoded.error());
        QEL_FUZZ_CHECK(!expected);
        return 0;
    }
    QEL_FUZZ_CHECK(expected);
    const std::string json = billing::quote_request_json(*decoded);
    auto again = core::json::decode_json<billing::QuoteInput>(json);
    QEL_FUZZ_CHECK(again);
    QEL_FUZZ_CHECK(again->plan == decoded->plan && again->devices == decoded->devices &&
                   again->add_ons == decoded->add_ons);
    auto body = fuzz::adapter_accepts(std::move(*decoded));
    QEL_FUZZ_CHECK(body.has_value() == acceptable_input(*expected));
    if (!body) return 0;
    const billing::QuoteInput& input = body->value;
    QEL_FUZZ_CHECK(json == "{\"plan\":\"" + expected->plan + "\",\"devices\":" + std::to_string(expected->devices) +
                               ",\"add_ons\":[]}");
    const billing::QuoteSnapshot snapshot = billing::price_quote(input.plan, input.devices);
    const std::string snapshot_text = core::json::to_json(billing::encode_quote_snapshot(snapshot));
    QEL_FUZZ_CHECK(snapshot_text == expected_snapshot(*expected));
    (void)billing::quote_request_digest(input);
    return 0;
}
