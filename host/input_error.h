// A mistake in something the user wrote (a scene, a declarations file, an
// option that stands in for the scene's): where it is and what was expected.
// The scene and declarations readers throw this one type, and other checks'
// messages are given its place, so that every message names it the same way,
// "file:line: what".
#pragma once

#include <stdexcept>
#include <string>

namespace zel {

struct InputError : std::runtime_error {
    InputError(std::string f, int l, const std::string &what)
        : std::runtime_error(f + ":" + std::to_string(l) + ": " + what), file(std::move(f)), line(l), what_only(what)
    {
    }
    std::string file;  // or the option, for a mistake on the command line
    int line;          // 0: the whole file
    std::string what_only;
};

}  // namespace zel
