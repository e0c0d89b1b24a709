#pragma once

#include <functional>

namespace zorv::desktop {

// Runs `fn` on the main thread on a later turn of its event loop. Safe to call from any thread;
// system completions use it to get back to the thread that owns the app's state.
void postToMain(std::function<void()> fn);

bool isMainThread();

}  // namespace zorv::desktop
