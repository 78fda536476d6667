// RFC 9112 section 3.2 on the HTTP/1 request head: the Host field an HTTP/1.1
// request must carry exactly once (and no request twice), its value's form,
// and the absolute form of the target served by the path and query it holds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http1.hpp"

namespace qel::server::http1 {
namespace {

http::request<http::string_body> head(std::string_view target, unsigned version,
                                      const std::vector<std::string_view>& hosts) {
    http::request<http::string_body> message{http::verb::get, target, version};
    for (auto host : hosts) message.insert(http::field::host, host);
    return message;
}

TEST(RequestHead, HostFieldsAndTheirValues) {
    struct Case {
        std::string name;
        unsigned version;
        std::vector<std::string_view> hosts;
        std::optional<unsigned> refusal;
    };
    const Case cases[] = {
        {"1.1, one name", 11, {"x"}, std::nullopt},
        {"1.1, address and port", 11, {"127.0.0.1:8788"}, std::nullopt},
        {"1.1, IPv6 literal and port", 11, {"[::1]:8788"}, std::nullopt},
        {"1.1, escaped name", 11, {"a%2Db.example"}, std::nullopt},
        {"1.1, empty value", 11, {""}, std::nullopt},
        {"1.1, port without digits", 11, {"x:"}, std::nullopt},
        {"1.1, none", 11, {}, 400u},
        {"1.1, two", 11, {"x", "x"}, 400u},
        {"1.1, a space", 11, {"a b"}, 400u},
        {"1.1, a path", 11, {"x/y"}, 400u},
        {"1.1, user information", 11, {"u@x"}, 400u},
        {"1.1, port not a number", 11, {"x:80a"}, 400u},
        {"1.1, two ports", 11, {"x:80:81"}, 400u},
        {"1.1, unclosed literal", 11, {"[::1"}, 400u},
        {"1.1, text after the literal", 11, {"[::1]x"}, 400u},
        {"1.1, broken escape", 11, {"a%2"}, 400u},
        {"1.0, none", 10, {}, std::nullopt},
        {"1.0, one", 10, {"x"}, std::nullopt},
        {"1.0, two", 10, {"x", "y"}, 400u},
    };
    for (const auto& c : cases) EXPECT_EQ(host_refusal(head("/health", c.version, c.hosts)), c.refusal) << c.name;
}

TEST(RequestHead, AbsoluteFormIsServedByItsPathAndQuery) {
    struct Case {
        std::string_view target;
        std::string_view served;
    };
    const Case cases[] = {
        {"/health", "/health"},
        {"/health?x=1", "/health?x=1"},
        {"http://127.0.0.1:8788/health", "/health"},
        {"HTTP://127.0.0.1:8788/api/v1/tickets?limit=5", "/api/v1/tickets?limit=5"},
        {"https://host/a/b", "/a/b"},
        {"http://user@host:1/a", "/a"},
        {"http://host", "/"},
        {"http://host?x=1", "/?x=1"},
        {"http://host/", "/"},
        {"ftp://host/health", "ftp://host/health"},
        {"*", "*"},
        {"health", "health"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_core(head(c.target, 11, {"x"})).target, c.served) << c.target;
}

}  // namespace
}  // namespace qel::server::http1
