// Reading typed values out of session-information nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim_bridge/adapters/iracing/session_yaml.hpp"

namespace sim_bridge::iracing {

// A real node's value narrowed to f32; 0 for any other kind (an integer node included).
float yaml_real_f32(const YamlNode* node);
// An integer node's low 32 bits as a signed value.
std::optional<std::int32_t> yaml_i32(const YamlNode* node);
std::optional<std::int64_t> yaml_i64(const YamlNode* node);
std::optional<std::string> yaml_text(const YamlNode* node);
// The whole text as a signed decimal i32: optional sign, digits only, no overflow.
std::optional<std::int32_t> parse_decimal_i32(std::string_view text);
// Unicode white space trimmed from both ends (UTF-8).
std::string_view trim_unicode(std::string_view text);
// The first run of text between Unicode white space (empty when there is none).
std::string_view first_token(std::string_view text);
// Unicode lower-casing of UTF-8 text (the letters session and car names use).
std::string lower_unicode(std::string_view text);

}  // namespace sim_bridge::iracing
