// A parameter's bytes in its block are the same whether the scene gives the
// value or the declaration's default does: one writer lays out every type.
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/scene_file.h"
#include "zelray_fixture.h"

using namespace zeltest;

namespace {

// The bytes are copied as they lie in memory, four to a float with no gaps, so a vector of three
// numbers yields 12 bytes and a color of four yields 16.
std::vector<unsigned char> floats_of(const std::vector<float> &floats)
{
    std::vector<unsigned char> out(4 * floats.size());
    std::memcpy(out.data(), floats.data(), out.size());
    return out;
}

// Booleans share this with integers: a true value is expected as the full four-byte integer 1, not
// as a single byte.
std::vector<unsigned char> bytes_of(std::int32_t v)
{
    std::vector<unsigned char> out(4);
    std::memcpy(out.data(), &v, 4);
    return out;
}

}  // namespace

// The scene uses one declared shader twice, leaving p out in the first and setting it in the
// second, and both blocks must equal the same expected bytes.
TEST(ParameterBlocks, SceneValuesAndDeclaredDefaultsLieAlike)
{
    struct Case {
        const char *type;
        const char *default_words;  // as declared
        const char *toml;           // the same value in the scene
        // A color written with three numbers is expected to gain an alpha of 1 on either path, so
        // "0.1 0.2 0.3" becomes four floats.
        std::vector<unsigned char> expected;
    } cases[] = {
        {"boolean", "on", "true", bytes_of(1)},
        {"boolean", "1", "true", bytes_of(1)},
        {"boolean", "off", "false", bytes_of(0)},
        {"integer", "-7", "-7", bytes_of(-7)},
        {"integer", "2147483647", "2147483647", bytes_of(2147483647)},
        {"scalar", "0.25", "0.25", floats_of({0.25f})},
        {"scalar", "-3", "-3", floats_of({-3.0f})},
        {"vector", "1 -2 3.5", "[1, -2, 3.5]", floats_of({1, -2, 3.5f})},
        {"color", "0.1 0.2 0.3", "[0.1, 0.2, 0.3]", floats_of({0.1f, 0.2f, 0.3f, 1})},
        {"color", "0.1 0.2 0.3 0.5", "[0.1, 0.2, 0.3, 0.5]", floats_of({0.1f, 0.2f, 0.3f, 0.5f})},
    };
    for (const auto &c : cases) {
        // The integer ahead of p moves it off offset zero and the scalar behind it catches a value
        // written too long; both show up because whole blocks are compared.
        const std::string mi = write_file("typed.mi",
                                          std::string("declare shader color \"typed\" ( integer \"pad\", ") + c.type +
                                              " \"p\" default " + c.default_words +
                                              ", scalar \"after\" ) apply material end declare\n");
        const std::string text =
            "[options]\ndeclarations = \"" + mi +
            "\"\n[shader.from_default]\nuse = \"typed\"\n[shader.from_scene]\nuse = \"typed\"\np = " + c.toml + "\n";
        const zelray::Scene scene = zelray::load_scene_text(text, test_dir() + "/scene.toml", {});
        ASSERT_EQ(scene.shaders.size(), 2u);
        const zel::ShaderDeclaration &d = *scene.shaders[0].decl;
        const zel::DeclaredParam &p = *d.find("p");
        // Neither neighbour of p has a default or a scene value, so everything outside p must be
        // zero.
        std::vector<unsigned char> expected(d.block_size, 0);
        // The size has to match before the copy below, or the expected bytes could run past the
        // end of the block.
        ASSERT_EQ(p.size, c.expected.size()) << c.type;
        std::memcpy(expected.data() + p.offset, c.expected.data(), c.expected.size());
        EXPECT_EQ(scene.shaders[0].block, expected) << c.type << " default " << c.default_words;
        EXPECT_EQ(scene.shaders[1].block, expected) << c.type << " = " << c.toml;
    }
}

// A declared string is kept as written (the scene's strings are data paths,
// resolved and checked); a string the scene gives replaces it.
TEST(ParameterBlocks, DeclaredStringsStandAsWrittenUntilTheSceneGivesOne)
{
    // Only the numbered file exists, while the scene names plain data/grid; the value expected
    // back is that unnumbered path under the test directory.
    write_file("data/grid.0001", "");
    const std::string mi = write_file("typed.mi",
                                      "declare shader color \"typed\" ( string \"file\" default \"some where\" ) "
                                      "apply material end declare\n");
    const std::string text = "[options]\ndeclarations = \"" + mi +
                             "\"\n[shader.a]\nuse = \"typed\"\n[shader.b]\nuse = \"typed\"\nfile = \"data/grid\"\n";
    const zelray::Scene scene = zelray::load_scene_text(text, test_dir() + "/scene.toml", {});
    ASSERT_EQ(scene.shaders.size(), 2u);
    ASSERT_EQ(scene.shaders[0].strings.size(), 1u);
    EXPECT_EQ(scene.shaders[0].strings[0].value, "some where");
    ASSERT_EQ(scene.shaders[1].strings.size(), 1u);
    EXPECT_EQ(scene.shaders[1].strings[0].value, test_dir() + "/data/grid");
    // Both strings belong to the same parameter, so the place in the block must not depend on
    // where the value came from.
    EXPECT_EQ(scene.shaders[1].strings[0].offset, scene.shaders[0].strings[0].offset);
}
