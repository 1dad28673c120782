#pragma once

#include <webkit2/webkit2.h>

namespace zelkor {

// What a build variant adds to each new web view before its first load: nothing in the
// shipped launcher (view_extension_none.cpp), the page observer in the end-to-end variant
// (test_observer.cpp). Chosen at link time so the shipped binary carries no test hook.
void extend_view(WebKitWebView* view);

}  // namespace zelkor
