/*
 * Reads a TOML scene into a Scene, or throws a SceneError that points at the mistake. The loader
 * goes over the parsed tables several times: the paths first, so that the declarations can be
 * loaded, then the names, which give each light, shader and object its tag, and then the values,
 * which can therefore refer to names defined further down. Each use of a shader is noted on the
 * way and checked against its declaration at the end, once every instance has one.
 */
#include "host/scene_file.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <tuple>

#include <toml++/toml.h>

#include "host/frames.h"
#include "host/image_names.h"
#include "host/parameter_blocks.h"
#include "host/scene_values.h"

namespace fs = std::filesystem;

namespace zelray {

namespace {

// Serves one load: take() moves the scene out, and the lists gathered on the way are not cleared.
// It keeps a reference to the defaults and a pointer to the text, so both must last until take()
// returns.
class Loader : private SceneValues {
public:
    // A null `text` means that the file at `path` is read. With a text, the path still names the
    // scene in messages and gives the folder for relative paths.
    Loader(const std::string &path, const SceneDefaults &defaults, const std::string *text)
        : SceneValues(path, fs::path(path).parent_path().string()), defaults_(defaults), text_(text)
    {
        scene_.file = path;
        scene_.directory = fs::path(path).parent_path().string();
    }

    // The parsed document is a local, and the three table lists point into it, so they must not be
    // used after the return. pending_roles_ holds copies and is still good then.
    Scene run()
    {
        toml::table root;
        std::error_code ec;
        // Passing the error code keeps is_directory from throwing when the path does not exist;
        // that case is left to the parse below.
        if (text_ == nullptr && fs::is_directory(scene_.file, ec))
            throw SceneError(scene_.file, 0, "this is a folder, not a scene file");
        try {
            root = text_ ? toml::parse(*text_, scene_.file) : toml::parse_file(scene_.file);
        } catch (const toml::parse_error &e) {
            // toml++ reports a file it cannot open as a parse error too, so a missing file is told
            // apart here to get a plainer message.
            if (text_ == nullptr && !fs::exists(scene_.file))
                throw SceneError(scene_.file, 0, "no such scene file");
            throw SceneError(scene_.file, (int)e.source().begin.line, std::string(e.description()));
        }
        check_keys(root, {"options", "camera", "light", "shader", "object", "output"}, "the scene");
        // Paths first: the declarations tell how to read shader parameters.
        const toml::table *options = table_at(root, "options", false);
        if (options)
            read_options(*options);
        read_declarations();
        collect_names(root);
        if (options)
            read_option_values(*options);
        if (const toml::table *cam = table_at(root, "camera", false))
            read_camera(*cam);
        // The lists hold indices rather than pointers to the items, since the vectors were still
        // growing when the names were collected.
        for (auto &[tbl, index] : light_tables_)
            read_light(*tbl, scene_.lights[index]);
        for (auto &[tbl, index] : shader_tables_)
            read_shader(*tbl, scene_.shaders[index]);
        for (auto &[tbl, index] : object_tables_)
            read_object(*tbl, scene_.objects[index]);
        if (const toml::table *out = table_at(root, "output", false))
            read_output(*out);
        // A member is not moved by a plain return, so the move is spelled out.
        return std::move(scene_);
    }

private:
    // Checks the names of all the options but reads only the two path lists, which
    // read_declarations needs; read_option_values takes the rest.
    void read_options(const toml::table &t)
    {
        check_keys(t,
                   {"resolution", "samples", "reflection_depth", "refraction_depth", "seed", "frames", "environment",
                    "library", "declarations"},
                   "[options]");
        if (auto n = t.get("library"))
            scene_.libraries = paths(*n, "library");
        if (auto n = t.get("declarations"))
            scene_.declaration_files = paths(*n, "declarations");
    }

