#include "learning/triage.hpp"

#include <string.h>

#include <boost/json/string.hpp>
#include <algorithm>
#include <bitset>

namespace qel::learning {
namespace {

constexpr std::string_view severity_names[] = {"low", "normal", "high", "critical"};

bool is_ascii_alnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

boost::json::array text_array(std::span<const std::string> texts) {
    boost::json::array out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.emplace_back(t);
    return out;
}

}  // namespace

int rank_severity(std::string_view severity) noexcept {
    const auto parsed = parse_severity(severity);
    return static_cast<int>(parsed.value_or(TicketSeverity::normal));
}

std::string_view severity_text(TicketSeverity severity) noexcept { return severity_names[static_cast<int>(severity)]; }

std::optional<TicketSeverity> parse_severity(std::string_view text) noexcept {
    for (int i = 0; i < 4; ++i) {
        if (severity_names[i] == text) return static_cast<TicketSeverity>(i);
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> TriageResult::tags() const {
    const auto* object = json_.if_object();
    const auto* tags = object != nullptr ? object->if_contains("tags") : nullptr;
    if (tags == nullptr || !tags->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& tag : tags->get_array()) {
        if (!tag.is_string()) return std::nullopt;
        out.emplace_back(tag.get_string());
    }
    return out;
}

std::optional<std::string_view> TriageResult::severity() const noexcept {
    const auto* object = json_.if_object();
    const auto* value = object != nullptr ? object->if_contains("severity") : nullptr;
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string_view(value->get_string());
}

bool TriageResult::needs_human() const noexcept {
    const auto* object = json_.if_object();
    const auto* value = object != nullptr ? object->if_contains("needs_human") : nullptr;
    return value != nullptr && value->is_bool() && value->get_bool();
}

bool TriageResult::catalogue_review_required() const noexcept {
    const auto* object = json_.if_object();
    const auto* value = object != nullptr ? object->if_contains("catalogue_review_required") : nullptr;
    return value != nullptr && value->is_bool() && value->get_bool();
}

bool TriageResult::has_escalations() const noexcept {
    const auto* object = json_.if_object();
    const auto* value = object != nullptr ? object->if_contains("escalations") : nullptr;
    return value != nullptr && value->is_array() && !value->get_array().empty();
}

void TriageResult::set_member(std::string_view key, boost::json::value value) {
    auto* object = json_.if_object();
    if (object == nullptr) return;
    if (auto* existing = object->if_contains(key)) {
        *existing = std::move(value);
        return;
    }
    // Rebuild with the new member at its place in key order, so results built
    // here stay in the order they are written in.
    boost::json::object rebuilt;
    rebuilt.reserve(object->size() + 1);
    bool placed = false;
    for (auto& [k, v] : *object) {
        if (!placed && std::string_view(k) > key) {
            rebuilt.emplace(key, std::move(value));
            placed = true;
        }
        rebuilt.emplace(k, std::move(v));
    }
    if (!placed) rebuilt.emplace(key, std::move(value));
    *object = std::move(rebuilt);
}

boost::json::object triage_evidence(std::string_view tag, std::string_view source, std::string_view detail) {
    boost::json::object evidence;
    evidence.reserve(3);
    evidence.emplace("detail", detail);
    evidence.emplace("source", source);
    evidence.emplace("tag", tag);
    return evidence;
}

// The first occurrence of `phrase` in `text` at or after `from`. glibc's memmem
// is several times faster than a first-byte scan on ticket-sized texts.
std::size_t find_from(std::string_view text, std::string_view phrase, std::size_t from) noexcept {
    if (from > text.size()) return std::string_view::npos;
    const void* hit = ::memmem(text.data() + from, text.size() - from, phrase.data(), phrase.size());
    return hit == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

bool match_catalogue_phrase(std::string_view text, std::string_view phrase) noexcept {
    if (phrase.empty()) return true;
    const bool anywhere = !is_ascii_alnum(phrase.front());
    for (std::size_t p = find_from(text, phrase, 0); p != std::string_view::npos;
         p = find_from(text, phrase, p + phrase.size())) {
        if (p == 0 || anywhere || !is_ascii_alnum(text[p - 1])) return true;
    }
    return false;
}

namespace {

// The byte pairs a text holds, from one pass over it: a phrase with a pair the
// text lacks cannot occur in it, so most phrases are ruled out without a
// search, in a short ticket above all.
class BytePairs {
public:
    explicit BytePairs(std::string_view text) noexcept {
        for (std::size_t i = 1; i < text.size(); ++i) seen_.set(pair(text[i - 1], text[i]));
    }
    bool may_occur(std::string_view phrase) const noexcept {
        for (std::size_t i = 1; i < phrase.size(); ++i)
            if (!seen_.test(pair(phrase[i - 1], phrase[i]))) return false;
        return true;
    }

private:
    static std::size_t pair(char a, char b) noexcept {
        return static_cast<std::size_t>(static_cast<unsigned char>(a)) << 8 | static_cast<unsigned char>(b);
    }
    std::bitset<65536> seen_;
};

}  // namespace

TriageResult compute_triage(const Catalogue& catalogue, std::string_view subject, std::string_view body,
                            std::span<const boost::json::value> findings) {
    std::string source;
    source.reserve(subject.size() + 1 + body.size());
    source.append(subject).append(1, ' ').append(body);
    const std::string text = catalogue.fold_text(source);
    const BytePairs pairs(text);
    const auto matches = [&](std::string_view phrase) {
        return pairs.may_occur(phrase) && match_catalogue_phrase(text, phrase);
    };

    std::vector<std::string> tags;
    boost::json::array evidence;
    for (const auto& rule : catalogue.tag_rules()) {
        bool matched = false;
        for (const auto phrase : rule.phrases) {
            if (matches(phrase)) {
                evidence.emplace_back(triage_evidence(rule.tag, "text", phrase));
                matched = true;
            }
        }
        if (matched) tags.emplace_back(rule.tag);
    }

    for (const auto& finding : findings) {
        const auto* object = finding.if_object();
        const auto* signal = object != nullptr ? object->if_contains("signal") : nullptr;
        if (signal == nullptr || !signal->is_string()) continue;
        const std::string_view signal_text = signal->get_string();
        const auto* os = object->if_contains("os_family");
        for (const auto& rule : catalogue.finding_rules()) {
            if (!signal_text.starts_with(rule.signal_prefix)) continue;
            if (rule.os_family &&
                (os == nullptr || !os->is_string() || std::string_view(os->get_string()) != *rule.os_family)) {
                continue;
            }
            if (std::find(tags.begin(), tags.end(), rule.tag) == tags.end()) tags.emplace_back(rule.tag);
            evidence.emplace_back(triage_evidence(rule.tag, "finding", rule.signal_prefix));
        }
    }

    std::string_view base = "normal";
    for (const auto& rule : catalogue.severity_rules()) {
        const bool hit = std::any_of(rule.phrases.begin(), rule.phrases.end(), matches);
        if (hit) {
            base = rule.level;
            break;
        }
    }

    // A critical finding makes the ticket at least high, never critical by itself.
    const bool critical_finding = std::any_of(findings.begin(), findings.end(), [](const auto& finding) {
        const auto* object = finding.if_object();
        const auto* severity = object != nullptr ? object->if_contains("severity") : nullptr;
        return severity != nullptr && severity->is_string() && std::string_view(severity->get_string()) == "critical";
    });
    if (critical_finding && rank_severity(base) < rank_severity("high")) base = "high";

    return assemble_triage_result(catalogue, tags, base, std::move(evidence));
}

TriageResult compute_triage(std::string_view subject, std::string_view body,
                            std::span<const boost::json::value> findings) {
    return compute_triage(load_embedded_catalogue(), subject, body, findings);
}

TriageResult assemble_triage_result(const Catalogue& catalogue, std::span<const std::string> tags,
                                    std::string_view base_severity, boost::json::value evidence) {
    std::string_view severity = base_severity;
    for (const auto& tag : tags) {
        if (const auto floor = catalogue.floor(tag); floor && rank_severity(*floor) > rank_severity(severity)) {
            severity = *floor;
        }
    }

    std::vector<std::string> escalations;
    for (auto& slug : catalogue.expand_prerequisites(tags)) {
        if (catalogue.category(slug) == std::optional<std::string_view>("safe-escalation")) {
            escalations.push_back(std::move(slug));
        }
    }
    std::sort(escalations.begin(), escalations.end());

    boost::json::object result;
    result.reserve(7);
    result.emplace("base_severity", base_severity);
    result.emplace("escalations", text_array(escalations));
    result.emplace("evidence", std::move(evidence));
    result.emplace("llm_status", "disabled");
    result.emplace("needs_human", tags.empty());
    result.emplace("severity", severity);
    result.emplace("tags", text_array(tags));
    return TriageResult(boost::json::value(std::move(result)));
}

TriageResult assemble_triage_result(std::span<const std::string> tags, std::string_view base_severity,
                                    boost::json::value evidence) {
    return assemble_triage_result(load_embedded_catalogue(), tags, base_severity, std::move(evidence));
}

}  // namespace qel::learning
