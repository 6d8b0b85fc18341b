// A plain-text dump of where a track's AI line was looked for and of the file's raw layout, for
// tracking down AI lines the reader rejects. Reads the file as bytes, never beyond its end.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pacefold {

// The dump of the bytes of one AI-line file (from the "File size" line on).
std::string dump_ai_line_bytes(std::string_view bytes);

std::string debug_track_map_in(const std::optional<std::filesystem::path>& install_dir,
                               std::string_view track_name,
                               std::optional<std::string_view> track_config);
// The same under the detected Assetto Corsa folder.
std::string debug_track_map(std::string_view track_name,
                            std::optional<std::string_view> track_config);

}  // namespace pacefold