    void read_option_values(const toml::table &t)
    {
        if (auto n = t.get("resolution")) {
            auto a = n->as_array();
            if (!a || a->size() != 2)
                fail(*n, "resolution must be [width, height]");
            scene_.width = (int)integer(*a->get(0), "the width", 1, 16384);
            scene_.height = (int)integer(*a->get(1), "the height", 1, 16384);
        }
        if (auto n = t.get("samples"))
            scene_.samples = (int)integer(*n, "samples", 1, 4096);
        if (auto n = t.get("reflection_depth"))
            scene_.reflection_depth = (int)integer(*n, "reflection_depth", 0, 1000);
        if (auto n = t.get("refraction_depth"))
            scene_.refraction_depth = (int)integer(*n, "refraction_depth", 0, 1000);
        // The limit is the largest 32-bit unsigned value, so the cast keeps the number whole.
        if (auto n = t.get("seed"))
            scene_.seed = (unsigned)integer(*n, "seed", 0, 4294967295LL);
        // Takes a single frame number or a list in a string, such as "1-24:2,30". A list that
        // cannot be parsed is reported at this entry with the parser's own words.
        if (auto n = t.get("frames")) {
            if (n->is_integer()) {
                scene_.frames = {(int)integer(*n, "frames", 0, zel::kMaxFrameNumber)};
            } else if (n->is_string()) {
                try {
                    scene_.frames = zel::parse_frame_list(string(*n, "frames"));
                } catch (const std::invalid_argument &e) {
                    fail(*n, e.what());
                }
            } else {
                fail(*n, "frames must be a frame number or a list like \"1-24:2,30\"");
            }
        }
        if (auto n = t.get("environment"))
            scene_.environment = bounded_colour(*n, "environment");
    }

    // Puts the built-in declarations first and those of the files after them. Pointers to
    // declarations are taken later by read_shader, so the list must be complete when this returns.
    void read_declarations()
    {
        scene_.declarations = zel::parse_declarations(builtin_declarations(), "(built-in)");
        if (scene_.libraries.empty()) {
            for (const auto &p : defaults_.libraries)
                if (fs::exists(p)) {
                    scene_.libraries.push_back({p, 0});
                    break;
                }
            // With none on disk the first default is entered all the same, so that a later failure
            // can name a path.
            if (scene_.libraries.empty() && !defaults_.libraries.empty())
                scene_.libraries.push_back({defaults_.libraries.front(), 0});
        }
        if (scene_.declaration_files.empty()) {
            for (const auto &p : defaults_.declarations)
                if (fs::exists(p)) {
                    scene_.declaration_files.push_back({p, 0});
                    break;
                }
            if (scene_.declaration_files.empty() && !defaults_.declarations.empty())
                scene_.declaration_files.push_back({defaults_.declarations.front(), 0});
        }
        for (const auto &f : scene_.declaration_files) {
            if (!fs::is_regular_file(f.path))
                fail(f.line, "no declarations file '" + f.path + "'");
            std::vector<zel::ShaderDeclaration> loaded;
            try {
                loaded = zel::load_declarations(f.path);
            } catch (const zel::DeclarationError &e) {
                // The declarations file is named in the message; the scene line says which entry brought it in.
                fail(f.line, std::string("in declarations: ") + e.what());
            }
            // A name may be declared once across the built-in shaders and all the files, so a file
            // cannot replace a built-in one either.
            for (auto &d : loaded) {
                if (zel::find_declaration(scene_.declarations, d.name))
                    fail(f.line, "shader '" + d.name + "' is declared twice (again in " + f.path + ":" +
                                     std::to_string(d.line) + ")");
                scene_.declarations.push_back(std::move(d));
            }
        }
    }

    // Tags count from 1 over all kinds together, leaving 0 for none. Two lights and then a shader
    // get tags 1, 2 and 3 with indices 0, 1 and 0. The index is the size of the item's vector
    // before the item is added, so the push must follow.
    miTag new_tag(TagKind kind, std::size_t index)
    {
        scene_.tags.push_back({kind, index});
        return (miTag)scene_.tags.size();
    }

