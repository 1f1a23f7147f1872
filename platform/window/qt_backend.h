#pragma once
// The window layer on Qt Widgets. Modal dialogs run their own event loops;
// run-loop spins and posted work go through Qt's event loop. Works with the
// offscreen platform plugin too.
#include <memory>
#include <string>

#include "platform/window/window.h"

namespace window {

// Creates the application object when there is none yet. Call on the thread
// that becomes the main thread. When there is no display to show windows on,
// the process ends there with status 1 after writing no_display_line to
// standard error.
std::shared_ptr<Backend> CreateQtBackend(int& argc, char** argv, const std::string& no_display_line = "");

// Shows this image file as the application's icon in every window; false
// when it cannot be read (Qt's generic icon stays).
bool SetApplicationIcon(const std::string& image_path);

}  // namespace window
