// The built library's dynamic symbol table holds exactly the renderer's
// entry points and DLL_SetModuleHandle.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "host/declarations.h"

namespace {

// Walks the ELF section headers to each dynamic symbol section and collects the names that are
// defined there with global or weak binding. A file that is missing, too short, not ELF or not
// 64-bit gives an empty set, so callers must tell that apart from a library without exports.
std::set<std::string> exported_symbols(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (file.size() < sizeof(Elf64_Ehdr))
        return names;
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        return names;
    // The table's stride is taken from the file header. The entry is copied out because the char
    // buffer promises no alignment for the struct.
    auto section = [&](unsigned i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, file.data() + eh.e_shoff + (size_t)i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = section(i);
        if (sh.sh_type != SHT_DYNSYM)
            continue;
        // For a symbol table, sh_link is the index of the section holding its strings.
        const Elf64_Shdr strtab = section(sh.sh_link);
        for (size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, file.data() + sh.sh_offset + off, sizeof sym);
            const int bind = ELF64_ST_BIND(sym.st_info);
            // Undefined entries are symbols the library imports, and local ones cannot be linked
            // against from outside; neither is an export.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK))
                continue;
            // st_name is a byte offset into the string section, and the name runs from there to
            // its terminating zero.
            names.insert(file.data() + strtab.sh_offset + sym.st_name);
        }
    }
    return names;
}

struct ShaderEntries {
    // Used in failure messages only; the checks go by the entry names.
    const char *shader;
    std::vector<std::string> entries;
};

// The expected exports, written out by hand. Not every shader has all three calls: the cloud
// surface has neither init nor exit, and the output scaler has no exit. A new entry point must be
// added here, or the first test reports it as unexpected.
const std::vector<ShaderEntries> lifecycle_table = {
    {"atmosphere", {"zel_air_shader_init", "zel_air_shader", "zel_air_shader_exit"}},
    {"cloud", {"zel_cloud_shader_init", "zel_cloud_shader", "zel_cloud_shader_exit"}},
    {"cloud surface", {"zel_cloud_surface"}},
    {"ocean displacement", {"zel_ocean_displacer_init", "zel_ocean_displacer", "zel_ocean_displacer_exit"}},
    {"ocean material", {"zel_ocean_shader_init", "zel_ocean_shader", "zel_ocean_shader_exit"}},
    {"underwater", {"zel_underwater_shader_init", "zel_underwater_shader", "zel_underwater_shader_exit"}},
    {"output scaler", {"zel_output_scaler_init", "zel_output_scaler"}},
};

}  // namespace

TEST(Exports, ExactlyTheEntryPointsOfEveryShader)
{
    const std::set<std::string> exported = exported_symbols(ZEL_LIBRARY_FILE);
    // An empty set would pass the loop that looks for unexpected names, so an unreadable library
    // has to stop the test here.
    ASSERT_FALSE(exported.empty()) << "no dynamic symbols read from " << ZEL_LIBRARY_FILE;

    std::set<std::string> allowed = {"DLL_SetModuleHandle"};
    for (const auto &s : lifecycle_table)
        allowed.insert(s.entries.begin(), s.entries.end());
    for (const auto &name : exported)
        EXPECT_TRUE(allowed.count(name)) << "exported but not an entry point: " << name;

    EXPECT_TRUE(exported.count("DLL_SetModuleHandle"));
    // Every shader of the table is built into this library: all entries.
    for (const auto &s : lifecycle_table)
        for (const auto &e : s.entries)
            EXPECT_TRUE(exported.count(e)) << s.shader << " does not export " << e;
    // The allowed list already rules these two out; naming them gives a failure that says why.
    EXPECT_FALSE(exported.count("mi_mem_allocate")) << "wrappers must stay internal";
    EXPECT_FALSE(exported.count("mi_error"));
}

TEST(Exports, EveryDeclaredShaderIsExportedAndEveryShaderDeclared)
{
    const std::set<std::string> exported = exported_symbols(ZEL_LIBRARY_FILE);
    std::set<std::string> declared;
    for (const auto &d : zel::load_declarations(ZEL_DECLARATIONS_FILE)) {
        declared.insert(d.name);
        EXPECT_TRUE(exported.count(d.name)) << d.name << " is declared but not exported";
    }
    for (const auto &s : lifecycle_table)
        for (const auto &e : s.entries) {
            // Only the main call needs a declaration: zel_air_shader is looked up,
            // zel_air_shader_init and zel_air_shader_exit are skipped. The length test comes first
            // because size() - 5 is unsigned and would wrap for a shorter name.
            const bool entry = e.size() < 5 ||
                               (e.compare(e.size() - 5, 5, "_init") != 0 && e.compare(e.size() - 5, 5, "_exit") != 0);
            if (entry) {
                EXPECT_TRUE(declared.count(e)) << e << " has no declaration in zelShaders.mi";
            }
        }
}
