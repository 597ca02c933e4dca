// Helpers for zelray's tests: scenes written to a per-test folder, rendered
// in this process (messages captured) or by the zelray program.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/renderer.h"
#include "host/run.h"

namespace zeltest {

struct Message {
    zelray::Level level;
    std::string text;
};

struct Rendered {
    std::vector<miImg_image> frames;
    std::vector<zelray::FrameReport> reports;
    std::vector<Message> messages;
    zelray::RenderStats stats;
    std::vector<miTag> used;
};

// The folder of the running test (fresh for each test).
std::string test_dir();
// Writes `text` to test_dir()/name after putting in the paths:
// @PROBE@ (test library), @PROBE_MI@, @LIBRARY@ (libzelShaders.so), @MI@ (zelShaders.mi), @DIR@.
std::string write_scene(const std::string &name, const std::string &text);
std::string write_file(const std::string &name, const std::string &text);

// Loads and renders every frame of a scene in this process (fresh_geometry:
// build the geometry anew each frame instead of keeping it).
Rendered render(const std::string &scene_path, int threads = 0, bool fresh_geometry = false);

// Texts of the captured messages that start with `prefix`, in order.
std::vector<std::string> lines_starting(const Rendered &r, const std::string &prefix);

// "key=value" from a probe message (value up to the next blank).
std::string field(const std::string &line, const std::string &key);
double number_field(const std::string &line, const std::string &key);
std::vector<double> numbers_field(const std::string &line, const std::string &key);

struct ProgramRun {
    int status = -1;
    std::string output;  // standard error and output together
};
// Runs the zelray program with these arguments (each quoted for the shell).
ProgramRun run_zelray(const std::vector<std::string> &args);
// The same for any program (a path).
ProgramRun run_program(const std::string &program, const std::vector<std::string> &args);

}  // namespace zeltest
