/*
 * Answers WebKit's requests for the app scheme out of GResource data held in the process.
 * register_asset_scheme ties serve_asset to a web context together with a heap copy of the
 * resource root. Each request then turns its URI into a path, looks that up below the root and
 * finishes with either a 200 response or an error.
 */
#include "framework/gtk/asset_scheme.hpp"

#include <webkit2/webkit2.h>

#include "framework/gtk/asset_paths.hpp"
#include "framework/gtk/bridge_protocol.hpp"
#include "framework/gtk/run.hpp"
#include "utils/logging.hpp"

namespace velkin::framework::gtk {

namespace {

void fail_request(WebKitURISchemeRequest* request, const char* uri) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No embedded file for %s", uri);
  webkit_uri_scheme_request_finish_error(request, error);
  // Finishing the request does not take the error over, so it is freed here.
  g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto& root = *static_cast<const std::string*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto path = asset_path(uri);
  // A URI that maps to no path and a path without a file both end as null here, so one branch
  // below answers both, and `*path` is only read once it is known to exist.
  GBytes* bytes = path ? g_resources_lookup_data((root + *path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr) : nullptr;
  if (bytes == nullptr) {
    LOG_WARN("No embedded file for {}", uri);
    fail_request(request, uri);
    return;
  }
  const std::string mime(mime_type(*path));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // The header too, so that fetch() callers see the type as well as the loader.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  // The response takes the headers over, which is why they alone are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, std::string resource_root) {
  const std::string scheme(kAppScheme);
  // The root goes on the heap because requests arrive long after this call returns; WebKit runs
  // the deleter once it drops the registration.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve_asset, new std::string(std::move(resource_root)),
                                         [](gpointer root) { delete static_cast<std::string*>(root); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace velkin::framework::gtk