    // Enters each item with just its name, line and tag, and remembers its table for the later
    // pass. Lights are numbered first, then shaders, then objects.
    void collect_names(const toml::table &root)
    {
        if (auto lights = table_at(root, "light", false))
            for (auto &[name, tbl] : named_tables(*lights, "light")) {
                Light l;
                l.name = name;
                l.line = line_of(*tbl);
                l.tag = new_tag(TagKind::Light, scene_.lights.size());
                light_tables_.emplace_back(tbl, scene_.lights.size());
                scene_.lights.push_back(l);
            }
        if (auto shaders = table_at(root, "shader", false))
            for (auto &[name, tbl] : named_tables(*shaders, "shader")) {
                ShaderInstance s;
                s.name = name;
                s.line = line_of(*tbl);
                s.tag = new_tag(TagKind::Shader, scene_.shaders.size());
                shader_tables_.emplace_back(tbl, scene_.shaders.size());
                scene_.shaders.push_back(s);
            }
        if (auto objects = table_at(root, "object", false))
            for (auto &[name, tbl] : named_tables(*objects, "object")) {
                Object o;
                o.name = name;
                o.line = line_of(*tbl);
                o.tag = new_tag(TagKind::Object, scene_.objects.size());
                object_tables_.emplace_back(tbl, scene_.objects.size());
                scene_.objects.push_back(o);
            }
    }

    // Works as soon as the names are collected, even if the light's own table has not been read
    // yet. An unknown name ends in fail(), which does not return.
    miTag light_named(const toml::node &n, const std::string &what) const
    {
        const std::string name = string(n, what);
        for (const auto &l : scene_.lights)
            if (l.name == name)
                return l.tag;
        fail(n, "no light named '" + name + "' (lights are [light.NAME] tables)");
    }

    // A shader instance named by `n`, checked to suit `role`.
    miTag shader_for(const toml::node &n, Role role, const std::string &what)
    {
        const std::string name = string(n, what);
        const ShaderInstance *found = nullptr;
        for (const auto &s : scene_.shaders)
            if (s.name == name)
                found = &s;
        if (found == nullptr)
            fail(n, "no shader named '" + name + "' (shaders are [shader.NAME] tables)");
        // The instance may be read later in the file; its declaration is known by then only if read.
        pending_roles_.push_back({found->tag, role, line_of(n), what});
        return found->tag;
    }

    void read_camera(const toml::table &t)
    {
        check_keys(t, {"position", "target", "up", "fov", "volume", "medium"}, "[camera]");
        Camera &c = scene_.camera;
        if (auto n = t.get("position"))
            c.position = bounded_vec3(*n, "position");
        if (auto n = t.get("target"))
            c.target = bounded_vec3(*n, "target");
        if (auto n = t.get("up"))
            c.up = bounded_vec3(*n, "up");
        if (auto n = t.get("fov")) {
            c.fov = number(*n, "fov");
            // Written as a negated range so that a nan, which TOML allows, is refused as well.
            if (!(c.fov > 0 && c.fov < 180))
                fail(*n, "fov must be between 0 and 180 degrees");
        }
        // Checked even when neither is given in the scene, because one given value can meet the
        // other's default: a target of [0, 0, 10] equals the default position.
        const Vec3 forward = c.target - c.position;
        if (length(forward) <= 0)
            fail(line_of(t), "the camera's position and target must differ");
        // The length of the cross product is both lengths times the sine of the angle, so the
        // limit is a sine of 1e-9 whatever the lengths. A zero up vector gives 0 <= 0 and is
        // refused too.
        if (length(cross(forward, c.up)) <= 1e-9 * length(forward) * length(c.up))
            fail(line_of(t), "the camera's up must not be parallel to its view direction");
        if (auto n = t.get("volume"))
            c.volume = shader_for(*n, Role::Volume, "the camera's volume");
        // The world medium is the default, so this has to follow the volume and come before a
        // named medium replaces it.
        c.medium = c.volume;
        if (auto n = t.get("medium"))
            c.medium = shader_for(*n, Role::Volume, "the camera's medium");
    }

