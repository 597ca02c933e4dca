/*
 * Turns parsed toml++ nodes into checked C++ values. A check that fails throws SceneError through
 * fail, with the scene's file name and a line, so a reader that returns has a value that passed
 * its checks. Larger readers are built on smaller ones: vec3 and colour go through numbers, which
 * passes each element to number, so the finite check lives in one place. Path readers share
 * resolve, and data_path also looks at the disk. The methods are const and use only the file name
 * and directory given at construction, so they can be called in any order.
 */
#include "host/scene_values.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <tuple>

namespace fs = std::filesystem;

namespace zelray {

int line_of(const toml::node &n) { return (int)n.source().begin.line; }

std::string shown(double v)
{
    std::ostringstream out;
    out << v;
    return out.str();
}

void SceneValues::fail(int line, const std::string &what) const { throw SceneError(file_, line, what); }

void SceneValues::fail(const toml::node &n, const std::string &what) const { fail(line_of(n), what); }

void SceneValues::check_keys(const toml::table &t, std::initializer_list<const char *> allowed,
                             const std::string &where) const
{
    // Report the first unknown key in the order of the file.
    std::vector<std::pair<int, std::string>> unknown;
    // toml++ iterates a table by key, not by position in the file, hence the collecting and
    // sorting by line below.
    for (auto &&[key, value] : t) {
        bool ok = false;
        for (const char *a : allowed)
            ok = ok || key.str() == a;
        if (!ok)
            unknown.emplace_back((int)key.source().begin.line, std::string(key.str()));
    }
    if (unknown.empty())
        return;
    std::sort(unknown.begin(), unknown.end());
    std::string expected;
    for (const char *a : allowed)
        expected += std::string(expected.empty() ? "" : ", ") + a;
    fail(unknown.front().first,
         "unknown key '" + unknown.front().second + "' in " + where + " (expected one of: " + expected + ")");
}

// Null comes back only for an absent optional key; a key that is present but not a table fails
// even when optional. `line` is used only for the missing-table message, as there is no node to
// take a line from.
const toml::table *SceneValues::table_at(const toml::table &t, const char *key, bool required, int line) const
{
    const toml::node *n = t.get(key);
    if (n == nullptr) {
        if (required)
            fail(line, std::string("missing [") + key + "]");
        return nullptr;
    }
    if (!n->is_table())
        fail(*n, std::string("'") + key + "' must be a table");
    return n->as_table();
}

// The returned pointers point into `t`, so the parsed document must outlive them.
std::vector<std::pair<std::string, const toml::table *>> SceneValues::named_tables(const toml::table &t,
                                                                                   const char *what) const
{
    std::vector<std::tuple<int, std::string, const toml::table *>> rows;
    for (auto &&[key, value] : t) {
        if (!value.is_table())
            fail(value, std::string("'") + what + "." + std::string(key.str()) + "' must be a table");
        rows.emplace_back((int)key.source().begin.line, std::string(key.str()), value.as_table());
    }
    // Compares lines only, so entries sharing a line keep the table's own order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto &a, const auto &b) { return std::get<0>(a) < std::get<0>(b); });
    std::vector<std::pair<std::string, const toml::table *>> out;
    for (auto &r : rows)
        out.emplace_back(std::get<1>(r), std::get<2>(r));
    return out;
}

double SceneValues::number(const toml::node &n, const std::string &what) const
{
    // Integers are accepted too, so 3 and 3.0 read the same.
    if (auto i = n.as_integer())
        return (double)i->get();
    if (auto f = n.as_floating_point()) {
        // TOML has literals for inf and nan, so a parsed float may still be unusable.
        if (!std::isfinite(f->get()))
            fail(n, what + " must be a finite number, found " + shown(f->get()));
        return f->get();
    }
    fail(n, what + " must be a number");
}

double SceneValues::bounded(const toml::node &n, double v, const std::string &what) const
{
    // Written as a negated <= so that NaN, which fails every comparison, is rejected too. The
    // limits themselves pass.
    if (!(std::fabs(v) <= kMaxCoordinate))
        fail(n, what + " must be within -1e12 and 1e12, found " + shown(v));
    return v;
}

Vec3 SceneValues::bounded_vec3(const toml::node &n, const std::string &what) const
{
    const Vec3 v = vec3(n, what);
    for (double c : {v.x, v.y, v.z})
        bounded(n, c, what);
    return v;
}

float SceneValues::to_float(const toml::node &n, double v, const std::string &what) const
{
    // Must come before the cast: converting a double beyond the range of float is undefined
    // behaviour.
    if (!(std::fabs(v) <= FLT_MAX))
        fail(n, what + " must fit a single-precision float, found " + shown(v));
    return (float)v;
}

// Both ends of the range are allowed. No conversion from floats: 3.0 is an error here.
long long SceneValues::integer(const toml::node &n, const std::string &what, long long lo, long long hi) const
{
    auto i = n.as_integer();
    if (!i)
        fail(n, what + " must be an integer");
    if (i->get() < lo || i->get() > hi)
        fail(n, what + " must be between " + std::to_string(lo) + " and " + std::to_string(hi));
    return i->get();
}

std::string SceneValues::string(const toml::node &n, const std::string &what) const
{
    auto s = n.as_string();
    if (!s)
        fail(n, what + " must be a string");
    return s->get();
}

std::vector<double> SceneValues::numbers(const toml::node &n, const std::string &what, std::size_t min_count,
                                         std::size_t max_count) const
{
    auto a = n.as_array();
    const std::string count = min_count == max_count ? std::to_string(min_count)
                                                     : std::to_string(min_count) + " to " + std::to_string(max_count);
    if (!a || a->size() < min_count || a->size() > max_count)
        fail(n, what + " must be an array of " + count + " numbers");
    std::vector<double> out;
    // A bad element is reported at its own line, which matters for arrays spread over several
    // lines.
    for (const auto &e : *a)
        out.push_back(number(e, what));
    return out;
}

Vec3 SceneValues::vec3(const toml::node &n, const std::string &what) const
{
    auto v = numbers(n, what, 3, 3);
    return {v[0], v[1], v[2]};
}

// Three numbers give an opaque colour: [0.2, 0.4, 0.6] gets alpha 1.
miColor SceneValues::colour(const toml::node &n, const std::string &what) const
{
    auto v = numbers(n, what, 3, 4);
    // Called only for the range check, so the casts below are in range.
    for (double c : v)
        to_float(n, c, what);
    return {(float)v[0], (float)v[1], (float)v[2], v.size() == 4 ? (float)v[3] : 1.0f};
}

miColor SceneValues::bounded_colour(const toml::node &n, const std::string &what) const
{
    const miColor c = colour(n, what);
    // Alpha is held to the same bound as the colour channels.
    for (float v : {c.r, c.g, c.b, c.a})
        bounded(n, v, what);
    return c;
}

// Works on the text alone, without touching the disk: with directory "scenes", "../tex/a.png"
// becomes "tex/a.png". Absolute paths keep their root, and with an empty directory a relative path
// stays relative.
std::string SceneValues::resolve(const std::string &p) const
{
    fs::path path(p);
    if (path.is_relative() && !directory_.empty())
        path = fs::path(directory_) / path;
    return path.lexically_normal().string();
}

std::vector<PathAt> SceneValues::paths(const toml::node &n, const std::string &what) const
{
    std::vector<PathAt> out;
    if (n.is_string()) {
        out.push_back({resolve(string(n, what)), line_of(n)});
    } else if (auto a = n.as_array()) {
        // Each path keeps the line of its own element, so a later message can point at it.
        for (const auto &e : *a)
            out.push_back({resolve(string(e, what)), line_of(e)});
        if (out.empty())
            fail(n, what + " must name at least one file");
    } else {
        fail(n, what + " must be a path or an array of paths");
    }
    return out;
}

// Returns the resolved path as given, even when only files extending it exist: "tex/wood" is
// accepted if "tex/wood.1.png" is there, and "tex/wood" is returned.
std::string SceneValues::data_path(const toml::node &n, const std::string &what) const
{
    const std::string given = string(n, what);
    if (given.empty())
        fail(n, what + " must not be empty");
    const std::string path = resolve(given);
    // With an error code, a failed query counts as "not a file" instead of throwing a filesystem
    // error.
    std::error_code ec;
    if (fs::is_regular_file(path, ec))
        return path;
    const fs::path p(path);
    // A bare file name has an empty parent, which can't be listed, so the current folder is used.
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    // The trailing dot keeps "wood" from matching "woodgrain.png".
    const std::string stem = p.filename().string() + ".";
    if (fs::is_directory(dir, ec))
        for (const auto &entry : fs::directory_iterator(dir, ec))
            if (entry.path().filename().string().rfind(stem, 0) == 0)
                return path;
    fail(n, "missing file: no '" + path + "' nor files named '" + path + ".*'");
}

}  // namespace zelray
