// Every described type names the header line and column where it is declared.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "sim_bridge/types/bridge_types.hpp"

namespace sim_bridge {
namespace {

TEST(DeclarationSites, PointAtTheDeclarations) {
  TypeRegistry registry;
  export_bridge_types(registry);
  for (const auto& [key, entry] : registry.entries()) {
    SCOPED_TRACE(entry->location);
    const std::string location(entry->location);
    // The location reads path:line:column. Splitting from the right keeps a colon inside the path
    // with the path.
    const auto second = location.rfind(':');
    const auto first = location.rfind(':', second - 1);
    ASSERT_NE(first, std::string::npos);
    const std::string path = location.substr(0, first);
    const int line = std::stoi(location.substr(first + 1, second - first - 1));
    const int column = std::stoi(location.substr(second + 1));
    std::ifstream file(std::string(PF_SOURCE_DIR) + "/" + path);
    ASSERT_TRUE(file) << path;
    std::string text;
    for (int i = 0; i < line && std::getline(file, text); ++i) {
    }
    ASSERT_GE(text.size(), static_cast<std::size_t>(column - 1) + key.name.size());
    // Columns count from 1 as well: in "struct Foo {" the name is at column 8, index 7.
    EXPECT_EQ(text.substr(column - 1, key.name.size()), key.name) << text;
    // The next character rejects a longer name with the same beginning. A name at the end of its
    // line counts as followed by a space.
    const char after =
        text.size() > column - 1 + key.name.size() ? text[column - 1 + key.name.size()] : ' ';
    EXPECT_TRUE(after == ' ' || after == '{') << text;
  }
}

}  // namespace
}  // namespace sim_bridge
