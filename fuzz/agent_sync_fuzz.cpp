// The agent sync body as the server reads it: any JSON value (the reader's
// generic form), then the envelope, the member sets, the typed values and
// their bounds as the endpoint adapter checks them; for a well-formed request
// the proof, and for each event what the sync computes before and after its
// lookups: the event digest, and the finding or job result its body reports.
//
// The first input byte places the clock the route reads right after decoding
// around the body's own `sent_at_unix_ms` (on the window's edges, inside it,
// past it), or fixes it far from any body; the rest is the request.
//
// Every answer is held to a table of the request's rules of its own, read
// from the parsed value: a request is accepted exactly when its envelope and
// member sets are exact, every integer is written as one and fits its width,
// the bounds hold (protocol 1, at most 64 events, a version of at most 64
// bytes, the clock window of 300,000 ms, CPU shares of at most 10,000, used
// within total, the asset id in its one canonical spelling) and no text holds
// U+0000. An event's digest needs its id (the asset's text, a colon, 16
// lowercase hexadecimal digits) and a capture time from 0 to the window past
// now; a finding is read exactly when its members keep their rules; the stored
// heartbeat is its ten members in byte order, as written.
//
// A request whose signature is 128 zeros is signed by the target with its own
// key first: the proof over the canonical body must then hold.
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_api/envelope.hpp"
#include "agent_api/job_exchange.hpp"
#include "agent_api/sync_request.hpp"
#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "signing/canonical_json.hpp"
#include "signing/tags.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"
#include "support/oracle.hpp"
#include "support/signer.hpp"

namespace {

using namespace qel;

// Wide enough for every 64-bit value of either sign and the differences of two.
__extension__ typedef __int128 Wide;
namespace json = boost::json;
namespace oracle = fuzz::oracle;

constexpr std::int64_t fixed_now_ms = 1'800'000'000'000;
constexpr std::int64_t window_ms = 300'000;

// Where the clock stands relative to the body's time, by the first input byte.
constexpr std::array<std::int64_t, 15> clock_offsets{
    0,        1,       -1,       299'999,    -299'999,    300'000, -300'000, 300'001,
    -300'001, 600'000, -600'000, 86'400'000, -86'400'000, 12'345,  -54'321,
};

std::int64_t clock_for(std::uint8_t selector, const json::value& envelope) {
    const auto* object = envelope.if_object();
    const auto* body = object ? object->if_contains("body") : nullptr;
    const auto* fields = body ? body->if_object() : nullptr;
    const auto* sent = fields ? fields->if_contains("sent_at_unix_ms") : nullptr;
    if (selector % 16 == 15 || !sent || !sent->is_int64()) return fixed_now_ms;
    // A wall clock reads from 0 to 2^62 ms for a long while yet.
    const std::int64_t now = sent->get_int64() + clock_offsets[selector % 16];
    return std::clamp<std::int64_t>(now, 0, std::int64_t{1} << 62);
}

// ---- The request's rules, read from the parsed value ----------------------------

// A JSON integer (never a number with a fraction or exponent, which the reader
// keeps as a double) from `min` to `max`.
bool integer_in(const json::value& v, Wide min, Wide max) {
    Wide n = 0;
    if (v.is_int64())
        n = v.get_int64();
    else if (v.is_uint64())
        n = v.get_uint64();
    else
        return false;
    return n >= min && n <= max;
}
constexpr Wide u16_max = 65'535;
constexpr Wide u32_max = 4'294'967'295;
constexpr Wide u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr Wide i64_min = std::numeric_limits<std::int64_t>::min();
constexpr Wide i64_max = std::numeric_limits<std::int64_t>::max();

Wide integer(const json::value& v) { return v.is_int64() ? Wide{v.get_int64()} : Wide{v.get_uint64()}; }

bool text_holds_nul(const json::value& v) {
    switch (v.kind()) {
        case json::kind::string: return v.get_string().find('\0') != json::string::npos;
        case json::kind::array:
            return std::ranges::any_of(v.get_array(), [](const json::value& e) { return text_holds_nul(e); });
        case json::kind::object:
            return std::ranges::any_of(v.get_object(), [](const json::key_value_pair& m) {
                return m.key().find('\0') != std::string_view::npos || text_holds_nul(m.value());
            });
        default: return false;
    }
}

bool canonical_uuid_text(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen != (s[i] == '-')) return false;
        if (!hyphen && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    }
    return true;
}

