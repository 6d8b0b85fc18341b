/*
 * Compares the embedded asset table with the built front-end folder and pins how lookups treat
 * unknown paths. get() reports a miss, while resolve() answers the same path with the index page.
 */
#include "pacefold/assets/asset_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using pacefold::assets::embedded_assets;

namespace {
const fs::path kDist = fs::path(PF_SOURCE_DIR) / "ui" / "dist";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Stream-buffer iterators skip no whitespace, so binary files compare byte for byte.
  return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

TEST(AssetTable, EveryBuiltFileComesBackByteForByte) {
  if (!fs::exists(kDist / "index.html")) GTEST_SKIP() << "front-end not built";
  std::size_t files = 0;
  for (const auto& f : fs::recursive_directory_iterator(kDist)) {
    if (!f.is_regular_file()) continue;
    ++files;
    auto key = "/" + fs::relative(f.path(), kDist).generic_string();
    auto got = embedded_assets().get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, slurp(f.path())) << key;
  }
  // Every file on disk was found above, so equal counts rule out table entries that have no file.
  EXPECT_EQ(embedded_assets().paths().size(), files);
}

TEST(AssetTable, UnknownPathsFallBackToThePage) {
  auto page = embedded_assets().get("/index.html");
  ASSERT_TRUE(page.has_value());
  for (const char* p : {"/favicon.png", "/nope", "", "/INDEX.HTML", "/index"}) {
    EXPECT_FALSE(embedded_assets().get(p).has_value()) << p;
    EXPECT_EQ(embedded_assets().resolve(p), *page) << p;
  }
}

TEST(AssetTable, LookupsReturnSeparateEqualBuffers) {
  auto a = embedded_assets().get("/index.html");
  auto b = embedded_assets().get("/index.html");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->data(), b->data());
}

TEST(AssetTable, ScriptHashesAreCspSources) {
  for (const auto& h : embedded_assets().script_hashes()) {
    // 53 is 8 characters for the quote and "sha256-", 44 for a 32-byte digest in base64, and 1 for
    // the closing quote.
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("'")) << h;
  }
}
