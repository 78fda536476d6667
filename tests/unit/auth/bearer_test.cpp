#include <gtest/gtest.h>

#include "auth/bearer.hpp"

namespace {

using qel::auth::bearer_token;
using qel::core::Request;

Request with_headers(std::vector<std::string> values) {
    Request r;
    for (auto& v : values) r.headers.push_back({"authorization", std::move(v)});
    return r;
}

const std::string token32(32, 'a');

TEST(BearerToken, AcceptsOnlyTheExactForm) {
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"32 visible bytes", {"Bearer " + token32}, true},
        {"4096 bytes", {"Bearer " + std::string(4096, '~')}, true},
        {"all visible ASCII", {"Bearer !\"#$%&'()*+,-./0123456789:;<=>?@AZ[\\]^_`az{|}~"}, true},
        {"none", {}, false},
        {"two identical", {"Bearer " + token32, "Bearer " + token32}, false},
        {"lower-case prefix", {"bearer " + token32}, false},
        {"upper-case prefix", {"BEARER " + token32}, false},
        {"two spaces", {"Bearer  " + token32}, false},
        {"tab instead of space", {"Bearer\t" + token32}, false},
        {"31 bytes", {"Bearer " + std::string(31, 'a')}, false},
        {"4097 bytes", {"Bearer " + std::string(4097, 'a')}, false},
        {"tab inside the token", {"Bearer " + token32 + "\tb"}, false},
        {"space inside the token", {"Bearer " + token32 + " b"}, false},
        {"non-ASCII byte", {"Bearer " + token32 + "\xc3\xa9"}, false},
        {"DEL byte", {"Bearer " + token32 + "\x7f"}, false},
        {"prefix only", {"Bearer "}, false},
        {"too short for a prefix", {"Bear"}, false},
    };
    for (const auto& c : cases) {
        auto r = with_headers(c.headers);
        EXPECT_EQ(bearer_token(r).has_value(), c.accepted) << c.name;
    }
}

TEST(BearerToken, TheTokenIsEverythingAfterThePrefix) {
    auto r = with_headers({"Bearer " + token32 + "xyz"});
    EXPECT_EQ(*bearer_token(r), token32 + "xyz");
}

}  // namespace