constexpr std::array<std::string_view, 10> heartbeat_names{"uptime_seconds",         "host_cpu_basis_points",
                                                           "agent_cpu_basis_points", "agent_rss_bytes",
                                                           "memory_used_bytes",      "memory_total_bytes",
                                                           "disk_available_bytes",   "disk_total_bytes",
                                                           "recognizer_state_bytes", "spool_depth"};

Wide width_of(std::string_view heartbeat_member) {
    if (heartbeat_member.find("cpu_basis_points") != std::string_view::npos) return u16_max;
    if (heartbeat_member == "recognizer_state_bytes" || heartbeat_member == "spool_depth") return u32_max;
    return u64_max;
}

bool event_form(const json::value& e) {
    if (!oracle::exact_members(e, {"event_id", "captured_at_unix_ms", "kind", "body"})) return false;
    const auto& o = e.get_object();
    if (!o.at("event_id").is_string() || !integer_in(o.at("captured_at_unix_ms"), i64_min, i64_max)) return false;
    const auto* kind = o.at("kind").if_string();
    if (!kind || (*kind != "finding" && *kind != "job_result" && *kind != "agent_notice")) return false;
    return o.at("body").is_object();
}

// Whether the route must take the request, the clock reading `now`.
bool sync_rules_hold(const json::value& envelope, std::int64_t now) {
    if (!oracle::exact_members(envelope, {"body", "agent_signature_hex"})) return false;
    if (!envelope.get_object().at("agent_signature_hex").is_string()) return false;
    const json::value& body = envelope.get_object().at("body");
    if (!oracle::exact_members(body, {"protocol_version", "asset_id", "sent_at_unix_ms", "agent_version", "accept_jobs",
                                      "heartbeat", "events"}))
        return false;
    const auto& b = body.get_object();
    const json::value& heartbeat = b.at("heartbeat");
    const auto* h = heartbeat.if_object();
    if (!h || h->size() != heartbeat_names.size()) return false;
    for (auto name : heartbeat_names) {
        const auto* v = h->if_contains(name);
        if (!v || !integer_in(*v, 0, width_of(name))) return false;
    }
    const auto* events = b.at("events").if_array();
    if (!events || !std::ranges::all_of(*events, event_form)) return false;
    if (!integer_in(b.at("protocol_version"), 0, u16_max) || !b.at("asset_id").is_string() ||
        !integer_in(b.at("sent_at_unix_ms"), i64_min, i64_max) || !b.at("agent_version").is_string() ||
        !b.at("accept_jobs").is_bool())
        return false;
    // The bounds.
    if (integer(b.at("protocol_version")) != 1) return false;
    if (events->size() > 64) return false;
    if (b.at("agent_version").get_string().size() > 64) return false;
    const Wide skew = integer(b.at("sent_at_unix_ms")) - Wide{now};
    if (skew > window_ms || skew < -window_ms) return false;
    if (integer(h->at("host_cpu_basis_points")) > 10'000 || integer(h->at("agent_cpu_basis_points")) > 10'000)
        return false;
    if (integer(h->at("memory_used_bytes")) > integer(h->at("memory_total_bytes"))) return false;
    if (integer(h->at("disk_available_bytes")) > integer(h->at("disk_total_bytes"))) return false;
    const auto& asset = b.at("asset_id").get_string();
    if (!canonical_uuid_text(std::string_view(asset.data(), asset.size()))) return false;
    return !text_holds_nul(body);
}

// The stored heartbeat: the ten members in byte order of their names, each
// the integer as the request wrote it.
std::string expected_heartbeat(const json::object& h) {
    std::array<std::string_view, 10> names = heartbeat_names;
    std::ranges::sort(names);
    std::string out = "{";
    for (auto name : names) {
        if (out.size() > 1) out += ',';
        out += '"';
        out += name;
        out += "\":";
        const json::value& v = h.at(name);
        out += v.is_int64() ? std::to_string(v.get_int64()) : std::to_string(v.get_uint64());
    }
    return out + "}";
}

bool text_of_bytes(const json::value* v, std::size_t min, std::size_t max) {
    return v && v->is_string() && v->get_string().size() >= min && v->get_string().size() <= max;
}
bool number(const json::value* v) { return v && (v->is_int64() || v->is_uint64() || v->is_double()); }

