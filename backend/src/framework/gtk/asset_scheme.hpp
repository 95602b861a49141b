#pragma once
// Serves velkin://app/<path> from an embedded GResource tree (asset_paths.hpp has the
// mapping). A path with no file fails the request with G_IO_ERROR_NOT_FOUND.

#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace velkin::framework::gtk {

// Registers the scheme on `context`, secure and CORS-enabled, answering from the files
// under `resource_root` ("/velkin/app" serves "/velkin/app/index.html" as "/index.html").
// Main thread.
void register_asset_scheme(WebKitWebContext* context, std::string resource_root);

}  // namespace velkin::framework::gtk
