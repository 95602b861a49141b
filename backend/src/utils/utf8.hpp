#pragma once
// UTF-8 well-formedness, shared by the JSON reader and the text-file readers.

#include <cstddef>
#include <string>
#include <string_view>

namespace velkin::utils {

// The length of the well-formed UTF-8 sequence starting at `text[pos]` (1 for ASCII), or 0
// when it is ill-formed: overlong forms, surrogates, code points past U+10FFFF, truncation.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace velkin::utils
