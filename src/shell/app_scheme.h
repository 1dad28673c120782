#pragma once

namespace zelkor {

// Serves the built-in assets under the application scheme ("app://localhost/index.html") in the
// default web context. Main thread; before the first view loads from it. Repeats do nothing.
void register_app_scheme();

}  // namespace zelkor
