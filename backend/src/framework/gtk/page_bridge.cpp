/*
 * Takes one message from a window's page, checks the page's address, parses the text and
 * dispatches on the message type to the application's handler, the window's listeners, a file
 * dialog or the desktop's opener. The reply travels as a PendingReply with one owner at a time: it
 * is sent at once, parked in a DialogRequest until the dialog answers, or held by an
 * InvokeResponder, which may be answered on another thread and posts the send to the main one.
 * Links that a page follows pass the same policy and address checks as opener messages but have no
 * reply, so a refusal is only logged.
 */
#include "framework/gtk/page_bridge.hpp"

#include <atomic>
#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/gtk/bridge_protocol.hpp"
#include "framework/gtk/gtk_app.hpp"
#include "framework/gtk/stale_hover.hpp"
#include "utils/json/write.hpp"
#include "utils/logging.hpp"
#include "utils/overloaded.hpp"

namespace {
::GtkWindow* as_gtk_window(GtkWidget* widget) { return GTK_WINDOW(widget); }
}  // namespace

namespace velkin::framework::gtk {

namespace {

// One unanswered message. Main thread only.
class PendingReply {
 public:
  // Takes its own references on both objects, so the reply can still be sent long after the call
  // that delivered the message has returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  // The text is turned back into a JavaScript value in the page's own context, so the page
  // normally receives an object and not a string.
  void send(const Json& body) {
    const auto text = json::dump_compact(body);
    JSCValue* value = jsc_value_new_from_json(context_, text.c_str());
    // The front end reads a reply given as JSON text just as well.
    if (value == nullptr) value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Carries a pending reply across threads. Released on the main thread; left unreleased
// when dropped elsewhere, which only happens once the main loop has ended.
struct ReplyHandle {
  ReplyHandle(GtkApp& app, std::unique_ptr<PendingReply> pending) : app(app), pending(std::move(pending)) {}
  ~ReplyHandle() {
    if (!app.on_main_thread()) (void)pending.release();
  }
  GtkApp& app;
  std::unique_ptr<PendingReply> pending;
};

// Shared by every copy of one call's Responder: the first reply goes to the page, and a
// call dropped without one is answered with an error.
class InvokeResponder {
 public:
  InvokeResponder(GtkApp& app, std::unique_ptr<PendingReply> pending, std::string command)
      : handle_(std::make_shared<ReplyHandle>(app, std::move(pending))), command_(std::move(command)) {}
  InvokeResponder(const InvokeResponder&) = delete;
  InvokeResponder& operator=(const InvokeResponder&) = delete;
  ~InvokeResponder() {
    if (!answered_.exchange(true)) post(error_reply("Command " + command_ + " returned no reply"));
  }

  // The atomic exchange lets exactly one caller see false: when two threads answer at once, one
  // reply is posted and the other is logged and dropped. The destructor uses the same flag, so its
  // error never follows a real reply.
  void respond(Reply reply) {
    if (answered_.exchange(true)) {
      LOG_WARN("Command {} replied more than once; the later reply is dropped", command_);
      return;
    }
    post(reply ? ok_reply(std::move(*reply)) : error_reply(reply.error()));
  }

 private:
  // Runs at most once, guarded by `answered_`, because it moves `handle_` away and leaves it null.
  // `app` is therefore fetched first. The shared_ptr keeps the closure copyable, which a captured
  // unique_ptr would not.
  void post(Json body) {
    auto& app = handle_->app;
    app.run_on_main([handle = std::move(handle_), body = std::move(body)] { handle->pending->send(body); });
  }

  std::shared_ptr<ReplyHandle> handle_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

// Builds the text of a policy refusal, such as "Opening dialogs is not allowed in window main" for
// a window labelled main.
std::string refusal(std::string_view operation, const GtkWindow& window) {
  return std::string(operation) + " is not allowed in window " + window.label();
}

// Success means only that the program was started: the call does not wait, and the exit status of
// xdg-open is not seen. Both callers run check_opener_url on the address first.
tl::expected<void, std::string> spawn_opener(const std::string& url) {
  // argv, never a shell: the address reaches xdg-open as one argument.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL);
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    std::string text = "Failed to open " + url + ": " + error->message;
    g_error_free(error);
    return tl::unexpected(std::move(text));
  }
  return {};
}

// "png" -> "*.[pP][nN][gG]": GTK 3's patterns are case-sensitive.
std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const char upper = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    // Digits and other characters without an ASCII case pair go in as they are: "mp4" gives
    // "*.[mM][pP]4".
    if (lower == upper) {
      pattern.push_back(c);
    } else {
      pattern += {'[', lower, upper, ']'};
    }
  }
  return pattern;
}

// What the response handler needs once open_dialog has returned. The reference on the view keeps
// it valid until the dialog answers, even if its window goes away in the meantime.
struct DialogRequest {
  DialogRequest(std::unique_ptr<PendingReply> pending, bool multiple, WebKitWebView* view)
      : pending(std::move(pending)), multiple(multiple), view(WEBKIT_WEB_VIEW(g_object_ref(view))) {}
  DialogRequest(const DialogRequest&) = delete;
  DialogRequest& operator=(const DialogRequest&) = delete;
  ~DialogRequest() { g_object_unref(view); }

