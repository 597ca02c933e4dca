// A zelray scene as read from its TOML file: every name resolved, every
// parameter converted to its declared type, nothing left to check while
// rendering.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/host_interface.h"
#include "host/affine.h"
#include "host/declarations.h"
#include "host/input_error.h"

namespace zelray {

// One mistake in a scene, or in what the command line put in its place.
using SceneError = zel::InputError;

enum class TagKind { None, Shader, Light, Object };

// Shader kinds a scene can use an instance for.
enum class Role { Material, Volume, Displace, Output };
const char *role_name(Role role);

struct ShaderInstance {
    std::string name;  // the scene's name for it
    std::string use;   // the declared shader
    const zel::ShaderDeclaration *decl = nullptr;
    bool builtin = false;
    int line = 0;
    miTag tag = 0;
    // The parameter block with every pointer field zero; pointers are
    // written when a frame's block is built.
    std::vector<unsigned char> block;
    struct StringField {
        std::size_t offset;
        std::string value;
    };
    struct LightArrayField {
        std::size_t offset;  // of i_<name>
        std::size_t pointer_offset;
        std::vector<miTag> lights;
    };
    std::vector<StringField> strings;
    std::vector<LightArrayField> light_arrays;
};

struct Light {
    std::string name;
    int line = 0;
    miTag tag = 0;
    Vec3 direction;              // of travel, unit
    miColor colour{1, 1, 1, 1};  // the light's parameter block starts with it
};

enum class Shape { Grid, Box, Sphere };

struct Object {
    std::string name;
    int line = 0;
    miTag tag = 0;
    Shape shape = Shape::Grid;
    double size[3] = {1, 1, 1};  // grid: x and z extent; box: x, y, z
    int cells[2] = {1, 1};       // grid cells along x and z
    double radius = 1;           // sphere
    Affine to_world;
    Affine from_world;
    miTag material = 0;  // 0: black, opaque
    miTag volume = 0;    // interior medium, 0: the medium outside carries on
    miTag displace = 0;
};

struct Camera {
    Vec3 position{0, 0, 10};
    Vec3 target{0, 0, 0};
    Vec3 up{0, 1, 0};
    double fov = 45;   // vertical, degrees
    miTag volume = 0;  // the world medium
    miTag medium = 0;  // where eye rays start; the world medium unless named
};

struct PathAt {
    std::string path;
    int line = 0;
};

struct Scene {
    std::string file;       // as given
    std::string directory;  // relative paths in the scene are taken from here
    int width = 320, height = 240;
    int samples = 1;
    int reflection_depth = 4;
    int refraction_depth = 4;
    unsigned seed = 0;
    std::vector<int> frames{1};
    miColor environment{0, 0, 0, 1};
    std::vector<PathAt> libraries;
    std::vector<PathAt> declaration_files;
    Camera camera;
    std::vector<Light> lights;
    std::vector<ShaderInstance> shaders;
    std::vector<Object> objects;
    std::vector<miTag> output_shaders;
    std::vector<std::string> images;  // file patterns, resolved
    int output_line = 0;
    std::string colour = "rec709";  // of the images: "rec709" or "bands"
    std::string view;               // of PNGs; empty: the default view
    int view_line = 0;
    double exposure = 0;  // stops, for PNGs

    std::vector<zel::ShaderDeclaration> declarations;  // builtin ones first

    // Tag t (from 1) names tags[t - 1].
    struct TagEntry {
        TagKind kind;
        std::size_t index;
    };
    std::vector<TagEntry> tags;

    const ShaderInstance *shader(miTag tag) const;
    const Light *light(miTag tag) const;
    const Object *object(miTag tag) const;
};

// The built-in shaders: "zelray_diffuse" (lit by the scene's lights, blocks
// them) and "zelray_constant" (its colour, unlit).
const char *builtin_declarations();

}  // namespace zelray
