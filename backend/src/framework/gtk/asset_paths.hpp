#pragma once
// How addresses of our scheme map to the embedded files, free of GTK.
//
// Pages live at velkin://app/<path>. Only the path names a file: query and fragment play no
// part ("/assets/devicon.ttf?qd25fp#iefix" is "/assets/devicon.ttf"), "/" means
// "/index.html", and the content type follows the file's extension.

#include <optional>
#include <string>
#include <string_view>

namespace velkin::framework::gtk {

// The file a request names: "/"-rooted, percent-decoded. Absent when the address is not of
// our origin or its path is malformed (a bad escape, a NUL, a "." or ".." segment).
std::optional<std::string> asset_path(std::string_view uri);

// The content type of a file by its extension (case-insensitive);
// "application/octet-stream" for any extension not in the table.
std::string_view mime_type(std::string_view path);

// The address a window loads for its page option ("index.html#settings").
std::string page_uri(std::string_view url);

}  // namespace velkin::framework::gtk
