/*
 * Checks the server's ordinary answers on one port over HTTP/1.1 and HTTP/2 with prior knowledge.
 * The cases cover the health body and its headers, HEAD, path and method refusals, request body
 * limits and content-type checks, the early answer to a POST whose body is never read, and the
 * refusal to upgrade to h2c. Each test gets its own TestServer through the Serving fixture and
 * mostly loops over both versions, tracing each case so a failure names it. Every answer, refusals
 * included, must carry exactly one cache-control: no-store.
 */
#include <gtest/gtest.h>

#include "core/layers.hpp"
#include "h2_client.hpp"
#include "support/http_client.hpp"
#include "test_server.hpp"

namespace qel::test {
namespace {

// 117 bytes long, the content-length the health tests expect for both GET and HEAD.
constexpr std::string_view health_body =
    R"({"agent_protocol_enabled":false,"agent_sync_enabled":true,"production_admitted":false,)"
    R"("status":"engineering-preview"})";

// Each protocol-agnostic case runs once per entry.
const HttpVersion versions[] = {HttpVersion::http1_1, HttpVersion::http2_prior_knowledge};

std::string name(HttpVersion v) { return v == HttpVersion::http1_1 ? "HTTP/1.1" : "HTTP/2"; }

void expect_no_store_once(const HttpResponse& r) {
    EXPECT_EQ(r.header_count("cache-control"), 1u);
    EXPECT_EQ(r.header("cache-control"), "no-store");
}

class Serving : public ::testing::Test {
protected:
    TestServer server;

    // Only version, method and URL are set; callers add body, headers or chunking.
    HttpRequest request(HttpVersion version, std::string method, std::string path) {
        HttpRequest r;
        r.version = version;
        r.method = std::move(method);
        r.url = server.url(path);
        return r;
    }

    // libcurl 7.88 reports an HTTP/2 stream that the server ends with
    // RST_STREAM(NO_ERROR) after a complete response (a body left unread) as a
    // failure, so HTTP/2 exchanges with a body go through nghttp2's client.
    HttpResponse exchange(const HttpRequest& r) {
        // Over HTTP/2 the request is sent alone on a fresh connection and its single answer is
        // taken.
        if (r.version == HttpVersion::http1_1) return send(r);
        return send_on_one_h2_connection(server.port(), {r}).front();
    }
};

TEST_F(Serving, HealthOverBothProtocolsOnOnePort) {
    for (auto version : versions) {
        SCOPED_TRACE(name(version));
        auto r = send(request(version, "GET", "/health"));
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.http_version, version == HttpVersion::http1_1 ? 11 : 2);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, health_body);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("content-length"), "117");
        expect_no_store_once(r);
    }
}

TEST_F(Serving, HeadAnswersTheHeadersOfGetWithoutBody) {
    for (auto version : versions) {
        SCOPED_TRACE(name(version));
        auto r = send(request(version, "HEAD", "/health"));
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("content-length"), "117");
        expect_no_store_once(r);
    }
}

TEST_F(Serving, UnknownPathsAndRefusedMethods) {
    struct Case {
        std::string method, path;
        long status;
        std::optional<std::string> allow;
    };
    // Paths match exactly, so a trailing slash or a capital letter gives 404; a 405 lists in allow
    // the methods the route does serve, with HEAD following GET.
    const Case cases[] = {
        {"GET", "/nowhere", 404, {}},
        {"GET", "/health/", 404, {}},
        {"GET", "/Health", 404, {}},
        {"POST", "/health", 405, "GET,HEAD"},
        {"GET", "/echo", 405, "POST"},
        {"HEAD", "/echo", 405, "POST"},
        {"DELETE", "/both", 405, "GET,HEAD,POST"},
        {"GET", "/both", 200, {}},
    };
    for (auto version : versions) {
        for (const auto& c : cases) {
            SCOPED_TRACE(name(version) + " " + c.method + " " + c.path);
            auto req = request(version, c.method, c.path);
            // POST cases send an explicit empty body.
            if (c.method == "POST") req.body = "";
            auto r = send(req);
            EXPECT_EQ(r.status, c.status);
            if (c.status != 200) {
                EXPECT_EQ(r.body, "");
            }
            // The optional is compared too, so a 404 or a 200 must carry no allow header at all.
            EXPECT_EQ(r.header("allow"), c.allow);
            expect_no_store_once(r);
        }
    }
}

