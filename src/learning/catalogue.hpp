// The compiled-in triage and training catalogue: skill tags with their training
// modules and prerequisites, the phrase rules that map ticket text to tags and
// severities, the finding rules, the severity floors and the case-folding table.
//
// The document is parsed once per process, on first use from any thread, and
// never changes afterwards. Its hash identifies the catalogue version: stored
// triage results and learning records carry it.
#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::learning {

struct TagRule {
    std::string_view tag;
    std::vector<std::string_view> phrases;
};

struct FindingRule {
    std::string_view signal_prefix;
    std::optional<std::string_view> os_family;  // null: any asset
    std::string_view tag;
};

struct SeverityRule {
    std::string_view level;
    std::vector<std::string_view> phrases;
};

// One parsed catalogue document. The process uses the compiled-in one
// (`load_embedded_catalogue`); tests may build others from their own text.
class Catalogue {
public:
    // Throws std::logic_error("reviewed embedded catalogue") when the text is
    // not JSON or breaks a shape the triage relies on: a programming error.
    explicit Catalogue(std::string_view text);
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;

    const boost::json::object& document() const noexcept { return document_; }
    // A top-level member by name; JSON null when absent.
    const boost::json::value& member(std::string_view name) const noexcept;
    // Lowercase hexadecimal SHA-256 of the text with every CRLF made LF.
    const std::string& hash() const noexcept { return hash_; }

    const std::vector<TagRule>& tag_rules() const noexcept { return tag_rules_; }
    const std::vector<FindingRule>& finding_rules() const noexcept { return finding_rules_; }
    const std::vector<SeverityRule>& severity_rules() const noexcept { return severity_rules_; }

    // The `tags` entry of that slug (exact match), or null.
    const boost::json::object* find_tag(std::string_view slug) const noexcept;
    // `floors`[tag] when it is a text.
    std::optional<std::string_view> floor(std::string_view tag) const noexcept;
    // The tag's `category` when the tag exists and its category is a text.
    std::optional<std::string_view> category(std::string_view tag) const noexcept;

    // Every slug reachable from `tags` through `prerequisites`, each once, every
    // prerequisite before the slugs that need it. A slug the catalogue lacks is
    // emitted once with no prerequisites, so callers can refuse it themselves.
    std::vector<std::string> expand_prerequisites(std::span<const std::string> tags) const;

    std::string casefold_char(char32_t c) const;
    void append_casefold(std::string& out, char32_t c) const;
    std::string fold_text(std::string_view text) const;

private:
    boost::json::object document_;
    std::string hash_;
    std::vector<TagRule> tag_rules_;
    std::vector<FindingRule> finding_rules_;
    std::vector<SeverityRule> severity_rules_;
    std::vector<std::pair<char32_t, std::string_view>> casefold_;  // sorted by character
    std::string ascii_fold_[128];
};

// The compiled-in document text, exactly as stored (CRLF line ends).
std::string_view embedded_catalogue_text() noexcept;

// `load_embedded_catalogue`: the process-wide parsed catalogue. The first call
// parses; concurrent first calls wait for that one parse.
const Catalogue& load_embedded_catalogue();

// `compute_catalogue_hash`: the hash of the compiled-in catalogue, 64
// lowercase hexadecimal characters.
const std::string& compute_catalogue_hash();

// The catalogue hash of any document text: SHA-256 over the text with every
// CRLF pair replaced by LF (a lone CR or LF stays), in lowercase hexadecimal.
std::string catalogue_hash_of(std::string_view text);

// `find_catalogue_tag`: the compiled-in catalogue's entry for the slug, or null
// when it has none (callers answer 400).
const boost::json::object* find_catalogue_tag(std::string_view slug) noexcept;

// The first object of a tag entry's `modules`, or null.
const boost::json::object* first_module(const boost::json::object& tag) noexcept;

// `expand_prerequisites` over the compiled-in catalogue.
std::vector<std::string> expand_prerequisites(std::span<const std::string> tags);

}  // namespace qel::learning