    void read_light(const toml::table &t, Light &l)
    {
        check_keys(t, {"direction", "color"}, "[light." + l.name + "]");
        const toml::node *d = t.get("direction");
        if (d == nullptr)
            fail(line_of(t), "light '" + l.name + "' needs a direction (of travel)");
        l.direction = bounded_vec3(*d, "direction");
        if (length(l.direction) <= 0)
            fail(*d, "the direction must not be zero");
        // A zero vector has no direction to keep, hence the check above; [0, -2, 0] becomes (0,
        // -1, 0).
        l.direction = normalize(l.direction);
        if (auto n = t.get("color"))
            l.colour = bounded_colour(*n, "color");
    }

    // A parameter's value in the scene file.
    class TomlValue final : public ParamValue {
    public:
        // Builds the start of the messages once, so that every failure names the parameter and its
        // declared type. The loader and the node are held by reference; read_shader uses the
        // object at once and drops it.
        TomlValue(const Loader &loader, const zel::DeclaredParam &p, const toml::node &n)
            : l_(loader), n_(n), what_("parameter '" + p.name + "' (" + zel::param_type_name(p.type) + ")")
        {
        }
        bool boolean() override
        {
            auto b = n_.as_boolean();
            if (!b)
                l_.fail(n_, what_ + " must be true or false");
            return b->get();
        }
        // The range is checked on the wide integer before the cast, so a value too large is
        // refused instead of wrapping.
        miInteger integer() override { return (miInteger)l_.integer(n_, what_, INT32_MIN, INT32_MAX); }
        // TOML numbers are read as doubles; to_float gets the node and the name too, so that it
        // can report a value against them.
        miScalar scalar() override { return l_.to_float(n_, l_.number(n_, what_), what_); }
        std::vector<miScalar> scalars(std::size_t min, std::size_t max) override
        {
            std::vector<miScalar> out;
            for (double v : l_.numbers(n_, what_, min, max))
                out.push_back(l_.to_float(n_, v, what_));
            return out;
        }
        std::string text() override { return l_.data_path(n_, what_); }
        miTag light() override { return l_.light_named(n_, what_); }
        // An empty array is accepted and gives an empty list; one unknown name fails the whole
        // parameter at that element.
        std::vector<miTag> lights() override
        {
            auto a = n_.as_array();
            if (!a)
                l_.fail(n_, what_ + " must be an array of light names");
            std::vector<miTag> out;
            for (const auto &e : *a)
                out.push_back(l_.light_named(e, what_));
            return out;
        }

    private:
        const Loader &l_;
        const toml::node &n_;
        const std::string what_;
    };

    // Fills the parameter block in two passes: every declared default first, then the values given
    // in the scene over them, so a parameter left out keeps its default.
    void read_shader(const toml::table &t, ShaderInstance &s)
    {
        const toml::node *use = t.get("use");
        if (use == nullptr)
            fail(s.line, "shader '" + s.name + "' needs 'use' = the declared shader name");
        s.use = string(*use, "use");
        // Points into scene_.declarations. Moving the Scene keeps the vector's elements where they
        // are, so the pointer stays good; a copied Scene would still point into the one it was
        // copied from.
        s.decl = zel::find_declaration(scene_.declarations, s.use);
        if (s.decl == nullptr)
            fail(*use, "unknown shader '" + s.use + "': it is not declared in " + declaration_list());
        // The name alone is not enough: the declaration found must also be one of the first two,
        // which come from builtin_declarations().
        s.builtin = s.use.rfind("zelray_", 0) == 0 && scene_.declarations.size() >= 2 &&
                    (&*s.decl == &scene_.declarations[0] || &*s.decl == &scene_.declarations[1]);
        // Starts as zeros, so padding and the pointer fields that are written later have a known
        // value.
        s.block.assign(s.decl->block_size, 0);
        for (const auto &p : s.decl->params)
            write_default(s, p, scene_.file);
        // A toml++ table yields its keys by name, not by place. Sorting by line makes the topmost
        // mistake in the file the one that is reported.
        std::vector<std::tuple<int, std::string, const toml::node *>> given;
        for (auto &&[key, value] : t)
            if (key.str() != "use")
                given.emplace_back((int)key.source().begin.line, std::string(key.str()), &value);
        std::sort(given.begin(), given.end(),
                  [](const auto &a, const auto &b) { return std::get<0>(a) < std::get<0>(b); });
        for (auto &[line, key, node] : given) {
            const zel::DeclaredParam *p = s.decl->find(key);
            if (p == nullptr)
                fail(line, "shader '" + s.use + "' has no parameter '" + key + "'");
            TomlValue value(*this, *p, *node);
            write_param(s, *p, value);
        }
    }

