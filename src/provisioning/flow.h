#pragma once

#include "page/window.h"
#include "core/app.h"

namespace zelkor {

// Makes sure a usable engine is installed (installing uv and the engine if needed), then
// starts it. Every failure ends in the status line with the manual-install hint.
void ensure_engine(WindowHandle window, AppHandle app);

// Looks for the installed engine and checks it (its desktop mode, a Python start) on a thread
// of its own, so that the check overlaps the window's start; the first pass of ensure_engine
// takes the answer instead of checking again. Nothing when a developer checkout is set.
void start_early_engine_check(const AppHandle& app);

// The exit path: removes the uv installer's download directory if one exists now (a download
// may be under way) and refuses to create another.
void remove_installer_downloads();

}  // namespace zelkor
