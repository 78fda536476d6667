// Case folding for matching ticket text against the catalogue's phrases.
//
// A character folds to the catalogue's `casefold` entry when it has one and
// otherwise to its full lowercase mapping. The shipped table lists exactly the
// characters where Unicode full case folding differs from full lowercasing, so
// the two together give full case folding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::learning {

namespace detail {
struct CaseMapping {
    char32_t code_point;
    std::uint8_t length;  // 0 to 3 characters in `target`
    char32_t target[3];
};
// Sorted by code point; generated from the Unicode Character Database.
extern const CaseMapping lowercase_mappings[];
extern const std::size_t lowercase_mapping_count;
}  // namespace detail

// The unconditional full lowercase mapping of `c` (such as U+0130 to "i" and
// U+0307), or nothing when `c` has none.
const detail::CaseMapping* find_lowercase_mapping(char32_t c) noexcept;

// Appends `c` as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Decodes the UTF-8 character starting at `text[pos]` and moves `pos` past it.
// An invalid or truncated sequence yields nothing and moves `pos` by one byte.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) noexcept;

// `casefold_char`: what one character folds to (UTF-8, one to three
// characters), by the compiled-in catalogue's table.
std::string casefold_char(char32_t c);

// Folds every character of a UTF-8 text with `casefold_char`, in order.
// Bytes that are not valid UTF-8 are kept as they are.
std::string fold_text(std::string_view text);

}  // namespace qel::learning