  std::unique_ptr<PendingReply> pending;
  bool multiple;
  WebKitWebView* view;  // the page that opened the dialog
};

void dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto& request = *static_cast<DialogRequest*>(data);
  // A window manager need not give the focus back to a dialog's window when the dialog closes
  // (openbox leaves it on no window): the window that opened it is activated again, with the
  // time of the key or click that closed the dialog.
  if (::GtkWindow* opener = gtk_native_dialog_get_transient_for(dialog)) {
    activate_toplevel(GTK_WIDGET(opener), gtk_get_current_event_time());
  }
  stale_hover::tell_pointer_left_unless_over(request.view);
  // Stays null when the dialog is cancelled or closed. An accepted dialog gives an array of paths
  // when `multiple` is set, even for a single file, and otherwise the first path alone.
  Json chosen = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* f = files; f != nullptr; f = f->next) paths.push_back(static_cast<const char*>(f->data));
    // The caller owns both the list and the strings in it, so both are freed here, after the paths
    // have gone into the JSON array.
    g_slist_free_full(files, g_free);
    if (request.multiple) {
      chosen = std::move(paths);
    } else if (!paths.empty()) {
      chosen = paths.front();
    }
  }
  request.pending->send(ok_reply(std::move(chosen)));
  g_object_unref(dialog);  // frees `request` through the handler's destroy notify
}

// Returns as soon as the dialog is shown, without a nested main loop; dialog_response sends the
// reply later.
void open_dialog(GtkWindow& window, const DialogOptions& options, std::unique_ptr<PendingReply> pending) {
  // The cast goes through as_gtk_window, defined outside this namespace, because GTK_WINDOW names
  // GtkWindow unqualified, which in here means the framework's own class.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), as_gtk_window(window.widget()),
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& extension : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // From here the signal connection owns the request: its destroy notify deletes it when the
  // dialog goes away. Connected before the dialog is shown, so no response can be missed.
  g_signal_connect_data(dialog, "response", G_CALLBACK(&dialog_response),
                        new DialogRequest(std::move(pending), options.multiple, window.web_view()),
                        [](gpointer request, GClosure*) { delete static_cast<DialogRequest*>(request); },
                        static_cast<GConnectFlags>(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void handle_page_message(GtkApp& app, GtkWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  // Made before any check, so that each refusal below has a reply to answer with.
  auto pending = std::make_unique<PendingReply>(reply, jsc_value_get_context(message));
  const char* page = webkit_web_view_get_uri(window.web_view());
  // Comes before the message is even converted to text: a page of another origin gets neither
  // parsing nor dispatch.
  if (page == nullptr || !is_app_uri(page)) {
    LOG_WARN("Refused a message from {} in window {}", page != nullptr ? page : "a page without address", window.label());
    pending->send(error_reply("Messages from pages of other origins are refused"));
    return;
  }
  char* text = jsc_value_to_json(message, 0);
  auto parsed = parse_page_message(text != nullptr ? text : "");
  // `parsed` is used after this, so nothing in it may point into `text`.
  g_free(text);
  if (!parsed) {
    LOG_WARN("Refused a message from window {}: {}", window.label(), parsed.error());
    pending->send(error_reply(parsed.error()));
    return;
  }
  std::visit(Overloaded{
                 [&](InvokeMessage& m) {
                   // Always JSON: WebKit hands typed arrays over as plain objects.
                   auto responder = std::make_shared<InvokeResponder>(app, std::move(pending), m.command);
                   // The responder took its copy of the command before this move; in the other
                   // order its messages would name an emptied string. The lambda shares ownership
                   // of the responder, so dropping the last copy of it without a reply triggers
                   // the error answer.
                   app.invoke(InvokeCall{std::move(m.command), std::move(m.args), window.label(),
                                         [responder](Reply r) { responder->respond(std::move(r)); }});
                 },
                 [&](ListenMessage& m) {
                   if (!app.allows(window.label(), PageOperation::Listen)) {
                     pending->send(error_reply(refusal("Listening to events", window)));
                     return;
                   }
                   // The listener is registered before its id is sent, and the page passes that id
                   // back to unlisten.
                   const auto id = app.next_page_listener_id();
                   window.add_page_listener(id, std::move(m.event));
                   pending->send(ok_reply(id));
                 },
                 [&](UnlistenMessage& m) {
                   if (!app.allows(window.label(), PageOperation::Listen)) {
                     pending->send(error_reply(refusal("Listening to events", window)));
                     return;
                   }
                   window.remove_page_listener(m.id);
                   pending->send(ok_reply(nullptr));
                 },
                 [&](DialogOpenMessage& m) {
                   if (!app.allows(window.label(), PageOperation::Dialog)) {
                     pending->send(error_reply(refusal("Opening dialogs", window)));
                     return;
                   }
                   // `pending` moves into the dialog's request, so nothing may be sent from here
                   // afterwards.
                   open_dialog(window, m.options, std::move(pending));
                 },
                 [&](OpenUrlMessage& m) {
                   if (!app.allows(window.label(), PageOperation::Opener)) {
                     pending->send(error_reply(refusal("Opening URLs", window)));
                     return;
                   }
                   // and_then starts the opener only when the address passed the check; otherwise
                   // the check's own error becomes the reply.
                   auto opened = check_opener_url(m.url).and_then([&] { return spawn_opener(m.url); });
                   pending->send(opened ? ok_reply(nullptr) : error_reply(opened.error()));
                 },
             },
             *parsed);
}

void open_link(GtkApp& app, const GtkWindow& window, std::string_view uri) {
  if (!app.allows(window.label(), PageOperation::Opener)) {
    LOG_WARN("Refused a link of window {} to {}: the window may not use the opener", window.label(), uri);
    return;
  }
  // An owned copy, since a string_view need not end in a null byte and spawn_opener passes the
  // address on as a C string.
  const std::string url(uri);
  if (auto opened = check_opener_url(url).and_then([&] { return spawn_opener(url); }); !opened) {
    LOG_WARN("Refused a link of window {}: {}", window.label(), opened.error());
  }
}

}  // namespace velkin::framework::gtk
