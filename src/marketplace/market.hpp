// The company-session routes of the closed provider marketplace: commands under
// an idempotency key, reading one profile or project, and the directory search.
// The database decides who may do and see what, revisions, transitions and
// replays; the server checks shape and bounds and passes the answers on.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>

#include "core/outcome.hpp"
#include "core/task.hpp"
#include "endpoint/endpoint.hpp"
#include "marketplace/command.hpp"
#include "marketplace/directory.hpp"
#include "pg/error.hpp"

namespace qel::marketplace {

namespace command {
// The command's bounds, before the idempotency key and the session. Declared
// beside the variants so that the adapter's lookup of the body's check finds it.
inline bool acceptable(const MarketplaceCommand& c) { return check_marketplace_command(c); }
}  // namespace command

// The database's refusals on commands and reads: 42501 → 403, 54000 → 429,
// 23505 → 409, 22023/23503/23514/22P02 → 400, everything else → 503.
core::Status map_marketplace_error(const pg::Error& error);

// What the search read before its commit; the answer is built from it afterwards.
struct DirectoryRead {
    boost::json::value directory;
    std::int64_t now = 0;  // the database's statement time, Unix seconds
    Search search;
};

// The search answer from what was read; 503 when the rows do not decode.
core::Outcome<endpoint::UnguardedJson> directory_answer(const DirectoryRead& read);

// POST /api/v1/marketplace/commands
Task<core::Outcome<endpoint::UnguardedJson>> submit_marketplace_command(endpoint::CompanyContext& context,
                                                                        endpoint::IdempotencyKey key,
                                                                        endpoint::Body<MarketplaceCommand> command);

// GET /api/v1/marketplace/{kind}/{id}
Task<core::Outcome<endpoint::UnguardedJson>> read_marketplace_record(endpoint::CompanyContext& context,
                                                                     endpoint::PathText<"kind"> kind,
                                                                     endpoint::Path<"id"> id);

// POST /api/v1/marketplace/search
using DirectorySearchResult =
    core::Outcome<endpoint::AfterCommit<DirectoryRead, core::Outcome<endpoint::UnguardedJson>>>;
Task<DirectorySearchResult> search_marketplace_directory(endpoint::CompanyContext& context,
                                                         endpoint::Body<Search> search);

}  // namespace qel::marketplace
