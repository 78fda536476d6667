// Tenants, users and credentials made through the owner's administrative
// functions, as a person would issue them.
#pragma once
#include <string>
#include <vector>

#include "support/test_db.hpp"

namespace qel::test {

struct Operator {
    std::string tenant;  // uuid text
    std::string user;    // uuid text
    std::string token;   // the bearer token (64 hexadecimal digits)
};

// A new random token of 256 bits as 64 lowercase hexadecimal digits.
std::string random_token();

// A tenant (new unless `tenant` is given), a user of it and an operator token
// with these scopes. The user is eligible desk staff unless `role` says otherwise.
Operator make_operator(TestDatabase& db, const std::vector<std::string>& scopes, const std::string& tenant = "",
                       const std::string& role = "owner", bool mfa = true);

// Every operator scope the server knows.
const std::vector<std::string>& all_scopes();

// Runs scripts/token with `args` against the fixture's database and returns
// what it printed, without the final line ends; throws when it fails.
std::string token_tool(const TestDatabase& db, const std::string& args);

}  // namespace qel::test
