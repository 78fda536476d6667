/*
 * Reads and judges an agent sync request before the device is authenticated. read_sync_request
 * moves the parsed envelope onto the heap and splits it into body and signature. It checks the
 * exact member sets of the body, the heartbeat and each event, then decodes into SyncBody, whose
 * event bodies point into that envelope. check_sync_values bounds the decoded values against one
 * clock reading and yields the asset; read_and_check_sync_request runs both and marks the request
 * well formed, or returns a default request. event_digest and read_finding judge single events
 * later, and the Decode specialization leaves every refusal to the route.
 */
#include "agent_api/sync_request.hpp"

#include <limits>
#include <type_traits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "agent_api/envelope.hpp"
#include "core/clock.hpp"
#include "core/json/content.hpp"
#include "core/json/stored_text.hpp"
#include "signing/canonical_json.hpp"
#include "signing/tags.hpp"

namespace qel::agent_api {
namespace {

using core::Status;

// A JSON integer (written without fraction or exponent, so never a double
// here) within the range of T.
template <class T>
bool read_integer(const boost::json::value& v, T& out) {
    // For an unsigned T a negative value is refused before the cast, and a value past T's maximum
    // is refused too: a uint16_t field given 70000 reads as false.
    if (const auto* i = v.if_int64()) {
        if constexpr (std::is_signed_v<T>) {
            if (*i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) return false;
        } else {
            // Negatives are ruled out first, so the cast to uint64_t keeps the comparison with T's
            // maximum unsigned.
            if (*i < 0 || static_cast<std::uint64_t>(*i) > std::numeric_limits<T>::max()) return false;
        }
        out = static_cast<T>(*i);
        return true;
    }
    // Boost.JSON keeps non-negative integers above the int64 range as uint64, so this branch
    // covers them; for a signed T the maximum is widened before comparing.
    if (const auto* u = v.if_uint64()) {
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(*u);
        return true;
    }
    return false;
}

template <class T>
bool read_integer_member(const boost::json::object& o, std::string_view name, T& out) {
    // A missing member reads as false, so the caller refuses the body rather than keeping the
    // field's default.
    const auto* v = o.if_contains(name);
    return v && read_integer(*v, out);
}

bool read_text_member(const boost::json::object& o, std::string_view name, std::string& out) {
    const auto* v = o.if_contains(name);
    if (!v || !v->is_string()) return false;
    const auto& s = v->get_string();
    out.assign(s.data(), s.size());
    return true;
}

bool read_heartbeat(const boost::json::object& o, Heartbeat& h) {
    // The && chain stops at the first missing or out-of-range member; the fields not yet read keep
    // their defaults, but the whole read has already failed.
    return read_integer_member(o, "uptime_seconds", h.uptime_seconds) &&
           read_integer_member(o, "host_cpu_basis_points", h.host_cpu_basis_points) &&
           read_integer_member(o, "agent_cpu_basis_points", h.agent_cpu_basis_points) &&
           read_integer_member(o, "agent_rss_bytes", h.agent_rss_bytes) &&
           read_integer_member(o, "memory_used_bytes", h.memory_used_bytes) &&
           read_integer_member(o, "memory_total_bytes", h.memory_total_bytes) &&
           read_integer_member(o, "disk_available_bytes", h.disk_available_bytes) &&
           read_integer_member(o, "disk_total_bytes", h.disk_total_bytes) &&
           read_integer_member(o, "recognizer_state_bytes", h.recognizer_state_bytes) &&
           read_integer_member(o, "spool_depth", h.spool_depth);
}

// The accepted spellings are exactly those kind_name returns, so the two functions cannot
// disagree; any other string is refused.
bool read_kind(const boost::json::value* v, OutboundEventKind& out) {
    if (!v || !v->is_string()) return false;
    const std::string_view name(v->get_string().data(), v->get_string().size());
    for (auto kind : {OutboundEventKind::finding, OutboundEventKind::job_result, OutboundEventKind::agent_notice}) {
        if (name == kind_name(kind)) {
            out = kind;
            return true;
        }
    }
    return false;
}

bool read_event(const boost::json::object& o, OutboundEvent& e) {
    if (!read_text_member(o, "event_id", e.event_id) ||
        !read_integer_member(o, "captured_at_unix_ms", e.captured_at_unix_ms) ||
        !read_kind(o.if_contains("kind"), e.kind))
        return false;
    // The pointer aliases a value inside the request's envelope, so it stays valid only while that
    // envelope lives.
    e.body = o.if_contains("body");
    return e.body && e.body->is_object();
}

// Decodes the typed body; the values are read, never changed.
bool decode_sync_body(const boost::json::object& o, SyncBody& body) {
    if (!read_integer_member(o, "protocol_version", body.protocol_version) ||
        !read_text_member(o, "asset_id", body.asset_id) ||
        !read_integer_member(o, "sent_at_unix_ms", body.sent_at_unix_ms) ||
        !read_text_member(o, "agent_version", body.agent_version))
        return false;
    const auto* accept = o.if_contains("accept_jobs");
    if (!accept || !accept->is_bool()) return false;
    body.accept_jobs = accept->get_bool();
    // at() and get_object() assume read_sync_request has already checked the member sets; decoding
    // an unchecked object here would not be guarded.
    if (!read_heartbeat(o.at("heartbeat").get_object(), body.heartbeat)) return false;
    const auto* events = o.at("events").if_array();
    if (!events) return false;
    // Events are filled in place; on failure the partly filled vector is left behind, and the
    // caller discards the whole request.
    body.events.resize(events->size());
    for (std::size_t i = 0; i < events->size(); ++i)
        if (!read_event((*events)[i].get_object(), body.events[i])) return false;
    return true;
}

// Uppercase digits are refused, so each event id has one spelling.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Any JSON number is taken, whether int64, uint64 or double; large integers become the nearest
// double.
bool number_value(const boost::json::value* v, double& out) {
    if (!v) return false;
    switch (v->kind()) {
        case boost::json::kind::int64: out = static_cast<double>(v->get_int64()); return true;
        case boost::json::kind::uint64: out = static_cast<double>(v->get_uint64()); return true;
        case boost::json::kind::double_: out = v->get_double(); return true;
        default: return false;
    }
}

// Empty text is refused as well as text longer than max_bytes, counted in bytes.
bool bounded_text(const boost::json::value* v, std::size_t max_bytes, std::string& out) {
    if (!v || !v->is_string()) return false;
    const auto& s = v->get_string();
    if (s.empty() || s.size() > max_bytes) return false;
    out.assign(s.data(), s.size());
    return true;
}

}  // namespace

std::string_view kind_name(OutboundEventKind kind) {
    switch (kind) {
        case OutboundEventKind::finding: return "finding";
        case OutboundEventKind::job_result: return "job_result";
        case OutboundEventKind::agent_notice: return "agent_notice";
    }
    // Reached only for a value outside the three enumerators.
    return "agent_notice";
}

core::Outcome<SyncRequest> read_sync_request(boost::json::value request) {
    SyncRequest out;
    // The envelope is moved onto the heap before splitting, so the views that split returns point
    // into storage that a later move of SyncRequest does not relocate.
    out.envelope = std::make_unique<const boost::json::value>(std::move(request));
    auto split = split_signed_envelope(*out.envelope);
    if (!split) return split.status();
    const boost::json::value& body = *split->body;
    // The exact member sets are confirmed before the typed decoding, which relies on them.
    if (!require_exact_keys(body, SYNC_BODY_KEYS).ok()) return Status::bad_request;
    const auto& members = body.get_object();
    if (!require_exact_keys(members.at("heartbeat"), HEARTBEAT_KEYS).ok()) return Status::bad_request;
    // If events is not an array, this loop is skipped and decode_sync_body refuses the body
    // instead.
    if (const auto* events = members.at("events").if_array()) {
        for (const auto& event : *events) {
            if (!require_exact_keys(event, EVENT_KEYS).ok()) return Status::bad_request;
            if (!event.get_object().at("body").is_object()) return Status::bad_request;
        }
    }
    if (!decode_sync_body(members, out.body)) return Status::bad_request;
    // The signed body and signature views are copied out only after decoding succeeded.
    out.signed_body = split->body;
    out.agent_signature_hex = split->agent_signature_hex;
    return out;
}

core::Outcome<core::Uuid> check_sync_values(const SyncBody& body, std::int64_t now_ms) {
    // Checks run in a fixed order, and the first one that fails gives 400.
    if (body.protocol_version != SYNC_PROTOCOL_VERSION) return Status::bad_request;
    if (body.events.size() > MAX_SYNC_EVENTS) return Status::bad_request;
    if (body.agent_version.size() > MAX_AGENT_VERSION_BYTES) return Status::bad_request;
    // now_ms is a wall clock reading (0..2^63), so the window's ends cannot
    // overflow and no difference is ever taken of the agent's value.
    if (body.sent_at_unix_ms < now_ms - SYNC_CLOCK_WINDOW_MS || body.sent_at_unix_ms > now_ms + SYNC_CLOCK_WINDOW_MS)
        return Status::bad_request;
    const Heartbeat& h = body.heartbeat;
    if (h.host_cpu_basis_points > MAX_CPU_BASIS_POINTS) return Status::bad_request;
    if (h.agent_cpu_basis_points > MAX_CPU_BASIS_POINTS) return Status::bad_request;
    // Equal used and total passes; only used above total is refused.
    if (h.memory_used_bytes > h.memory_total_bytes) return Status::bad_request;
    if (h.disk_available_bytes > h.disk_total_bytes) return Status::bad_request;
    // The id is the lock text and the prefix of every event id: only its one
    // canonical spelling names the device.
    auto asset = core::parse_uuid(body.asset_id);
    // The text must round-trip: a spelling that parse_uuid accepts but that uuid_text does not
    // reproduce byte for byte is refused.
    if (!asset || core::uuid_text(*asset) != body.asset_id) return Status::bad_request;
    return *asset;
}

SyncRequest read_and_check_sync_request(boost::json::value request, std::int64_t now_ms) {
    auto read = read_sync_request(std::move(request));
    // The failure status is dropped: the default request has well_formed false, and acceptable
    // turns that into the route's 400.
    if (!read) return SyncRequest{};
    auto asset = check_sync_values(read->body, now_ms);
    if (!asset) return SyncRequest{};
    read->asset = *asset;
    read->now_ms = now_ms;
    read->well_formed = true;
    return std::move(*read);
}

// A refused request has no signed body, so it reports false.
bool stored_texts_hold_nul(const SyncRequest& request) {
    return request.signed_body && core::json::value_holds_nul(*request.signed_body);
}

boost::json::value encode_heartbeat(const Heartbeat& h) {
    boost::json::object o;
    o.reserve(10);
    o["uptime_seconds"] = h.uptime_seconds;
    // The narrower uint16_t and uint32_t fields are widened so that each is stored as an unsigned
    // JSON integer.
    o["host_cpu_basis_points"] = static_cast<std::uint64_t>(h.host_cpu_basis_points);
    o["agent_cpu_basis_points"] = static_cast<std::uint64_t>(h.agent_cpu_basis_points);
    o["agent_rss_bytes"] = h.agent_rss_bytes;
    o["memory_used_bytes"] = h.memory_used_bytes;
    o["memory_total_bytes"] = h.memory_total_bytes;
    o["disk_available_bytes"] = h.disk_available_bytes;
    o["disk_total_bytes"] = h.disk_total_bytes;
    o["recognizer_state_bytes"] = static_cast<std::uint64_t>(h.recognizer_state_bytes);
    o["spool_depth"] = static_cast<std::uint64_t>(h.spool_depth);
    return o;
}

core::Outcome<core::Sha256Digest> event_digest(const OutboundEvent& event, std::string_view asset_text,
                                               std::int64_t now_ms) {
    // The id must be the asset's text, a colon, then 16 lowercase hex digits; with a 36-character
    // asset text the id is exactly 53 bytes.
    const std::string_view id = event.event_id;
    constexpr std::size_t digits = 16;
    if (id.size() != asset_text.size() + 1 + digits || id.substr(0, asset_text.size()) != asset_text ||
        id[asset_text.size()] != ':')
        return Status::bad_request;
    for (char c : id.substr(asset_text.size() + 1))
        if (!is_lower_hex(c)) return Status::bad_request;
    // Capture time may lie anywhere from 0 up to the clock window ahead of now_ms; old events are
    // allowed.
    if (event.captured_at_unix_ms < 0 || event.captured_at_unix_ms > now_ms + SYNC_CLOCK_WINDOW_MS)
        return Status::bad_request;

    if (!event.body || !signing::check_exact_integer(event.captured_at_unix_ms) ||
        !signing::check_canonical_value(*event.body))
        return Status::bad_request;
    // The four members are written in this fixed order, so the digest depends on the order as well
    // as the values.
    signing::CanonicalJsonWriter writer(256);
    if (!writer.begin_canonical_object() || !writer.write_canonical_string_field("event_id", event.event_id) ||
        !writer.write_canonical_number_field("captured_at_unix_ms", event.captured_at_unix_ms) ||
        !writer.write_canonical_string_field("kind", kind_name(event.kind)) ||
        !writer.write_canonical_value_field("body", *event.body) || !writer.end_canonical_struct())
        return Status::bad_request;
    // After the tag is joined, input longer than 16,384 bytes is refused, which caps each event's
    // size.
    auto input = signing::join_signed_bytes(signing::AGENT_EVENT_TAG, writer.text());
    if (!input || input->size() > MAX_EVENT_DIGEST_INPUT_BYTES) return Status::bad_request;
    return core::sha256(std::string_view(*input));
}

core::Outcome<FindingValues> read_finding(const boost::json::value& body) {
    const auto* o = body.if_object();
    if (!o) return Status::bad_request;
    FindingValues f;
    // The signal must be 1 to 128 bytes and the reason 1 to 2048 bytes.
    if (!bounded_text(o->if_contains("signal"), 128, f.signal)) return Status::bad_request;
    if (!bounded_text(o->if_contains("reason"), 2048, f.reason)) return Status::bad_request;
    const auto* severity = o->if_contains("severity");
    if (!severity || !severity->is_string()) return Status::bad_request;
    const std::string_view s(severity->get_string().data(), severity->get_string().size());
    // Severity must be one of these three lowercase words exactly.
    if (s != "info" && s != "warn" && s != "critical") return Status::bad_request;
    f.severity.assign(s);
    if (!number_value(o->if_contains("value"), f.value)) return Status::bad_request;
    if (!number_value(o->if_contains("expected"), f.expected)) return Status::bad_request;
    if (!number_value(o->if_contains("deviation"), f.deviation)) return Status::bad_request;
    return f;
}

}  // namespace qel::agent_api

namespace qel::core::json {

bool Decode<agent_api::SyncRequest>::stream(Parser& p, agent_api::SyncRequest& out) {
    boost::json::value envelope;
    if (!decode_value(p, envelope)) return false;
    // The clock is read once per decode; that reading becomes now_ms for the body's window and for
    // every event's capture time.
    const auto now = static_cast<std::int64_t>(core::unix_time_ms());
    out = agent_api::read_and_check_sync_request(std::move(envelope), now);
    // Returns true even for a refused request, so the decoder's plain-text errors are used only
    // when no JSON value could be read.
    return true;
}

// The same judgement is applied to an already parsed content tree, with its own clock reading.
bool Decode<agent_api::SyncRequest>::content(ContentErrors&, const Content& c, agent_api::SyncRequest& out) {
    const auto now = static_cast<std::int64_t>(core::unix_time_ms());
    out = agent_api::read_and_check_sync_request(c.to_value(), now);
    return true;
}

}  // namespace qel::core::json