    // The declaration files joined with commas for the message about an unknown shader, or a fixed
    // phrase when there are none.
    std::string declaration_list() const
    {
        std::string out;
        for (const auto &f : scene_.declaration_files)
            out += (out.empty() ? "" : ", ") + f.path;
        return out.empty() ? "the built-in shaders" : out;
    }

    // Reads the shape first, because it decides which of the other keys are allowed and how many
    // numbers a size has. The size, radius and transform must be set before check_extent, which
    // works from all of them.
    void read_object(const toml::table &t, Object &o)
    {
        const std::string where = "[object." + o.name + "]";
        check_keys(t,
                   {"type", "size", "cells", "radius", "translate", "rotate", "scale", "material", "volume",
                    "displace"},
                   where);
        const toml::node *type = t.get("type");
        if (type == nullptr)
            fail(o.line, "object '" + o.name + "' needs a type (grid, plane, box or sphere)");
        const std::string kind = string(*type, "type");
        if (kind == "grid" || kind == "plane")
            o.shape = Shape::Grid;
        else if (kind == "box")
            o.shape = Shape::Box;
        else if (kind == "sphere")
            o.shape = Shape::Sphere;
        else
            fail(*type, "unknown object type '" + kind + "' (expected grid, plane, box or sphere)");
        // The negated test refuses a nan as well as zero and negative values; bounded then limits
        // the large ones.
        auto positive = [&](const toml::node &n, double v, const std::string &what) {
            if (!(v > 0))
                fail(n, what + " must be greater than 0");
            return bounded(n, v, what);
        };
        if (auto n = t.get("size")) {
            if (o.shape == Shape::Sphere)
                fail(*n, "a sphere has a radius, not a size");
            const auto v = numbers(*n, "size", o.shape == Shape::Grid ? 2 : 3, o.shape == Shape::Grid ? 2 : 3);
            // A grid lies in x and z, so its second number goes to the third place: size = [4, 6]
            // gives 4, 1, 6, with the y entry left at its default.
            for (std::size_t i = 0; i < v.size(); ++i)
                o.size[o.shape == Shape::Grid && i == 1 ? 2 : i] = positive(*n, v[i], "every size");
        }
        if (auto n = t.get("cells")) {
            if (o.shape != Shape::Grid)
                fail(*n, "only a grid or plane has cells");
            auto a = n->as_array();
            if (!a || a->size() != 2)
                fail(*n, "cells must be [along x, along z]");
            o.cells[0] = (int)integer(*a->get(0), "cells", 1, 8192);
            o.cells[1] = (int)integer(*a->get(1), "cells", 1, 8192);
        }
        if (auto n = t.get("radius")) {
            if (o.shape != Shape::Sphere)
                fail(*n, "only a sphere has a radius");
            o.radius = positive(*n, number(*n, "radius"), "radius");
        }
        // Built up in a fixed order whatever the order of the keys: scale, rotation about x, then
        // y, then z, then translation. With scale 2 and translate [5, 0, 0] the point (1, 0, 0)
        // goes to (2, 0, 0) and then to (7, 0, 0).
        Affine a;
        if (auto n = t.get("scale")) {
            Vec3 s;
            // A single number scales all three axes alike.
            if (n->is_number())
                s = Vec3(1, 1, 1) * number(*n, "scale");
            else
                s = vec3(*n, "scale");
            // Negative factors are allowed, and mirror the object, since the range below looks
            // only at the size.
            if (s.x == 0 || s.y == 0 || s.z == 0)
                fail(*n, "scale must not be zero");
            // Its inverse maps into object space, so it is bounded both ways.
            for (double c : {s.x, s.y, s.z})
                if (!(std::fabs(c) >= 1 / kMaxCoordinate && std::fabs(c) <= kMaxCoordinate))
                    fail(*n, "scale must be between 1e-12 and 1e12 in size, found " + shown(c));
            a = a.then(Affine::scaling(s));
        }
        if (auto n = t.get("rotate")) {
            const Vec3 r = bounded_vec3(*n, "rotate (degrees about x, y, z)");
            a = a.then(Affine::axis_rotation(0, r.x))
                    .then(Affine::axis_rotation(1, r.y))
                    .then(Affine::axis_rotation(2, r.z));
        }
        if (auto n = t.get("translate"))
            a = a.then(Affine::translation(bounded_vec3(*n, "translate")));
        o.to_world = a;
        // The inverse exists because no scale factor is zero, and rotations and translations can
        // always be undone.
        o.from_world = a.inverse();
        check_extent(o);
        if (auto n = t.get("material"))
            o.material = shader_for(*n, Role::Material, "the material");
        if (auto n = t.get("volume"))
            o.volume = shader_for(*n, Role::Volume, "the volume");
        if (auto n = t.get("displace")) {
            if (o.shape != Shape::Grid)
                fail(*n, "only a grid or plane can be displaced");
            o.displace = shader_for(*n, Role::Displace, "the displacement");
        }
    }

