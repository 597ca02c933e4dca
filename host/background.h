// Work that overlaps a frame's serial set-up (the shaders' inits) on a
// thread of its own. A shader may end the process during its set-up; the
// process then waits for this work before the libraries' own teardown runs
// under it.
#pragma once

#include <functional>
#include <future>

namespace zelray {

// Runs fn on a new thread; the future is done when fn is (and holds what it
// threw). Invalid when no thread could be had: fn did not run.
std::future<void> in_background(std::function<void()> fn);

}  // namespace zelray
