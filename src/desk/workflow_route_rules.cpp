#include <algorithm>
#include <array>

#include "desk/workflow_route.hpp"

namespace qel::desk {
namespace {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view text) noexcept {
    return std::ranges::find(names, text) != names.end();
}

constexpr std::array<std::string_view, 4> queues{"general", "billing", "security", "escalations"};
constexpr std::array<std::string_view, 4> priorities{"low", "normal", "high", "critical"};
constexpr std::array<std::string_view, 3> kinds{"incident", "problem", "change"};

bool tag_byte(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

bool is_route_queue(std::string_view queue) noexcept { return one_of(queues, queue); }
bool is_route_priority(std::string_view priority) noexcept { return one_of(priorities, priority); }
bool is_route_kind(std::string_view kind) noexcept { return one_of(kinds, kind); }
bool is_escalation_level(std::int32_t level) noexcept { return level >= 0 && level <= 3; }

bool find_invalid_tag(const std::vector<std::string>& tags) noexcept {
    return std::ranges::any_of(tags, [](const std::string& tag) {
        return tag.empty() || tag.size() > max_tag_bytes || !std::ranges::all_of(tag, tag_byte);
    });
}

std::vector<std::string> normalise_tags(std::vector<std::string> tags) {
    std::ranges::sort(tags);
    // std::unique: clang 14 rejects the subrange that std::ranges::unique gives.
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
}

}  // namespace qel::desk
