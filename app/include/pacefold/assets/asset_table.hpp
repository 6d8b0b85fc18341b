#pragma once
// The front-end's files, compiled into the executable.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pacefold::assets {

class AssetTable {
 public:
  // The decompressed bytes of the entry whose key equals `path` exactly, in a fresh buffer.
  std::optional<std::string> get(std::string_view path) const;
  // What the page protocol serves: the path, else the path + ".html", else "/index.html".
  std::string resolve(std::string_view path) const;
  std::vector<std::string> paths() const;
  std::vector<std::string> script_hashes() const;
};

// The table built into this program.
const AssetTable& embedded_assets();

}  // namespace pacefold::assets
