/*
 * Each new web view is left exactly as it is created.
 */
#include "shell/view_extension.h"

namespace zelkor {

void extend_view(WebKitWebView*) {}

}  // namespace zelkor
