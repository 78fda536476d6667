// GET /health: the process serves, and which protocol features this edition admits.
#pragma once
#include "core/app_state.hpp"
#include "core/http.hpp"

namespace qel::core {
Task<Response> health(AppState state, Request& request);
}
