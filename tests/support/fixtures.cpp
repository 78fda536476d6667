#include "support/fixtures.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace qel::test {

std::string random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("RAND_bytes failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

const std::vector<std::string>& all_scopes() {
    static const std::vector<std::string> scopes{"tickets:read",  "tickets:write", "assets:read",
                                                 "audit:read",    "findings:read", "jobs:write",
                                                 "agents:revoke", "billing:read",  "billing:write"};
    return scopes;
}

Operator make_operator(TestDatabase& db, const std::vector<std::string>& scopes, const std::string& tenant,
                       const std::string& role, bool mfa) {
    auto& sql = db.owner();
    Operator op;
    op.tenant = tenant.empty() ? sql.scalar("SELECT control_plane_admin.create_tenant('test tenant')") : tenant;
    op.user = sql.scalar("SELECT control_plane_admin.create_user('" + op.tenant + "', '" + role + "', 'Test " + role +
                         "', " + (mfa ? "true" : "false") + ")");
    op.token = random_token();
    std::string array = "ARRAY[";
    for (std::size_t i = 0; i < scopes.size(); ++i) array += (i ? ",'" : "'") + scopes[i] + "'";
    array += "]::text[]";
    sql.exec("SELECT control_plane_admin.issue_operator_token('" + op.tenant + "', '" + op.user +
             "', sha256(convert_to('" + op.token + "', 'UTF8')), " + array + ")");
    return op;
}

std::string token_tool(const TestDatabase& db, const std::string& args) {
    // Appended piece by piece: g++ 12 reports a false -Warray-bounds for this
    // chain of operator+ once it is inlined here.
    std::string command = QEL_SOURCE_DIR;
    command += "/scripts/token --port ";
    command += Cluster::get().port;
    command += " --database ";
    command += db.name();
    command += ' ';
    command += args;
    command += " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run scripts/token");
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = ::pclose(pipe);
    if (status != 0) throw std::runtime_error("scripts/token " + args + ": " + out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace qel::test
