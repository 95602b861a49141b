#pragma once
// What log lines and error texts may show of values from users and peers: URLs without
// their credentials, and long texts cut to a readable length.

#include <cstddef>
#include <string>
#include <string_view>

namespace velkin::utils {

// The URL as log lines show it: user info replaced by "***", each query value by "***"
// (keys kept), the fragment dropped. Relative references are shown the same way; a
// string that is no URL reference at all is "<invalid url>".
std::string redact_url_for_log(std::string_view url);

inline constexpr std::size_t kLogValueLimit = 300;

// `text` as it stands when it has at most `limit` bytes; otherwise its first `limit`
// bytes (never ending inside a UTF-8 sequence), then "…" and the full length, e.g.
// "abc… (10485760 bytes)". For values that enter log lines and error texts.
std::string clip_for_log(std::string_view text, std::size_t limit = kLogValueLimit);

// The most of an error text a page receives, in a reply or in an event.
inline constexpr std::size_t kPageErrorLimit = 4096;

// An error text as a page receives it: `text` itself when it has at most kPageErrorLimit
// bytes, else cut there as `clip_for_log` cuts. Every error text bound for a page (a
// command's error reply, an `error` inside a reply's value, a failure kept in a state that
// events and replies show) passes here once, where it enters the reply or the state: an
// error can quote a peer's whole body.
std::string clip_for_page(std::string text);

// A URL from outside as log lines and error texts show it: redacted, then clipped.
std::string url_for_log(std::string_view url);

// The first `limit` bytes of `text`, shortened so as not to end inside a UTF-8 sequence;
// `text` itself when it is not longer.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

}  // namespace velkin::utils