    // The object as placed: every corner of its bounds lies within the
    // coordinates the tracer can work with.
    void check_extent(const Object &o) const
    {
        // Half the extents about the object's own centre. A sphere is tested by the cube around
        // it, whose corners lie outside the sphere, so the test is a little stricter than the
        // shape needs.
        Vec3 half(o.size[0] / 2, o.size[1] / 2, o.size[2] / 2);
        if (o.shape == Shape::Grid)
            half.y = 0;
        else if (o.shape == Shape::Sphere)
            half = Vec3(o.radius, o.radius, o.radius);
        // The three bits of k choose the signs: k = 5 is binary 101 and gives +x, -y, +z. An
        // affine map takes its extremes over a box at the corners, so these eight points are
        // enough.
        for (int k = 0; k < 8; ++k) {
            const Vec3 c =
                o.to_world.point({k & 1 ? half.x : -half.x, k & 2 ? half.y : -half.y, k & 4 ? half.z : -half.z});
            // Negated so that a nan coming out of the transform fails too.
            for (double v : {c.x, c.y, c.z})
                if (!(std::fabs(v) <= kMaxCoordinate))
                    fail(o.line, "object '" + o.name + "' reaches " + shown(v) +
                                     " once scaled, rotated and moved; the scene must lie within -1e12 and 1e12");
        }
    }

