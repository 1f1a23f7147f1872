#pragma once
// The window layer on Qt Widgets. Modal dialogs run their own event loops;
// run-loop spins and posted work go through Qt's event loop. Works with the
// offscreen platform plugin too.
#include <memory>
#include <string>

#include "platform/window/window.h"

namespace window {

// Creates the application object when there is none yet. Call on the thread
// that becomes the main thread.
std::shared_ptr<Backend> CreateQtBackend(int& argc, char** argv);

// Shows this image file as the application's icon in every window; false
// when it cannot be read (Qt's generic icon stays).
bool SetApplicationIcon(const std::string& image_path);

}  // namespace window
