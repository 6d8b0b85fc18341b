// Whole-file reads for the content helpers, with the system's error.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace sim_bridge::ac {

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

}  // namespace sim_bridge::ac
