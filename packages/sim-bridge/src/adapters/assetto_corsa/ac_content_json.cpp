/*
 * Reads a file whole and turns loosely written JSON into text closer to the strict form.
 * read_ac_json_text runs the steps in order: raw bytes, conversion to UTF-8, removal of a byte
 * order mark, then clean_ac_json, which drops comments, commas before a closing bracket and
 * control characters inside strings. It does not check the JSON; parsing is left to the caller.
 */
#include <cerrno>
#include <cstdio>
#include <memory>

#include "ac_files.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_content.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace sim_bridge::ac {

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
#ifdef _WIN32
  std::FILE* opened = _wfopen(path.c_str(), L"rb");
#else
  std::FILE* opened = std::fopen(path.c_str(), "rb");
#endif
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(opened, &std::fclose);
  if (!file) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.append(buffer, got);
    // A short read means the end or an error, and ferror below tells which. A 40000-byte file
    // takes reads of 16384, 16384 and 7232.
    if (got < sizeof buffer) break;
  }
  if (std::ferror(file.get()) != 0) {
    // EIO stands in for an errno of 0, which would read as success.
    const int err = errno != 0 ? errno : EIO;
    return std::unexpected(std::error_code(err, std::system_category()));
  }
  return bytes;
}

std::string decode_ac_json_bytes(std::string_view bytes, bool* fell_back) {
  if (fell_back) *fell_back = false;
  if (support::text::is_valid_utf8(bytes)) return std::string(bytes);
  if (fell_back) *fell_back = true;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (const char c : bytes) {
    // The cast keeps bytes from 0x80 up positive where char is signed. Byte 0xE9 becomes U+00E9,
    // written as two bytes.
    support::text::append_utf8(out, support::text::cp1252_code_point(static_cast<std::uint8_t>(c)));
  }
  return out;
}

std::string clean_ac_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is copied unread, so `\"` does not end the string and `\\`
      // does not escape what follows.
      if (escaped) {
        out.push_back(c);
        escaped = false;
      } else if (c == '\\') {
        out.push_back(c);
        escaped = true;
      } else if (c == '"') {
        out.push_back(c);
        in_string = false;
      } else if (static_cast<unsigned char>(c) >= 0x20) {
        out.push_back(c);
      }
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const std::size_t end = text.find('\n', i);
      if (end == std::string_view::npos) break;
      // Stops one short so that the loop's ++i lands on the newline, which is kept.
      i = end - 1;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
    } else if (c == ',') {
      // Blanks are looked past but not removed: `[1, 2, ]` becomes `[1, 2 ]`.
      std::size_t j = i + 1;
      while (j < text.size() && is_blank(text[j])) ++j;
      if (j < text.size() && (text[j] == ']' || text[j] == '}')) continue;
      out.push_back(c);
    } else {
      if (c == '"') in_string = true;
      out.push_back(c);
    }
  }
  return out;
}

std::expected<std::string, std::string> read_ac_json_text(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  bool fell_back = false;
  std::string text = decode_ac_json_bytes(*bytes, &fell_back);
  if (fell_back) {
    support::log::get(kAcLogTarget)
        ->debug("AC: {} is not valid UTF-8, trying Windows-1252 fallback", path.string());
  }
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (std::string_view(text).starts_with(kBom)) text.erase(0, kBom.size());
  return clean_ac_json(text);
}

}  // namespace sim_bridge::ac
