#pragma once
// Unicode text operations through ICU: the locale-independent case mapping and the
// character properties that name matching needs.
//
// Texts are UTF-8. An ill-formed sequence counts as one U+FFFD per byte it stops at, so
// nothing here fails or reads past a text. ASCII takes a fast path with the same result
// as the general one. Thread-safe; no global state but ICU's own read-only data.

#include <cstddef>
#include <string>
#include <string_view>

namespace velkin::utils {

// The full lower-case mapping of Unicode's default (ICU's root locale), whatever the
// process's locale: one character may become several ("İ" gives "i̇"), "ẞ" gives "ß",
// and a word-final "Σ" gives "ς".
std::string to_lower(std::string_view text);
// The same into `out` (replacing its content), so a caller in a loop keeps one buffer.
void to_lower_into(std::string_view text, std::string& out);

bool is_ascii(std::string_view text);

// The code point at `pos`, moving `pos` past it; U+FFFD (one byte consumed) for an
// ill-formed sequence. `pos` must be smaller than the text's size.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// How many code points `text` holds, counted as `next_code_point` reads them.
std::size_t code_point_count(std::string_view text);

// `text` without Unicode white space (White_Space) at either end; an ill-formed byte
// counts as text.
std::string_view trim_white_space(std::string_view text);

// The Unicode properties White_Space, Uppercase and Lowercase.
bool is_white_space(char32_t c);
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);

}  // namespace velkin::utils