    void read_output(const toml::table &t)
    {
        check_keys(t, {"shaders", "images", "colour", "view", "exposure"}, "[output]");
        // Kept so that run() can point here when an image name does not suit the frames given on
        // the command line.
        scene_.output_line = line_of(t);
        if (auto n = t.get("colour")) {
            scene_.colour = string(*n, "colour");
            if (scene_.colour != "rec709" && scene_.colour != "bands")
                fail(*n, "colour must be \"rec709\" (the bands converted) or \"bands\" (as the shaders left them)");
        }
        if (auto n = t.get("view")) {
            scene_.view = string(*n, "view");
            scene_.view_line = line_of(*n);
        }
        // Stops are powers of two, so the limit holds the factor between 2^-100 and 2^100; a nan
        // fails the test as well.
        if (auto n = t.get("exposure")) {
            scene_.exposure = number(*n, "exposure");
            if (!(std::fabs(scene_.exposure) <= 100))
                fail(*n, "exposure must be a number of stops from -100 to 100");
        }
        // The order of the array is kept in output_shaders, and a name may appear more than once.
        if (auto n = t.get("shaders")) {
            auto a = n->as_array();
            if (!a)
                fail(*n, "shaders must be an array of shader names");
            for (const auto &e : *a)
                scene_.output_shaders.push_back(shader_for(e, Role::Output, "an output shader"));
        }
        if (auto n = t.get("images")) {
            std::vector<PathAt> images;
            if (n->is_string() || n->is_array())
                images = paths(*n, "images");
            else
                fail(*n, "images must be a path or an array of paths");
            // The check depends on the number of frames, so the options have to be read before the
            // output table. A bad name is reported at its own line within the array.
            for (const auto &img : images) {
                try {
                    check_image_name(img.path, scene_.frames.size());
                } catch (const std::invalid_argument &e) {
                    fail(img.line, e.what());
                }
                scene_.images.push_back(img.path);
            }
        }
    }

public:
    // Roles are checked once every instance has its declaration.
    void check_roles()
    {
        // Looks each tag up in scene_, so the loaded scene must be back there when this runs. By
        // then read_shader has given every instance its declaration; earlier the pointer could
        // still be null.
        for (const auto &r : pending_roles_) {
            const ShaderInstance *s = scene_.shader(r.tag);
            const zel::ShaderDeclaration &d = *s->decl;
            const char *role = role_name(r.role);
            // A declaration with no apply list suits every role.
            const bool applies = d.apply.empty() || std::find(d.apply.begin(), d.apply.end(), role) != d.apply.end();
            std::string want;
            if (r.role == Role::Material || r.role == Role::Volume)
                want = "color";
            else if (r.role == Role::Displace)
                want = "scalar";
            // An output shader may return anything, while materials and volumes must return a
            // color and displacements a scalar. A shader declared to return a scalar is thus
            // refused as a material even if its apply list allows that.
            const bool returns = r.role == Role::Output || d.return_type == want;
            if (!applies || !returns) {
                std::string apply;
                for (const auto &a : d.apply)
                    apply += (apply.empty() ? "" : ", ") + a;
                fail(r.line, "shader '" + s->name + "' (" + d.name + ") cannot be " + r.what + ": it is declared " +
                                 (d.return_type.empty() ? "" : d.return_type + " ") + "for " +
                                 (apply.empty() ? "any use" : apply));
            }
        }
    }

    // run() moves the scene out of scene_, but check_roles looks tags up there, so the scene is
    // swapped in for the check and out again. Swapping keeps the vectors' elements in place, and
    // with them the declaration pointers.
    Scene take()
    {
        Scene s = run();
        std::swap(s, scene_);
        check_roles();
        std::swap(s, scene_);
        return s;
    }

private:
    // One use of a shader, kept until the check. `what` completes the message after "cannot be",
    // as in "the camera's volume", and `line` is where the use stands, not where the shader is
    // defined.
    struct PendingRole {
        miTag tag;
        Role role;
        int line;
        std::string what;
    };
    const SceneDefaults &defaults_;
    const std::string *text_;
    Scene scene_;
    // Each pair is a table of the parsed document and the index of its item in the scene's vector.
    std::vector<std::pair<const toml::table *, std::size_t>> light_tables_, shader_tables_, object_tables_;
    std::vector<PendingRole> pending_roles_;
};

}  // namespace

Scene load_scene(const std::string &path, const SceneDefaults &defaults)
{
    Loader loader(path, defaults, nullptr);
    return loader.take();
}

// Reads the scene from memory; no file needs to exist at `path`.
Scene load_scene_text(const std::string &text, const std::string &path, const SceneDefaults &defaults)
{
    Loader loader(path, defaults, &text);
    return loader.take();
}

}  // namespace zelray