TEST_F(Serving, BodyLimits) {
    struct Case {
        std::string path;
        std::size_t size;
        bool chunked;
        std::optional<std::string> content_type;
        long status;
        std::string body;
    };
    const std::string json = "application/json";
    const std::string too_large = "Failed to buffer the request body: length limit exceeded";
    const std::string not_json = "Expected request with `Content-Type: application/json`";
    // The default limit on /echo is 24,576 bytes and /big's own is 1,100,000; each is refused
    // exactly one byte over, with or without chunking. The content-type check wins over size:
    // 30,000 bytes without a type give 415, not 413. /ignore never reads its body, so 2,000,000
    // bytes pass even without a content type.
    const Case cases[] = {
        {"/echo", 0, false, json, 200, "0"},
        {"/echo", 24'576, false, json, 200, "24576"},
        {"/echo", 24'577, false, json, 413, too_large},
        {"/echo", 24'576, true, json, 200, "24576"},
        {"/echo", 24'577, true, json, 413, too_large},
        {"/echo", 100'000, true, json, 413, too_large},
        {"/echo", 10, false, {}, 415, not_json},
        {"/echo", 10, false, "text/json", 415, not_json},
        {"/echo", 30'000, false, {}, 415, not_json},
        {"/ignore", 2'000'000, false, json, 200, "ignored"},
        {"/ignore", 2'000'000, true, {}, 200, "ignored"},
        {"/big", 1'100'000, false, json, 200, "1100000"},
        {"/big", 1'100'001, false, json, 413, too_large},
        {"/big", 1'100'001, true, json, 413, too_large},
    };
    for (auto version : versions) {
        for (const auto& c : cases) {
            if (c.chunked && version != HttpVersion::http1_1) continue;  // HTTP/2 has no chunked coding
            SCOPED_TRACE(name(version) + " " + c.path + " " + std::to_string(c.size) + (c.chunked ? " chunked" : ""));
            auto req = request(version, "POST", c.path);
            // The bytes are not JSON, yet /echo answers with their count, so read_json_body here
            // checks only content type and size.
            req.body = std::string(c.size, 'x');
            req.chunked = c.chunked;
            if (c.content_type) req.headers.emplace_back("content-type", *c.content_type);
            auto r = exchange(req);
            EXPECT_EQ(r.status, c.status) << r.error;
            EXPECT_EQ(r.body, c.body);
            // Refusals from body reading come as plain text with a charset, unlike the handlers'
            // own text/plain answers.
            if (c.status == 413 || c.status == 415) {
                EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
            }
            expect_no_store_once(r);
        }
    }
    // Refused and accepted requests alike have given their permits back once the server catches
    // up.
    EXPECT_TRUE(eventually([] { return core::free_admission_permits() == core::admission_permits; }));
}

TEST_F(Serving, AnAnswerBeforeAShortBodyOverHttp2EndsTheStreamAsUsual) {
    // The answer comes before the body is read: a short body is taken and
    // dropped, so the stream ends without a reset that libcurl, still sending,
    // would report as a failure. A long one is still stopped, which the nghttp2
    // client takes as the clean end it is.
    for (int round = 0; round < 20; ++round) {
        // 65,535 is HTTP/2's default initial window, so both bodies fit in what the client may
        // send unasked; the 20 rounds repeat the timing-dependent race between answer and body.
        for (std::size_t size : {std::size_t{30'000}, std::size_t{65'535}}) {
            SCOPED_TRACE(std::to_string(size) + " round " + std::to_string(round));
            auto req = request(HttpVersion::http2_prior_knowledge, "POST", "/health");
            req.body = std::string(size, 'x');
            // Sent through send on purpose, the client that would report a reset as an error.
            auto r = send(req);
            EXPECT_EQ(r.error, "");
            EXPECT_EQ(r.status, 405);
        }
    }
    // A body far past one window, which the server stops after answering.
    auto req = request(HttpVersion::http2_prior_knowledge, "POST", "/ignore");
    req.body = std::string(2'000'000, 'x');
    auto r = exchange(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ignored");
    // The connection serves on after both.
    EXPECT_EQ(send(request(HttpVersion::http2_prior_knowledge, "GET", "/health")).status, 200);
}

TEST_F(Serving, UpgradeToH2cIsNotHonoured) {
    auto req = request(HttpVersion::http1_1, "GET", "/health");
    req.headers = {
        {"Connection", "Upgrade, HTTP2-Settings"}, {"Upgrade", "h2c"}, {"HTTP2-Settings", "AAMAAABkAAQAAP__"}};
    auto r = send(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.http_version, 11);
    EXPECT_EQ(r.body, health_body);
}

}  // namespace
}  // namespace qel::test
