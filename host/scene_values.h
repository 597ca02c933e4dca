// The values of one scene file read and checked: keys, tables, numbers that
// are finite and within the scene's bounds, integers in their range,
// strings, paths taken from the scene's folder. A value that is not what is
// asked for is a SceneError at its line.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "host/scene.h"

namespace zelray {

// Positions and extents beyond this lose the precision the tracer works in
// (single-precision floats), and their squares would overflow.
constexpr double kMaxCoordinate = 1e12;

int line_of(const toml::node &n);
// A number as messages show it.
std::string shown(double v);

class SceneValues {
public:
    // file: as messages name it; directory: where relative paths start.
    SceneValues(std::string file, std::string directory) : file_(std::move(file)), directory_(std::move(directory)) {}

    [[noreturn]] void fail(int line, const std::string &what) const;
    [[noreturn]] void fail(const toml::node &n, const std::string &what) const;
    void check_keys(const toml::table &t, std::initializer_list<const char *> allowed, const std::string &where) const;
    const toml::table *table_at(const toml::table &t, const char *key, bool required, int line = 0) const;
    // Entries of a table of named tables, in the order of the file.
    std::vector<std::pair<std::string, const toml::table *>> named_tables(const toml::table &t,
                                                                          const char *what) const;
    // Every number in a scene is finite: nan and inf never reach the tracer
    // or a shader.
    double number(const toml::node &n, const std::string &what) const;
    // A number of the scene's geometry, lights or camera.
    double bounded(const toml::node &n, double v, const std::string &what) const;
    Vec3 bounded_vec3(const toml::node &n, const std::string &what) const;
    // Shader parameters are single-precision floats.
    float to_float(const toml::node &n, double v, const std::string &what) const;
    long long integer(const toml::node &n, const std::string &what, long long lo, long long hi) const;
    std::string string(const toml::node &n, const std::string &what) const;
    std::vector<double> numbers(const toml::node &n, const std::string &what, std::size_t min_count,
                                std::size_t max_count) const;
    Vec3 vec3(const toml::node &n, const std::string &what) const;
    miColor colour(const toml::node &n, const std::string &what) const;
    // The environment's and the lights' colours are scene numbers too.
    miColor bounded_colour(const toml::node &n, const std::string &what) const;
    std::string resolve(const std::string &p) const;
    std::vector<PathAt> paths(const toml::node &n, const std::string &what) const;
    // Strings are data files: taken relative to the scene file, and they must
    // name a file, or the base of files named "<base>.<something>".
    std::string data_path(const toml::node &n, const std::string &what) const;

private:
    std::string file_;
    std::string directory_;
};

}  // namespace zelray
