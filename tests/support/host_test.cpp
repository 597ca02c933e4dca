/*
 * Checks declared parameter blocks against the structs that read them, and gives tests scratch
 * files to work with. The layout check and the default block both load ZEL_DECLARATIONS_FILE, look
 * up one shader and walk its parameters by declared offset. The file writer takes its path from
 * temp_path, which creates a folder for the running test, so callers need no set-up of their own.
 */
#include "support/host_test.h"

#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "host/declarations.h"

::testing::AssertionResult declared_layout_matches(const std::string &shader, const std::vector<FieldOffset> &fields,
                                                   std::size_t struct_size)
{
    std::vector<zel::ShaderDeclaration> decls;
    try {
        decls = zel::load_declarations(ZEL_DECLARATIONS_FILE);
    } catch (const std::exception &e) {
        // A load error becomes a failed assertion carrying its text, so it is reported at the
        // caller's own check.
        return ::testing::AssertionFailure() << e.what();
    }
    const zel::ShaderDeclaration *d = zel::find_declaration(decls, shader);
    if (d == nullptr)
        return ::testing::AssertionFailure() << shader << " is not declared";

    // Offsets here and names below must be built in the same order, because they are compared by
    // index. A light array adds three entries to both: one at offset 16 gives 16, 20 and its
    // pointer_offset.
    std::vector<FieldOffset> declared;
    for (const auto &p : d->params) {
        if (p.type == zel::ParamType::LightArray) {
            declared.push_back({nullptr, p.offset});
            declared.push_back({nullptr, p.offset + 4});
            declared.push_back({nullptr, p.pointer_offset});
        } else {
            declared.push_back({nullptr, p.offset});
        }
    }
    std::vector<std::string> names;
    for (const auto &p : d->params) {
        if (p.type == zel::ParamType::LightArray) {
            names.push_back("i_" + p.name);
            names.push_back("n_" + p.name);
        }
        names.push_back(p.name);
    }
    std::ostringstream problems;
    if (names.size() != fields.size())
        problems << "declared " << names.size() << " fields, struct lists " << fields.size() << "; ";
    // With unequal counts the common leading part is still compared. Offsets are checked only
    // where the names agree, so one position reports at most one problem.
    for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) {
        if (names[i] != fields[i].name)
            problems << "field " << i << " declared \"" << names[i] << "\", struct has " << fields[i].name << "; ";
        else if (declared[i].offset != fields[i].offset)
            problems << names[i] << " at " << declared[i].offset << " in the declaration, " << fields[i].offset
                     << " in the struct; ";
    }
    if (d->block_size != struct_size)
        problems << "block size " << d->block_size << " declared, sizeof " << struct_size << "; ";
    if (!problems.str().empty())
        return ::testing::AssertionFailure() << shader << ": " << problems.str();
    return ::testing::AssertionSuccess();
}

std::string temp_path(const std::string &name)
{
    // There is no current test outside a test's run, for example while globals are initialised;
    // such files go to the folder "global".
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // One folder per process: several checkouts may run their tests at once.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zel_tests." + std::to_string(::getpid())) /
                                (info ? std::string(info->test_suite_name()) + "." + info->name() : "global");
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

std::string write_temp_file(const std::string &name, const std::vector<unsigned char> &bytes)
{
    const std::string path = temp_path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
    return path;
}

std::vector<unsigned char> declared_block(const std::string &shader)
{
    const auto decls = zel::load_declarations(ZEL_DECLARATIONS_FILE);
    const zel::ShaderDeclaration *d = zel::find_declaration(decls, shader);
    EXPECT_NE(d, nullptr) << shader;
    if (d == nullptr)
        return {};
    std::vector<unsigned char> block(d->block_size, 0);
    for (const auto &p : d->params) {
        if (!p.default_value)
            continue;
        std::istringstream in(*p.default_value);
        if (p.type == zel::ParamType::Scalar || p.type == zel::ParamType::Color || p.type == zel::ParamType::Vector) {
            float v;
            // Takes one float per 4 bytes until the field or the text ends. A 12-byte field at
            // offset 8 is written at 8, 12 and 16; if only two numbers are given, the last 4 bytes
            // stay zero.
            for (std::size_t at = p.offset; at < p.offset + p.size && in >> v; at += 4)
                std::memcpy(&block[at], &v, 4);
        } else if (p.type == zel::ParamType::Integer || p.type == zel::ParamType::Boolean) {
            std::int32_t v = 0;
            in >> v;
            std::memcpy(&block[p.offset], &v, 4);
        }
    }
    return block;
}
