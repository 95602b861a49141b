#pragma once
// Where a session POSTs its messages: the data of the stream's "endpoint" event resolved
// against the event-stream URL.
//
// - An absolute http:// or https:// URL (scheme in any letter case) is used unchanged, and
//   refused when its origin (scheme, host, port) differs from the stream's.
// - Data beginning with "?" keeps the stream URL's path and takes this query.
// - Any other data is a path, "/" put in front when missing ("//x" stays the path "//x"),
//   replacing the stream URL's path and query.
// Scheme and authority of a relative endpoint come from the stream URL as written. The
// result must be a URL the HTTP client accepts (no blanks, no control characters).

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace velkin::mcp::protocol {

// `stream_url` is the absolute http(s) URL the stream was opened with. The error is a
// description for OpenError ("endpoint of another origin: ..."); URLs in it are redacted.
tl::expected<std::string, std::string> resolve_endpoint(std::string_view stream_url, std::string_view data);

}  // namespace velkin::mcp::protocol
