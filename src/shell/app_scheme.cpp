/*
 * Registers a handler for the application scheme on the default WebKit context. Each request's
 * path is looked up among the built-in assets; a match is streamed from its static bytes with its
 * MIME type, and anything else fails as not found.
 */
#include "shell/app_scheme.h"

#include <webkit2/webkit2.h>

#include <string>

#include "shell/app_context.h"

namespace zelkor {

namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const Asset* asset = find_asset(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are static: the stream borrows them.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()),
                                   std::string(asset->mime_type).c_str());
  // Finishing takes its own reference to the stream, so the local one is dropped here.
  g_object_unref(stream);
}

}  // namespace

void register_app_scheme() {
  // Function-local flag: only the first call registers, and later calls return at once.
  static bool registered = false;
  if (registered) return;
  registered = true;
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(),
                                         std::string(APP_URL_SCHEME).c_str(), serve_asset,
                                         nullptr, nullptr);
}

}  // namespace zelkor
