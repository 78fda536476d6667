// A request body held in memory, for handlers driven in process.
#pragma once
#include <cstddef>
#include <string>

#include "core/http.hpp"
#include "core/task.hpp"

namespace qel::test {

struct TextBody final : core::BodySource {
    std::string text;
    bool read = false;  // whether the handler asked for the body at all
    Task<core::BodyRead> read_all(std::size_t limit) override {
        read = true;
        if (text.size() > limit) co_return core::BodyRead{core::BodyRead::Outcome::too_large, {}, {}};
        co_return core::BodyRead{core::BodyRead::Outcome::complete, text, {}};
    }
};

}  // namespace qel::test
