// Company-session authentication: no scopes and no tenant. The database decides
// what a session may do, in every company function, from the token digest.
#pragma once
#include <cstdint>

#include "core/app_state.hpp"
#include "core/expected.hpp"
#include "core/http.hpp"
#include "core/sha256.hpp"
#include "core/task.hpp"
#include "pg/pool.hpp"

namespace qel::auth {

struct CompanyActor {
    pg::Transaction transaction;   // 5 s statement timeout; neither tenant nor user set
    core::Sha256Digest token_hash; // bound as bytea $1 of every company function
};

// The actor, or 401 (header, session not accepted) or 503 (database).
Task<Expected<CompanyActor, std::uint16_t>> require_company_actor(const core::AppState& state,
                                                                  const core::Request& request);

}  // namespace qel::auth
