/*
 * Writes scene files into a folder of the running test, renders them in this process or through a
 * separate program, and picks values out of the text that comes back. Scene text passes from its
 * placeholders to a path on disk, which the in-process renderer loads with the built library and
 * declarations as defaults. That route collects messages through a sink that lives only as long as
 * the render, while the other reads a shell pipe. The field readers then take key=value pairs out
 * of single message lines.
 */
#include "zelray_fixture.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zeltest {

// The folder is emptied only when its name differs from the one last made, so repeated calls
// within a test keep the files already written there. A slash in a parameterised test's name
// becomes an underscore, which keeps the folder a single level.
std::string test_dir()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "global";
    for (char &c : name)
        if (c == '/')
            c = '_';
    static std::string made;
    // One folder per process: several checkouts may run their tests at once.
    const fs::path dir = fs::temp_directory_path() / ("zelray_tests." + std::to_string(::getpid())) / name;
    if (made != dir.string()) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        made = dir.string();
    }
    return dir.string();
}

namespace {
void replace_all(std::string &s, const std::string &from, const std::string &to)
{
    // The search goes on after the inserted text, so a replacement that contains its own
    // placeholder cannot loop forever.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}
}  // namespace

std::string write_file(const std::string &name, const std::string &text)
{
    const std::string path = (fs::path(test_dir()) / name).string();
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string write_scene(const std::string &name, const std::string &text)
{
    std::string t = text;
    replace_all(t, "@PROBE_MI@", ZEL_PROBE_DECLARATIONS);
    replace_all(t, "@PROBE@", ZEL_PROBE_LIBRARY);
    replace_all(t, "@LIBRARY@", ZEL_LIBRARY_FILE);
    replace_all(t, "@MI@", ZEL_DECLARATIONS_FILE);
    replace_all(t, "@DIR@", test_dir());
    return write_file(name, t);
}

Rendered render(const std::string &scene_path, int threads, bool fresh_geometry)
{
    Rendered out;
    std::mutex lock;
    zelray::set_verbosity(zelray::Level::Debug);
    zelray::set_message_sink([&](zelray::Level level, const std::string &text) {
        // Calls from different threads must not append to the vector at once.
        std::lock_guard<std::mutex> g(lock);
        out.messages.push_back({level, text});
    });
    try {
        zelray::SceneDefaults defaults;
        defaults.libraries = {ZEL_LIBRARY_FILE};
        defaults.declarations = {ZEL_DECLARATIONS_FILE};
        const zelray::Scene scene = zelray::load_scene(scene_path, defaults);
        zelray::RenderSettings settings;
        settings.threads = threads;
        settings.timing = true;
        settings.fresh_geometry = fresh_geometry;
        zelray::Renderer renderer(scene, settings);
        for (int f : scene.frames) {
            zelray::FrameReport rep;
            out.frames.push_back(renderer.render_frame(f, &rep));
            out.reports.push_back(rep);
        }
        out.stats = renderer.stats();
        out.used = renderer.used_shaders();
    } catch (...) {
        // The sink refers to locals of this function, so it has to be removed on both ways out; a
        // later message would write to dead objects.
        zelray::set_message_sink(nullptr);
        throw;
    }
    zelray::set_message_sink(nullptr);
    return out;
}

std::vector<std::string> lines_starting(const Rendered &r, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const auto &m : r.messages)
        if (m.text.rfind(prefix, 0) == 0)
            out.push_back(m.text);
    return out;
}

std::string field(const std::string &line, const std::string &key)
{
    const std::string k = " " + key + "=";
    // The added blank lets a key at the very start match, while the tail of a longer key does not.
    std::size_t at = (" " + line).find(k);
    if (at == std::string::npos)
        return "";
    // The added blank shifts positions by one: in "a=1 b=22" the key b is found at 4, and 4 + 3 -
    // 1 = 6 is where 22 starts in the line itself.
    at += k.size() - 1;
    std::size_t end = line.find_first_of(" \n", at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

double number_field(const std::string &line, const std::string &key)
{
    // An absent key records a failure and yields -999, so the test runs on.
    const std::string v = field(line, key);
    if (v.empty())
        ADD_FAILURE() << "no " << key << " in: " << line;
    return v.empty() ? -999.0 : std::stod(v);
}

std::vector<double> numbers_field(const std::string &line, const std::string &key)
{
    std::vector<double> out;
    std::stringstream in(field(line, key));
    for (std::string item; std::getline(in, item, ',');)
        out.push_back(std::stod(item));
    return out;
}

ProgramRun run_zelray(const std::vector<std::string> &args) { return run_program(ZEL_ZELRAY_BINARY, args); }

ProgramRun run_program(const std::string &program, const std::vector<std::string> &args)
{
    std::string command = "'" + program + "'";
    for (const auto &a : args) {
        std::string q;
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again.
        for (char c : a)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " '" + q + "'";
    }
    command += " 2>&1";
    ProgramRun run;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
        run.output.append(buffer, n);
    const int status = pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace zeltest
