// The route table of the whole API.
#pragma once
#include <memory>

#include "core/router.hpp"

namespace qel::app {
std::shared_ptr<const core::Router> build_router(core::AppState state);
}
