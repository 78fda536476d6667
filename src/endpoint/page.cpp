#include "endpoint/page.hpp"

#include <algorithm>
#include <charconv>

#include "core/json/write.hpp"
#include "core/result.hpp"

namespace qel::endpoint {
namespace {

constexpr std::string_view cursor_key = "next_cursor";

void write_cursor(const core::Uuid& id, std::string& out) {
    out += '"';
    out += core::uuid_text(id);
    out += '"';
}

void write_cursor(std::int64_t sequence, std::string& out) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, sequence).ptr);
}

template <class Cursor>
void write_cursor_member(const std::optional<Cursor>& cursor, std::string& out) {
    out += '"';
    out += cursor_key;
    out += "\":";
    if (cursor)
        write_cursor(*cursor, out);
    else
        out += "null";
}

}  // namespace

template <class Cursor>
core::Outcome<Page<Cursor>> read_page(const pg::Rows& rows, std::uint32_t limit, std::string_view items_key) {
    Page<Cursor> page{items_key, std::nullopt, {}};
    const int answered = std::min(rows.size(), static_cast<int>(limit));
    if (rows.size() > answered) {
        auto last = rows.get<Cursor>(answered - 1, 0);
        if (!last) return core::Status::unavailable;
        page.next_cursor = *last;
    }
    // The members in byte order of their keys: the cursor goes first when the
    // items' key sorts after it.
    const bool cursor_first = !(items_key < cursor_key);
    std::string& out = page.text;
    out += '{';
    if (cursor_first) {
        write_cursor_member(page.next_cursor, out);
        out += ',';
    }
    core::json::write_string(items_key, out);
    out += ":[";
    for (int i = 0; i < answered; ++i) {
        auto item = rows.get<pg::JsonView>(i, 1);
        if (!item) return core::Status::unavailable;
        // Rows of one view are much alike, and their compact form is shorter
        // than the database's text: room for all of them at once, as a rule.
        if (i == 0) out.reserve(out.size() + static_cast<std::size_t>(answered) * (item->text.size() + 1) + 64);
        if (i) out += ',';
        if (!core::json::rewrite_json(item->text, out)) return core::Status::unavailable;
    }
    out += ']';
    if (!cursor_first) {
        out += ',';
        write_cursor_member(page.next_cursor, out);
    }
    out += '}';
    return page;
}

template core::Outcome<Page<core::Uuid>> read_page(const pg::Rows&, std::uint32_t, std::string_view);
template core::Outcome<Page<std::int64_t>> read_page(const pg::Rows&, std::uint32_t, std::string_view);

Task<core::Outcome<Page<core::Uuid>>> read_view_page(pg::Transaction& tx, std::string_view view_sql,
                                                     const core::PageQuery& query, std::string_view items_key) {
    const std::uint32_t limit = query.limit.value_or(core::default_page_limit);
    // (Built outside the co_await: g++ 12 destroys a conditional's temporary
    // twice inside a co_await expression.)
    pg::Param after = query.after ? pg::Param::uuid(*query.after) : pg::Param::null(pg::oid::uuid);
    auto read = pg::statement(view_sql, pg::Param::null(pg::oid::uuid), std::move(after),
                              pg::Param::int8(static_cast<std::int64_t>(limit) + 1));
    // A first page is the same plan every time; a page after a cursor is planned
    // for its cursor, so it starts there instead of scanning up to it.
    read.plan_per_use = query.after.has_value();
    auto rows = co_await tx.run(std::move(read));
    if (!rows) co_return core::Status::unavailable;
    co_return read_page<core::Uuid>(*rows, limit, items_key);
}

pg::Statement view_item_statement(std::string_view view_sql, core::Uuid id) {
    auto read = pg::statement(view_sql, pg::Param::uuid(id), pg::Param::null(pg::oid::uuid), pg::Param::int8(1));
    read.plan_per_use = true;  // a lookup by id, not a walk in id order
    return read;
}

core::ApiResult view_item_from(const pg::Rows& rows) {
    if (rows.empty()) return core::Status::not_found;
    auto body = rows.get<boost::json::value>(0, 1);
    if (!body) return core::Status::unavailable;
    return std::move(*body);
}

Task<core::ApiResult> read_view_item(pg::Transaction& tx, std::string_view view_sql, core::Uuid id) {
    auto rows = co_await tx.run(view_item_statement(view_sql, id));
    if (!rows) co_return core::Status::unavailable;
    co_return view_item_from(*rows);
}

core::Outcome<UnguardedJson> view_answer_from(const pg::Rows& rows) {
    if (rows.empty()) return core::Status::not_found;
    auto item = rows.get<pg::JsonView>(0, 1);
    if (!item) return core::Status::unavailable;
    UnguardedJson answer;
    if (!core::json::rewrite_json(item->text, answer.text)) return core::Status::unavailable;
    if (answer.text.size() > core::max_json_answer) return core::Status::unavailable;
    return answer;
}

Task<core::Outcome<UnguardedJson>> read_view_answer(pg::Transaction& tx, std::string_view view_sql, core::Uuid id) {
    auto rows = co_await tx.run(view_item_statement(view_sql, id));
    if (!rows) co_return core::Status::unavailable;
    co_return view_answer_from(*rows);
}

template <class Cursor>
std::optional<std::string> page_json(const Page<Cursor>& page) {
    if (page.text.size() > core::max_json_answer) return std::nullopt;
    return page.text;
}

template <class Cursor>
std::optional<std::string> page_json(Page<Cursor>&& page) {
    if (page.text.size() > core::max_json_answer) return std::nullopt;
    return std::move(page.text);
}

template std::optional<std::string> page_json(const Page<core::Uuid>&);
template std::optional<std::string> page_json(const Page<std::int64_t>&);
template std::optional<std::string> page_json(Page<core::Uuid>&&);
template std::optional<std::string> page_json(Page<std::int64_t>&&);

}  // namespace qel::endpoint
