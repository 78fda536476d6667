// The keyset-paged lists of the operator routes (tickets, assets): the page
// query checked before the credential, the operator gate, then one view
// statement read one row past the limit.
#pragma once
#include <string_view>

#include "core/app_state.hpp"
#include "core/http.hpp"
#include "core/task.hpp"

namespace qel::auth {

// `view_sql` takes ($1 one id or NULL, $2 the cursor or NULL, $3 the row limit)
// and returns rows (id, body jsonb) in id order. The answer is
// {"next_cursor": the last answered id or null, <items_key>: the bodies}.
Task<core::Response> list_operator_page(const core::AppState& state, core::Request& request,
                                        std::string_view scope, std::string_view view_sql,
                                        std::string_view items_key);

}  // namespace qel::auth
