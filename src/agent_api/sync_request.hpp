// The agent sync request: the signed envelope whose body carries the agent's
// identity claim and clock, one heartbeat and a batch of events. Everything
// here is pure: the request's form and values are judged before the device is
// authenticated, from the parsed body and one reading of the clock.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/json/decode.hpp"
#include "core/outcome.hpp"
#include "core/sha256.hpp"
#include "core/uuid.hpp"

namespace qel::agent_api {

// Protocol bounds.
inline constexpr std::uint16_t SYNC_PROTOCOL_VERSION = 1;
inline constexpr std::size_t MAX_SYNC_EVENTS = 64;
inline constexpr std::size_t MAX_AGENT_VERSION_BYTES = 64;
inline constexpr std::int64_t SYNC_CLOCK_WINDOW_MS = 300'000;
inline constexpr std::uint16_t MAX_CPU_BASIS_POINTS = 10'000;
inline constexpr std::size_t MAX_EVENT_DIGEST_INPUT_BYTES = 16'384;
// The route's own body limit: 64 events of up to 16 KiB each fit.
inline constexpr std::size_t SYNC_BODY_LIMIT = 1'100'000;

struct Heartbeat {
    std::uint64_t uptime_seconds = 0;
    std::uint16_t host_cpu_basis_points = 0;
    std::uint16_t agent_cpu_basis_points = 0;
    std::uint64_t agent_rss_bytes = 0;
    std::uint64_t memory_used_bytes = 0;
    std::uint64_t memory_total_bytes = 0;
    std::uint64_t disk_available_bytes = 0;
    std::uint64_t disk_total_bytes = 0;
    std::uint32_t recognizer_state_bytes = 0;
    std::uint32_t spool_depth = 0;
};

enum class OutboundEventKind { finding, job_result, agent_notice };

std::string_view kind_name(OutboundEventKind kind);

struct OutboundEvent {
    std::string event_id;
    std::int64_t captured_at_unix_ms = 0;
    OutboundEventKind kind = OutboundEventKind::agent_notice;
    // The event's body object inside the parsed request, untouched: what the
    // digest covers and what is stored.
    const boost::json::value* body = nullptr;
};

struct SyncBody {
    std::uint16_t protocol_version = 0;
    std::string asset_id;
    std::int64_t sent_at_unix_ms = 0;
    std::string agent_version;
    bool accept_jobs = false;
    Heartbeat heartbeat;
    std::vector<OutboundEvent> events;
};

// The request as the route takes it. The parsed envelope lives on the heap so
// that the body and signature views stay valid when the request is moved; a
// request is never copied. `well_formed` is false when the form or a value was
// refused: the request then ends with 400 before any credential check.
struct SyncRequest {
    std::unique_ptr<const boost::json::value> envelope;
    const boost::json::value* signed_body = nullptr;
    std::string_view agent_signature_hex;
    SyncBody body;
    core::Uuid asset{};
    // The clock read once right after decoding: the window of the body's
    // clock and of every event's capture time.
    std::int64_t now_ms = 0;
    bool well_formed = false;
};

// The envelope, the member sets of the body, its heartbeat and each event, an
// object body in every event, then the typed decoding. Any failure is 400.
core::Outcome<SyncRequest> read_sync_request(boost::json::value request);

// The value bounds of a decoded body against `now_ms`, in their fixed order;
// gives the asset the body names, or 400.
core::Outcome<core::Uuid> check_sync_values(const SyncBody& body, std::int64_t now_ms);

// Both of the above, with `now_ms` as the clock: the request, marked
// well formed when every check passed.
SyncRequest read_and_check_sync_request(boost::json::value request, std::int64_t now_ms);

// The heartbeat as stored: a generic object of its ten members.
boost::json::value encode_heartbeat(const Heartbeat& heartbeat);

// The start, in Unix seconds, of the UTC minute of `sent_at_unix_ms`.
constexpr std::int64_t rollup_bucket_start(std::int64_t sent_at_unix_ms) { return sent_at_unix_ms / 60'000 * 60; }

// The identifier, time and canonical form of one event, checked against the
// device's canonical id text and the sync's clock: its digest, or 400.
core::Outcome<core::Sha256Digest> event_digest(const OutboundEvent& event, std::string_view asset_text,
                                               std::int64_t now_ms);

// The members of a finding's body that are stored in their own columns.
struct FindingValues {
    std::string signal;
    std::string reason;
    std::string severity;
    double value = 0;
    double expected = 0;
    double deviation = 0;
};

// Read in the order signal, reason, severity, value, expected, deviation; 400
// for the first one missing, of another type or outside its rule.
core::Outcome<FindingValues> read_finding(const boost::json::value& body);

// The adapter's pure check (false: 400) and the asset its agent gate authenticates.
inline bool acceptable(const SyncRequest& request) { return request.well_formed; }
inline core::Uuid agent_asset(const SyncRequest& request) { return request.asset; }
// Whether the signed body holds U+0000 in a text (a member name included). Each
// of its texts is either refused by the checks above or stored (the agent
// version, every event's body as jsonb); the signature text is not looked at.
bool stored_texts_hold_nul(const SyncRequest& request);

}  // namespace qel::agent_api

namespace qel::core::json {

// Any JSON value reads as a request; what it holds is judged by
// read_and_check_sync_request (400 ErrorBody, not the decoder's plain-text answers).
template <>
struct Decode<agent_api::SyncRequest> {
    static bool stream(Parser& p, agent_api::SyncRequest& out);
    static bool content(ContentErrors& e, const Content& c, agent_api::SyncRequest& out);
};

}  // namespace qel::core::json
