#pragma once

#include <webkit2/webkit2.h>

namespace zelkor {

// Every download of the context's views asks where to save it, with GTK's save dialog opened in
// the Downloads folder (else the home folder): nothing is written before the user answers,
// cancelling cancels the download, and an existing file is replaced only after the dialog has
// asked. Main thread; repeats for the same context do nothing.
void ask_before_downloading(WebKitWebContext* context);

}  // namespace zelkor
