// Reading the id-keyed views (a SQL statement building each row's JSON) by id
// and as keyset pages: a list answer read with one row past the limit. The row past
// the limit only shows that more follow; the cursor is the key of the last row
// answered. Items are written straight from their JSON text into the answer,
// without a tree and without a second copy.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.hpp"
#include "core/page.hpp"
#include "core/task.hpp"
#include "core/uuid.hpp"
#include "endpoint/endpoint.hpp"
#include "pg/pool.hpp"

namespace qel::endpoint {

// {"next_cursor": the cursor or null, <items_key>: [items]}, members in byte order.
template <class Cursor>
struct Page {
    std::string_view items_key;
    std::optional<Cursor> next_cursor;
    std::string text;  // that whole answer, compact, keys in byte order at every depth
};

// The page of `rows` (column 0 the key, column 1 the item as json or jsonb),
// read with `limit` + 1 rows; 503 for a key or an item that cannot be read.
// Cursor: core::Uuid or std::int64_t.
template <class Cursor>
core::Outcome<Page<Cursor>> read_page(const pg::Rows& rows, std::uint32_t limit, std::string_view items_key);

// One page of an id-keyed view: `view_sql` takes ($1 one id or NULL, $2 the
// cursor or NULL, $3 the row limit) and returns rows (id, body) in id order.
Task<core::Outcome<Page<core::Uuid>>> read_view_page(pg::Transaction& tx, std::string_view view_sql,
                                                     const core::PageQuery& query, std::string_view items_key);

// One row of such a view, by id, as its JSON body: 404 when the transaction
// sees no such row (another tenant's row is invisible, so it is answered like
// one that exists nowhere), 503 on a database failure.
Task<core::ApiResult> read_view_item(pg::Transaction& tx, std::string_view view_sql, core::Uuid id);
// The same read in two halves, for a caller that sends it in a pipeline with
// its own statements: the statement, and the answer from its rows.
pg::Statement view_item_statement(std::string_view view_sql, core::Uuid id);
core::ApiResult view_item_from(const pg::Rows& rows);

// The same read for a route that answers the row as it stands: the bytes the
// JSON body above is written as, straight from the row's text, with its 1 MiB
// guard applied here (503 above it).
Task<core::Outcome<UnguardedJson>> read_view_answer(pg::Transaction& tx, std::string_view view_sql, core::Uuid id);
core::Outcome<UnguardedJson> view_answer_from(const pg::Rows& rows);

// The page as its answer text, or nothing when it exceeds the 1 MiB guard;
// from a page that is done with, without copying the text.
template <class Cursor>
std::optional<std::string> page_json(const Page<Cursor>& page);
template <class Cursor>
std::optional<std::string> page_json(Page<Cursor>&& page);

}  // namespace qel::endpoint