// A finding's members and their rules.
bool finding_rules_hold(const json::value& body) {
    const auto& o = body.get_object();
    const auto* severity = o.if_contains("severity");
    return text_of_bytes(o.if_contains("signal"), 1, 128) && text_of_bytes(o.if_contains("reason"), 1, 2048) &&
           severity && severity->is_string() &&
           (severity->get_string() == "info" || severity->get_string() == "warn" ||
            severity->get_string() == "critical") &&
           number(o.if_contains("value")) && number(o.if_contains("expected")) && number(o.if_contains("deviation"));
}

bool event_id_form(std::string_view id, std::string_view asset_text) {
    if (id.size() != asset_text.size() + 17 || !id.starts_with(asset_text) || id[asset_text.size()] != ':')
        return false;
    return std::ranges::all_of(id.substr(asset_text.size() + 1),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void check_event(const agent_api::OutboundEvent& event, std::string_view asset_text, std::int64_t now_ms) {
    auto digest = agent_api::event_digest(event, asset_text, now_ms);
    if (!digest) return;
    QEL_FUZZ_CHECK(event_id_form(event.event_id, asset_text));
    QEL_FUZZ_CHECK(event.captured_at_unix_ms >= 0 && event.captured_at_unix_ms <= now_ms + window_ms);
    QEL_FUZZ_CHECK(event.body && event.body->is_object());
    switch (event.kind) {
        case agent_api::OutboundEventKind::finding:
            QEL_FUZZ_CHECK(agent_api::read_finding(*event.body).ok() == finding_rules_hold(*event.body));
            break;
        case agent_api::OutboundEventKind::job_result:
            (void)agent_api::reported_job_id(*event.body);
            if (auto report = agent_api::read_job_result(*event.body)) {
                (void)agent_api::read_security_result(*event.body, now_ms);
                (void)agent_api::read_inventory_result(*event.body);
            }
            break;
        case agent_api::OutboundEventKind::agent_notice: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto envelope = core::json::decode_json<boost::json::value>(fuzz::text_of(data + 1, size - 1));
    if (!envelope) {
        fuzz::check_body_refusal(core::json::json_rejection(envelope.error()));
        return 0;
    }
    const std::int64_t now_ms = clock_for(data[0], *envelope);
    const bool must_accept = sync_rules_hold(*envelope, now_ms);
    auto body = fuzz::adapter_accepts(agent_api::read_and_check_sync_request(std::move(*envelope), now_ms));
    QEL_FUZZ_CHECK(body.has_value() == must_accept);
    if (!body) return 0;
    const agent_api::SyncRequest& request = body->value;
    QEL_FUZZ_CHECK(request.signed_body && request.envelope);
    QEL_FUZZ_CHECK(agent_api::agent_asset(request) == request.asset);
    QEL_FUZZ_CHECK(request.now_ms == now_ms);
    const auto& fields = request.signed_body->get_object();
    QEL_FUZZ_CHECK(core::uuid_text(request.asset) == std::string_view(fields.at("asset_id").get_string()));
    QEL_FUZZ_CHECK(request.body.events.size() == fields.at("events").get_array().size());

    const auto& key = fuzz::signer().public_key();
    if (fuzz::asks_for_signature(request.agent_signature_hex)) {
        if (auto message = signing::canonical_signed_bytes(signing::AGENT_SYNC_TAG, *request.signed_body)) {
            const std::string signature = fuzz::signer().sign_hex(*message);
            QEL_FUZZ_CHECK(
                agent_api::verify_agent_proof(key, signature, signing::AGENT_SYNC_TAG, *request.signed_body).ok());
        }
    } else {
        (void)agent_api::verify_agent_proof(key, request.agent_signature_hex, signing::AGENT_SYNC_TAG,
                                            *request.signed_body);
    }

    const std::string asset_text = core::uuid_text(request.asset);
    for (const auto& event : request.body.events) check_event(event, asset_text, request.now_ms);
    const std::string heartbeat = core::json::to_json(agent_api::encode_heartbeat(request.body.heartbeat));
    QEL_FUZZ_CHECK(heartbeat == expected_heartbeat(fields.at("heartbeat").get_object()));
    return 0;
}
