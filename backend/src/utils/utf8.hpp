#pragma once
// UTF-8 well-formedness and encoding, shared by the JSON reader, the text-file readers and
// the script host.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkin::utils {

// The length of the well-formed UTF-8 sequence starting at `text[pos]` (1 for ASCII), or 0
// when it is ill-formed: overlong forms, surrogates, code points past U+10FFFF, truncation.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// Appends `cp` encoded as UTF-8. Encodes whatever it is given (NUL and lone surrogates too);
// callers that must not emit those replace them first. `cp` is at most 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace velkin::utils
