// The sync request's form and value bounds, judged from the parsed body and a
// fixed clock, each at its boundary; the event identity and digest; the
// finding members; the stored heartbeat and the rollup minute.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent_api/sync.hpp"
#include "agent_api/sync_request.hpp"
#include "core/hex.hpp"
#include "core/json/write.hpp"
#include "core/sha256.hpp"
#include "signing/tags.hpp"

namespace qel::agent_api {
namespace {

using core::Status;

constexpr std::int64_t kNow = 1'700'000'000'000;
const std::string kAsset = "7d3c2a80-1f4e-4b8a-9c61-0a2b3c4d5e6f";
const std::string kOther = "0b6c1f6e-6a59-4c3e-9d55-3f1d2a7c8e01";

boost::json::value parse(std::string_view text) {
    auto v = core::json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : boost::json::value();
}

boost::json::object heartbeat() {
    return parse(R"({"uptime_seconds":10,"host_cpu_basis_points":100,"agent_cpu_basis_points":5,)"
                 R"("agent_rss_bytes":1000,"memory_used_bytes":50,"memory_total_bytes":100,)"
                 R"("disk_available_bytes":70,"disk_total_bytes":200,"recognizer_state_bytes":0,"spool_depth":0})")
        .as_object();
}

boost::json::object event(std::string id = kAsset + ":00ff00ff00ff00ff") {
    boost::json::object e;
    e["event_id"] = id;
    e["captured_at_unix_ms"] = kNow - 1000;
    e["kind"] = "finding";
    e["body"] = parse(R"({"signal":"cpu","reason":"hot","severity":"warn","value":1.5,"expected":1,"deviation":0.5})");
    return e;
}

boost::json::object body() {
    boost::json::object b;
    b["protocol_version"] = 1;
    b["asset_id"] = kAsset;
    b["sent_at_unix_ms"] = kNow;
    b["agent_version"] = "1.2.3";
    b["accept_jobs"] = false;
    b["heartbeat"] = heartbeat();
    b["events"] = boost::json::array{event()};
    return b;
}

boost::json::value envelope(boost::json::value b) {
    boost::json::object e;
    e["body"] = std::move(b);
    e["agent_signature_hex"] = std::string(128, '0');
    return e;
}

// The request's status as the route judges it before any credential.
Status judged(const boost::json::value& request) {
    SyncRequest r = read_and_check_sync_request(request, kNow);
    return r.well_formed ? Status::ok : Status::bad_request;
}

Status judged_text(const std::string& text) { return judged(parse(text)); }

TEST(SyncRequest, WellFormedRequestDecodesEveryMember) {
    SyncRequest r = read_and_check_sync_request(envelope(body()), kNow);
    ASSERT_TRUE(r.well_formed);
    EXPECT_EQ(core::uuid_text(r.asset), kAsset);
    EXPECT_EQ(r.now_ms, kNow);
    EXPECT_EQ(r.body.sent_at_unix_ms, kNow);
    EXPECT_EQ(r.body.heartbeat.disk_total_bytes, 200u);
    ASSERT_EQ(r.body.events.size(), 1u);
    EXPECT_EQ(r.body.events[0].kind, OutboundEventKind::finding);
    EXPECT_EQ(r.signed_body, &r.envelope->as_object().at("body"));
    // Moving the request keeps its views into the parsed body.
    SyncRequest moved = std::move(r);
    EXPECT_EQ(moved.body.events[0].body,
              &moved.signed_body->as_object().at("events").as_array()[0].as_object().at("body"));
    EXPECT_EQ(moved.agent_signature_hex, std::string(128, '0'));
}

TEST(SyncRequest, ShapeAndDecodingRefusals) {
    struct Case {
        const char* name;
        std::function<void(boost::json::object&)> change;
        Status status;
    };
    auto in_event = [](auto f) { return [f](boost::json::object& b) { f(b["events"].as_array()[0].as_object()); }; };
    const std::vector<Case> cases = {
        {"as sent", [](auto&) {}, Status::ok},
        {"eighth member", [](auto& b) { b["extra"] = 1; }, Status::bad_request},
        {"no accept_jobs", [](auto& b) { b.erase("accept_jobs"); }, Status::bad_request},
        {"eleventh heartbeat member", [](auto& b) { b["heartbeat"].as_object()["x"] = 1; }, Status::bad_request},
        {"heartbeat not an object", [](auto& b) { b["heartbeat"] = boost::json::array{}; }, Status::bad_request},
        {"fifth event member", in_event([](auto& e) { e["x"] = 1; }), Status::bad_request},
        {"event body an array", in_event([](auto& e) { e["body"] = boost::json::array{}; }), Status::bad_request},
        {"event body a text", in_event([](auto& e) { e["body"] = "x"; }), Status::bad_request},
        {"event body null", in_event([](auto& e) { e["body"] = nullptr; }), Status::bad_request},
        {"empty events", [](auto& b) { b["events"] = boost::json::array{}; }, Status::ok},
        {"events null", [](auto& b) { b["events"] = nullptr; }, Status::bad_request},
        {"events an object", [](auto& b) { b["events"] = boost::json::object{}; }, Status::bad_request},
        {"kind capitalised", in_event([](auto& e) { e["kind"] = "Finding"; }), Status::bad_request},
        {"kind with a space", in_event([](auto& e) { e["kind"] = "finding "; }), Status::bad_request},
        {"kind job_result", in_event([](auto& e) { e["kind"] = "job_result"; }), Status::ok},
        {"kind agent_notice", in_event([](auto& e) { e["kind"] = "agent_notice"; }), Status::ok},
        {"protocol_version 70000", [](auto& b) { b["protocol_version"] = 70000; }, Status::bad_request},
        {"protocol_version 2", [](auto& b) { b["protocol_version"] = 2; }, Status::bad_request},
        {"protocol_version null", [](auto& b) { b["protocol_version"] = nullptr; }, Status::bad_request},
        {"recognizer_state_bytes 2^32",
         [](auto& b) { b["heartbeat"].as_object()["recognizer_state_bytes"] = 4'294'967'296LL; }, Status::bad_request},
        {"recognizer_state_bytes 2^32-1",
         [](auto& b) { b["heartbeat"].as_object()["recognizer_state_bytes"] = 4'294'967'295LL; }, Status::ok},
        {"negative spool_depth", [](auto& b) { b["heartbeat"].as_object()["spool_depth"] = -1; }, Status::bad_request},
        {"uptime 2^64-1 decodes",
         [](auto& b) { b["heartbeat"].as_object()["uptime_seconds"] = std::numeric_limits<std::uint64_t>::max(); },
         Status::ok},
        {"heartbeat value 2^53 decodes",
         [](auto& b) { b["heartbeat"].as_object()["agent_rss_bytes"] = 9'007'199'254'740'992LL; }, Status::ok},
        {"accept_jobs as text", [](auto& b) { b["accept_jobs"] = "true"; }, Status::bad_request},
        {"accept_jobs as 1", [](auto& b) { b["accept_jobs"] = 1; }, Status::bad_request},
        {"asset_id a number", [](auto& b) { b["asset_id"] = 1; }, Status::bad_request},
        {"captured_at a text", in_event([](auto& e) { e["captured_at_unix_ms"] = "1"; }), Status::bad_request},
        {"event_id a number", in_event([](auto& e) { e["event_id"] = 1; }), Status::bad_request},
    };
    for (const auto& c : cases) {
        auto b = body();
        c.change(b);
        EXPECT_EQ(judged(envelope(b)), c.status) << c.name;
    }
}

TEST(SyncRequest, IntegersAreWrittenWithoutFractionOrExponent) {
    const std::string good = core::json::to_json(envelope(body()));
    ASSERT_EQ(judged_text(good), Status::ok);
    auto replaced = [&](std::string from, std::string to) {
        std::string t = good;
        auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return t.replace(at, from.size(), to);
    };
    EXPECT_EQ(judged_text(replaced("\"protocol_version\":1", "\"protocol_version\":1.0")), Status::bad_request);
    EXPECT_EQ(judged_text(replaced("\"spool_depth\":0", "\"spool_depth\":0e0")), Status::bad_request);
    EXPECT_EQ(judged_text(replaced("\"uptime_seconds\":10", "\"uptime_seconds\":1e1")), Status::bad_request);
    // Members in any order, and a repeated member counts once with its last value.
    EXPECT_EQ(judged_text(replaced("{\"accept_jobs\"", "{\"accept_jobs\":true,\"accept_jobs\"")), Status::ok);
    // The envelope: exactly its two members, the signature a text.
    EXPECT_EQ(judged_text(replaced("\"agent_signature_hex\":\"", "\"x\":1,\"agent_signature_hex\":\"")),
              Status::bad_request);
    EXPECT_EQ(judged_text(R"({"body":{},"agent_signature_hex":1})"), Status::bad_request);
    EXPECT_EQ(judged_text("[]"), Status::bad_request);
}

TEST(SyncRequest, ValueBoundsAtTheirEdges) {
    struct Case {
        const char* name;
        std::function<void(boost::json::object&)> change;
        Status status;
    };
    auto hb = [](const char* member, std::uint64_t v) {
        return [member, v](boost::json::object& b) { b["heartbeat"].as_object()[member] = v; };
    };
    auto events = [](std::size_t n) {
        return [n](boost::json::object& b) {
            boost::json::array a;
            for (std::size_t i = 0; i < n; ++i) a.push_back(event());
            b["events"] = std::move(a);
        };
    };
    const std::vector<Case> cases = {
        {"sent 300000 ms early", [](auto& b) { b["sent_at_unix_ms"] = kNow - 300'000; }, Status::ok},
        {"sent 300000 ms late", [](auto& b) { b["sent_at_unix_ms"] = kNow + 300'000; }, Status::ok},
        {"sent 300001 ms early", [](auto& b) { b["sent_at_unix_ms"] = kNow - 300'001; }, Status::bad_request},
        {"sent 300001 ms late", [](auto& b) { b["sent_at_unix_ms"] = kNow + 300'001; }, Status::bad_request},
        {"sent at INT64_MIN", [](auto& b) { b["sent_at_unix_ms"] = std::numeric_limits<std::int64_t>::min(); },
         Status::bad_request},
        {"sent at INT64_MAX", [](auto& b) { b["sent_at_unix_ms"] = std::numeric_limits<std::int64_t>::max(); },
         Status::bad_request},
        {"host cpu 10000", hb("host_cpu_basis_points", 10'000), Status::ok},
        {"host cpu 10001", hb("host_cpu_basis_points", 10'001), Status::bad_request},
        {"agent cpu 10000", hb("agent_cpu_basis_points", 10'000), Status::ok},
        {"agent cpu 10001", hb("agent_cpu_basis_points", 10'001), Status::bad_request},
        {"memory used = total", hb("memory_used_bytes", 100), Status::ok},
        {"memory used = total + 1", hb("memory_used_bytes", 101), Status::bad_request},
        {"disk available = total", hb("disk_available_bytes", 200), Status::ok},
        {"disk available = total + 1", hb("disk_available_bytes", 201), Status::bad_request},
        {"agent_version 64 bytes", [](auto& b) { b["agent_version"] = std::string(64, 'v'); }, Status::ok},
        {"agent_version empty", [](auto& b) { b["agent_version"] = ""; }, Status::ok},
        {"agent_version 65 bytes", [](auto& b) { b["agent_version"] = std::string(65, 'v'); }, Status::bad_request},
        {"agent_version 22 three-byte characters",
         [](auto& b) {
             std::string v;
             for (int i = 0; i < 22; ++i) v += "\xe2\x82\xac";
             b["agent_version"] = v;
         },
         Status::bad_request},
        {"64 events", events(64), Status::ok},
        {"65 events", events(65), Status::bad_request},
        {"asset_id upper case", [](auto& b) { b["asset_id"] = "7D3C2A80-1F4E-4B8A-9C61-0A2B3C4D5E6F"; },
         Status::bad_request},
        {"asset_id braced", [](auto& b) { b["asset_id"] = "{" + kAsset + "}"; }, Status::bad_request},
        {"asset_id URN", [](auto& b) { b["asset_id"] = "urn:uuid:" + kAsset; }, Status::bad_request},
        {"asset_id simple", [](auto& b) { b["asset_id"] = "7d3c2a801f4e4b8a9c610a2b3c4d5e6f"; }, Status::bad_request},
        {"asset_id not a UUID", [](auto& b) { b["asset_id"] = "asset-1"; }, Status::bad_request},
    };
    for (const auto& c : cases) {
        auto b = body();
        c.change(b);
        EXPECT_EQ(judged(envelope(b)), c.status) << c.name;
    }
}

TEST(SyncRequest, ValueChecksRunOnTheDecodedBodyWithTheGivenClock) {
    SyncRequest r = read_and_check_sync_request(envelope(body()), kNow);
    ASSERT_TRUE(r.well_formed);
    EXPECT_TRUE(check_sync_values(r.body, kNow + 300'000).ok());
    EXPECT_EQ(check_sync_values(r.body, kNow + 300'001).status(), Status::bad_request);
    EXPECT_EQ(check_sync_values(r.body, 0).status(), Status::bad_request);
}

OutboundEvent decoded_event(const boost::json::object& e, boost::json::value& holder) {
    auto b = body();
    b["events"] = boost::json::array{e};
    holder = envelope(b);
    SyncRequest r = read_and_check_sync_request(holder, kNow);
    EXPECT_TRUE(r.well_formed);
    OutboundEvent out = r.body.events.at(0);
    // Keep the body alive with the holder: point into it, not into the request.
    out.body = &holder.as_object().at("body").as_object().at("events").as_array()[0].as_object().at("body");
    return out;
}

Status event_status(const boost::json::object& e, std::int64_t now = kNow) {
    boost::json::value holder;
    OutboundEvent ev = decoded_event(e, holder);
    return event_digest(ev, kAsset, now).status();
}

TEST(SyncEvent, IdentifierAndTimeBounds) {
    auto with_id = [](std::string id) { return event(std::move(id)); };
    auto captured = [](std::int64_t at) {
        auto e = event();
        e["captured_at_unix_ms"] = at;
        return e;
    };
    EXPECT_EQ(event_status(with_id(kAsset + ":00ff00ff00ff00ff")), Status::ok);
    EXPECT_EQ(event_status(with_id(kAsset + ":00FF00FF00FF00FF")), Status::bad_request);
    EXPECT_EQ(event_status(with_id(kAsset + ":00ff00ff00ff00f")), Status::bad_request);
    EXPECT_EQ(event_status(with_id(kAsset + ":00ff00ff00ff00ff0")), Status::bad_request);
    EXPECT_EQ(event_status(with_id(kOther + ":00ff00ff00ff00ff")), Status::bad_request);
    EXPECT_EQ(event_status(with_id(kAsset + "-00ff00ff00ff00ff")), Status::bad_request);
    EXPECT_EQ(event_status(with_id(kAsset + ":00ff00ff00ff00fg")), Status::bad_request);
    EXPECT_EQ(event_status(captured(kNow + 300'000)), Status::ok);
    EXPECT_EQ(event_status(captured(kNow + 300'001)), Status::bad_request);
    EXPECT_EQ(event_status(captured(0)), Status::ok);
    EXPECT_EQ(event_status(captured(-1)), Status::bad_request);
}

TEST(SyncEvent, CanonicalFormAndDigestInputBounds) {
    auto with_body = [](boost::json::value b) {
        auto e = event();
        e["kind"] = "agent_notice";
        e["body"] = std::move(b);
        return e;
    };
    boost::json::object big;
    big["x"] = 9'007'199'254'740'992LL;
    EXPECT_EQ(event_status(with_body(big)), Status::bad_request);
    big["x"] = 9'007'199'254'740'991LL;
    EXPECT_EQ(event_status(with_body(big)), Status::ok);

    // The digest input is the 10-byte tag and the canonical record
    // {"body":{"t":"…"},"captured_at_unix_ms":N,"event_id":"…","kind":"agent_notice"}.
    const auto e = with_body(boost::json::object{{"t", ""}});
    boost::json::value holder;
    OutboundEvent ev = decoded_event(e, holder);
    const std::string fixed = std::string(signing::AGENT_EVENT_TAG) + R"({"body":{"t":""},"captured_at_unix_ms":)" +
                              std::to_string(kNow - 1000) + R"(,"event_id":")" + ev.event_id +
                              R"(","kind":"agent_notice"})";
    EXPECT_EQ(*event_digest(ev, kAsset, kNow), core::sha256(std::string_view(fixed)));
    const std::size_t room = MAX_EVENT_DIGEST_INPUT_BYTES - fixed.size();
    EXPECT_EQ(event_status(with_body(boost::json::object{{"t", std::string(room, 'a')}})), Status::ok);
    EXPECT_EQ(event_status(with_body(boost::json::object{{"t", std::string(room + 1, 'a')}})), Status::bad_request);
}

TEST(SyncEvent, DigestIgnoresMemberOrderAndWhitespace) {
    auto e1 = event();
    e1["body"] = parse(R"({"b":2,"a":{"y":1,"x":[1,2.5]}})");
    auto e2 = event();
    e2["body"] = parse("{ \"a\" : {\"x\":[1, 2.50], \"y\":1},\n\"b\":2 }");
    boost::json::value h1, h2;
    auto d1 = event_digest(decoded_event(e1, h1), kAsset, kNow);
    auto d2 = event_digest(decoded_event(e2, h2), kAsset, kNow);
    ASSERT_TRUE(d1 && d2);
    EXPECT_EQ(*d1, *d2);
    auto e3 = event();
    e3["kind"] = "agent_notice";
    e3["body"] = e1["body"];
    boost::json::value h3;
    EXPECT_NE(*event_digest(decoded_event(e3, h3), kAsset, kNow), *d1);
}

TEST(SyncEvent, FindingMembers) {
    auto finding = [](std::function<void(boost::json::object&)> change) {
        auto b = parse(R"({"signal":"cpu","reason":"hot","severity":"warn","value":1.5,"expected":1,"deviation":0.5,)"
                       R"("extra":[1]})")
                     .as_object();
        change(b);
        return read_finding(b);
    };
    auto ok = finding([](auto&) {});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->signal, "cpu");
    EXPECT_EQ(ok->value, 1.5);
    EXPECT_EQ(ok->expected, 1.0);
    EXPECT_EQ(ok->deviation, 0.5);
    struct Case {
        const char* name;
        std::function<void(boost::json::object&)> change;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"128-byte signal", [](auto& b) { b["signal"] = std::string(128, 's'); }, true},
        {"129-byte signal", [](auto& b) { b["signal"] = std::string(129, 's'); }, false},
        {"empty signal", [](auto& b) { b["signal"] = ""; }, false},
        {"2048-byte reason", [](auto& b) { b["reason"] = std::string(2048, 'r'); }, true},
        {"2049-byte reason", [](auto& b) { b["reason"] = std::string(2049, 'r'); }, false},
        {"empty reason", [](auto& b) { b["reason"] = ""; }, false},
        {"severity info", [](auto& b) { b["severity"] = "info"; }, true},
        {"severity critical", [](auto& b) { b["severity"] = "critical"; }, true},
        {"severity Warn", [](auto& b) { b["severity"] = "Warn"; }, false},
        {"value a text", [](auto& b) { b["value"] = "1"; }, false},
        {"value missing", [](auto& b) { b.erase("value"); }, false},
        {"expected null", [](auto& b) { b["expected"] = nullptr; }, false},
        {"deviation negative integer", [](auto& b) { b["deviation"] = -3; }, true},
        {"signal missing", [](auto& b) { b.erase("signal"); }, false},
    };
    for (const auto& c : cases) EXPECT_EQ(finding(c.change).ok(), c.accepted) << c.name;
}

TEST(SyncHeartbeat, EncodedInByteOrderOfNames) {
    SyncRequest r = read_and_check_sync_request(envelope(body()), kNow);
    ASSERT_TRUE(r.well_formed);
    EXPECT_EQ(core::json::to_json(encode_heartbeat(r.body.heartbeat)),
              R"({"agent_cpu_basis_points":5,"agent_rss_bytes":1000,"disk_available_bytes":70,)"
              R"("disk_total_bytes":200,"host_cpu_basis_points":100,"memory_total_bytes":100,)"
              R"("memory_used_bytes":50,"recognizer_state_bytes":0,"spool_depth":0,"uptime_seconds":10})");
}

TEST(SyncHeartbeat, RollupMinute) {
    EXPECT_EQ(rollup_bucket_start(1'700'000'059'999), 1'700'000'040);
    EXPECT_EQ(rollup_bucket_start(1'700'000'040'000), 1'700'000'040);
    EXPECT_EQ(rollup_bucket_start(1'700'000'039'999), 1'699'999'980);
}

// PostgreSQL cannot store U+0000 in a text or jsonb: the agent version and
// every event body are stored, so a NUL in them is refused before the device is
// authenticated. The signature text is only checked, never stored.
TEST(SyncRequest, NulInAStoredTextIsFound) {
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        std::function<void(boost::json::object&)> change;
        bool holds;
    };
    auto in_event = [](auto f) { return [f](boost::json::object& b) { f(b["events"].as_array()[0].as_object()); }; };
    const std::vector<Case> cases = {
        {"as sent", [](auto&) {}, false},
        {"agent version", [&](auto& b) { b["agent_version"] = "1.2" + nul; }, true},
        {"finding reason", in_event([&](auto& e) { e["body"].as_object()["reason"] = "h" + nul; }), true},
        {"notice text", in_event([&](auto& e) {
             e["kind"] = "agent_notice";
             e["body"] = boost::json::object{{"t", nul}};
         }),
         true},
        {"notice member name", in_event([&](auto& e) {
             e["kind"] = "agent_notice";
             e["body"] = boost::json::object{{"t" + nul, 1}};
         }),
         true},
        {"notice with other control characters", in_event([&](auto& e) {
             e["kind"] = "agent_notice";
             e["body"] = boost::json::object{{"t", "\x01\t"}};
         }),
         false},
    };
    for (const auto& c : cases) {
        boost::json::object b = body();
        c.change(b);
        SyncRequest r = read_and_check_sync_request(envelope(b), kNow);
        ASSERT_TRUE(r.well_formed) << c.name;
        EXPECT_EQ(stored_texts_hold_nul(r), c.holds) << c.name;
    }
    boost::json::value signed_with_nul = envelope(body());
    signed_with_nul.as_object()["agent_signature_hex"] = nul + std::string(127, '0');
    SyncRequest r = read_and_check_sync_request(signed_with_nul, kNow);
    ASSERT_TRUE(r.well_formed);
    EXPECT_FALSE(stored_texts_hold_nul(r));
}

TEST(SyncAnswer, MembersInByteOrder) {
    EXPECT_EQ(sync_answer_text({}, {}), R"({"acknowledged_event_ids":[],"jobs":[],"protocol_version":1})");
    const std::string id = kAsset + ":00ff00ff00ff00ff";
    EXPECT_EQ(sync_answer_text({id, id}, {}),
              R"({"acknowledged_event_ids":[")" + id + R"(",")" + id + R"("],"jobs":[],"protocol_version":1})");
}

}  // namespace
}  // namespace qel::agent_api
