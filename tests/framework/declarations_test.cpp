/*
 * Runs the declaration parser on short texts and on the library's own declarations file. A good
 * text must give names, return types, versions and uses, and also the byte offsets at which a
 * shader's parameter block holds its parameters. Broken texts must raise a DeclarationError
 * carrying the line and a message that starts with the file name. Texts are parsed from memory
 * under an invented file name, while the library's file is loaded from disk.
 */
#include <gtest/gtest.h>

#include "host/declarations.h"

using zel::ParamType;

TEST(Declarations, ParsesBlocksWithTypesDefaultsAndLayout)
{
    const char *text = R"(# comment
declare shader
    color "demo" (
        integer "spare",        # unread
        scalar  "distance" default 2.5,
        color   "tint",
        array light "lights",
        boolean "off",
        vector  "axis",
        string  "file",
        light   "sun"
    )
    version 3
    apply volume, material
end declare
declare shader "bare" () apply output end declare
)";
    const auto decls = zel::parse_declarations(text, "t.mi");
    // The fatal form stops the test here, because the lines below index into the result; the
    // parameter count further down is guarded for the same reason.
    ASSERT_EQ(decls.size(), 2u);
    const auto &d = decls[0];
    EXPECT_EQ(d.name, "demo");
    EXPECT_EQ(d.return_type, "color");
    EXPECT_EQ(d.version, 3);
    EXPECT_EQ(d.apply, (std::vector<std::string>{"volume", "material"}));
    ASSERT_EQ(d.params.size(), 8u);
    // The default is kept as the text written in the declaration, not as a number.
    EXPECT_EQ(*d.params[1].default_value, "2.5");

    struct Expected {
        const char *name;
        ParamType type;
        std::size_t offset;
    };
    // spare 0, distance 4, tint 8..24, i_lights 24, n_lights 28, lights 32 (pointer),
    // off 40, axis 44..56, file 56 (pointer), sun 64; size 72 (pointer aligned).
    const Expected expected[] = {
        {"spare", ParamType::Integer, 0},      {"distance", ParamType::Scalar, 4}, {"tint", ParamType::Color, 8},
        {"lights", ParamType::LightArray, 24}, {"off", ParamType::Boolean, 40},    {"axis", ParamType::Vector, 44},
        {"file", ParamType::String, 56},       {"sun", ParamType::Light, 64},
    };
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(d.params[i].name, expected[i].name);
        EXPECT_EQ(d.params[i].type, expected[i].type) << expected[i].name;
        EXPECT_EQ(d.params[i].offset, expected[i].offset) << expected[i].name;
    }
    // A light array takes three fields: two 4-byte integers at 24 and 28, then the pointer at 32,
    // already a multiple of 8. `offset` names the first of them, and this field the pointer.
    EXPECT_EQ(d.params[3].pointer_offset, 32u);
    // The last parameter is a pointer at 64, and 64 + 8 = 72 needs no padding at the end.
    EXPECT_EQ(d.block_size, 72u);
    EXPECT_EQ(decls[1].name, "bare");
    EXPECT_TRUE(decls[1].params.empty());
    EXPECT_EQ(decls[1].return_type, "");
}

TEST(Declarations, MistakesNameTheirLine)
{
    const struct {
        const char *text;
        int line;
        const char *fragment;
    } cases[] = {
        {"declare shader\n color \"a\" (\n  float \"x\"\n )\nend declare\n", 3, "parameter type"},
        {"declare shader\n color \"a\" (\n  integer \"x\",\n  integer \"x\"\n ) end declare\n", 4, "twice"},
        {"declare shader\n color \"a\" (\n  integer \"x\n ) end declare\n", 3, "unterminated"},
        {"declare shader\n color \"a\" (integer \"x\")\n version 1\n", 3, "end of file"},
        {"declare shader\n color \"a\" (integer \"x\" integer \"y\") end declare\n", 2, "expected ','"},
        {"declare shader\n color \"a\" (array scalar \"x\") end declare\n", 2, "light"},
        {"shader \"a\" () end declare\n", 1, "declare"},
    };
    for (const auto &c : cases) {
        try {
            zel::parse_declarations(c.text, "bad.mi");
            // Reached only when the parser threw nothing; without it an accepted mistake would
            // pass silently.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const zel::DeclarationError &e) {
            EXPECT_EQ(e.line, c.line) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether the message begins with the file name.
            EXPECT_EQ(std::string(e.what()).rfind("bad.mi:", 0), 0u) << e.what();
        }
    }
}

TEST(Declarations, TheLibrarysOwnFileParses)
{
    const auto decls = zel::load_declarations(ZEL_DECLARATIONS_FILE);
    EXPECT_NE(zel::find_declaration(decls, "zel_output_scaler"), nullptr);
    for (const auto &d : decls)
        EXPECT_FALSE(d.apply.empty()) << d.name << " names no kind of use";
}
