// docs/shaders.md against zelShaders.mi: every declared shader has a section,
// every declared parameter a row in it, and no row names a parameter that is
// not declared, so the reference cannot drift from what scenes may set.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/declarations.h"

namespace {

struct Section {
    std::string heading;
    std::set<std::string> rows;  // first-column names of its tables
};

std::vector<Section> read_sections(const std::string &path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::vector<Section> sections;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) {
            sections.push_back({line.substr(3), {}});
        } else if (!sections.empty() && line.rfind("| `", 0) == 0) {
            const std::size_t end = line.find('`', 3);
            if (end != std::string::npos)
                sections.back().rows.insert(line.substr(3, end - 3));
        }
    }
    return sections;
}

// Whether `name` stands in the heading as a whole word.
bool names(const std::string &heading, const std::string &name)
{
    for (std::size_t at = heading.find(name); at != std::string::npos; at = heading.find(name, at + 1)) {
        const std::size_t after = at + name.size();
        const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
        if ((at == 0 || !word(heading[at - 1])) && (after == heading.size() || !word(heading[after])))
            return true;
    }
    return false;
}

}  // namespace

TEST(ShaderDocs, EveryDeclaredParameterHasARowAndNoRowIsUndeclared)
{
    const auto decls = zel::load_declarations(ZEL_DECLARATIONS_FILE);
    const auto sections = read_sections(std::string(ZEL_SOURCE_DIR) + "/docs/shaders.md");
    std::map<std::size_t, std::set<std::string>> declared;  // per section: its shaders' parameters
    for (const auto &d : decls) {
        std::size_t found = sections.size();
        for (std::size_t i = 0; i < sections.size(); ++i)
            if (names(sections[i].heading, d.name))
                found = i;
        ASSERT_LT(found, sections.size()) << d.name << " has no section in docs/shaders.md";
        auto &params = declared[found];
        for (const auto &p : d.params)
            params.insert(p.name);
    }
    for (const auto &[i, params] : declared) {
        const Section &s = sections[i];
        for (const auto &p : params)
            EXPECT_TRUE(s.rows.count(p)) << s.heading << ": no row for " << p;
        for (const auto &row : s.rows)
            EXPECT_TRUE(params.count(row)) << s.heading << ": row for undeclared " << row;
    }
}
