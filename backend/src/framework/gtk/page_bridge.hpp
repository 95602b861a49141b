#pragma once
// The back end's side of the page bridge (bridge_protocol.hpp has the wire format): what a
// window's page posts, and the links it follows. Main thread only.

#include <string_view>

typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace velkin::framework::gtk {

class GtkApp;
class GtkWindow;

// Handles one message posted by the page of `window` and answers `reply` exactly once, now
// or later: refused unless the page is of our origin, then invoke / listen / unlisten /
// dialog.open / opener.openUrl, each of the last four subject to the access policy.
void handle_page_message(GtkApp& app, GtkWindow& window, JSCValue* message, WebKitScriptMessageReply* reply);

// A link to another origin that the page of `window` followed: handed to the desktop's
// opener when the window may use it and the address qualifies; otherwise only logged.
void open_link(GtkApp& app, const GtkWindow& window, std::string_view uri);

}  // namespace velkin::framework::gtk
