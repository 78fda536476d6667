// The integrations module's one table from a failed database call to the
// answered status, shared by every integration route.
#pragma once
#include "core/outcome.hpp"
#include "pg/error.hpp"

namespace qel::integrations {

// Only a refusal the server reported with one of these exact five-character
// SQLSTATEs is looked up: 42501 403; 23505 409; 22023, 23514, 23503, 23502
// 400; 54000 429. Every other code, an error without a code and every failure
// that is not the server's (pool, connection, decoding, no row) is 503.
core::Status map_integration_error(const pg::Error& error);

}  // namespace qel::integrations
