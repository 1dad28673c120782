#pragma once

#include <webkit2/webkit2.h>

namespace zelkor {

// With ZELKOR_E2E_OBSERVER set to a loopback address ("http://127.0.0.1:PORT"), every page the
// view shows reports what the user sees (URL, status line, overlay) to that address, so that
// end-to-end tests read the real DOM. Without the variable nothing is added.
void attach_test_observer(WebKitWebView* view);

}  // namespace zelkor
