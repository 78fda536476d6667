#include "auth/company_call.hpp"

#include <vector>

#include "core/json/write.hpp"
#include "pg/types.hpp"

namespace qel::auth {
namespace {

// The digest first, then the route's arguments.
std::vector<pg::Param> with_digest(const CompanyContext& context, std::span<const pg::Param> arguments) {
    std::vector<pg::Param> params;
    params.reserve(arguments.size() + 1);
    params.push_back(pg::Param::bytea(context.token_hash));
    params.insert(params.end(), arguments.begin(), arguments.end());
    return params;
}

// The single column of the first row, decoded as T; no row, NULL or another
// column type fails.
template <class T>
Task<core::Outcome<T>> call_single(CompanyContext& context, std::string_view sql, std::span<const pg::Param> arguments,
                                   CompanyErrorMap map_error) {
    auto params = with_digest(context, arguments);
    auto rows = co_await context.query(sql, std::span<const pg::Param>(params));
    if (!rows) co_return map_error(rows.error());
    auto value = rows->template get<T>(0, 0);
    if (!value) co_return map_error(value.error());
    co_return std::move(*value);
}

}  // namespace

core::Status unavailable_on_failure(const pg::Error&) { return core::Status::unavailable; }

Task<core::Outcome<boost::json::value>> company_call_json(CompanyContext& context, std::string_view sql,
                                                          std::span<const pg::Param> arguments,
                                                          CompanyErrorMap map_error) {
    auto text = co_await call_single<pg::JsonText>(context, sql, arguments, map_error);
    if (!text) co_return text.error();
    auto value = core::json::parse_value(text->text);
    if (!value) co_return core::Status::unavailable;
    co_return std::move(*value);
}

Task<core::Outcome<core::Uuid>> company_call_uuid(CompanyContext& context, std::string_view sql,
                                                  std::span<const pg::Param> arguments, CompanyErrorMap map_error) {
    co_return co_await call_single<core::Uuid>(context, sql, arguments, map_error);
}

Task<core::Outcome<bool>> company_call_bool(CompanyContext& context, std::string_view sql,
                                            std::span<const pg::Param> arguments, CompanyErrorMap map_error) {
    co_return co_await call_single<bool>(context, sql, arguments, map_error);
}

Task<core::Outcome<void>> company_call_exec(CompanyContext& context, std::string_view sql,
                                            std::span<const pg::Param> arguments, CompanyErrorMap map_error) {
    auto params = with_digest(context, arguments);
    auto rows = co_await context.query(sql, std::span<const pg::Param>(params));
    if (!rows) co_return map_error(rows.error());
    co_return core::Outcome<void>{};
}

}  // namespace qel::auth
