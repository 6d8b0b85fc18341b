// The parts of process listing that are plain text work, shared by every backend.
#include "platform/process_list.hpp"

#include <charconv>

namespace platform {

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;  // overlong
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;  // overlong
      if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Replace the longest prefix of a valid sequence once, then resume after it.
    std::size_t k = 1;
    bool ok = true;
    for (; k <= need; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      const unsigned char b = byte(i + k);
      const unsigned char l = (k == 1) ? lo : 0x80;
      const unsigned char h = (k == 1) ? hi : 0xBF;
      if (b < l || b > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      i += k;
    }
  }
  return out;
}

std::string image_name_from_cmdline(std::string_view cmdline, std::string_view comm) {
  std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
  const auto slash = argv0.find_last_of("/\\");
  if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  if (!argv0.empty()) return std::string(argv0);
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.remove_suffix(1);
  return std::string(comm);
}

namespace {

// One CSV line into fields: a field that starts with a quote runs to the closing quote ("" is a
// literal quote) and may hold commas; text after the closing quote up to the comma is kept.
std::vector<std::string> split_csv_line(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  for (;;) {
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (i < line.size()) {
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
    }
    while (i < line.size() && line[i] != ',') field += line[i++];
    fields.push_back(std::move(field));
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  return fields;
}

}  // namespace

std::vector<TasklistRow> parse_tasklist_csv(std::string_view output) {
  const std::string text = utf8_lossy(output);
  std::vector<TasklistRow> rows;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = (end == std::string_view::npos) ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    rows.push_back(TasklistRow{split_csv_line(line)});
  }
  return rows;
}

std::vector<ProcessEntry> tasklist_entries(std::string_view output) {
  std::vector<ProcessEntry> entries;
  for (auto& row : parse_tasklist_csv(output)) {
    if (row.fields.size() < 2 || row.fields[0].empty()) continue;
    const std::string& pid_text = row.fields[1];
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec != std::errc{} || end != pid_text.data() + pid_text.size()) continue;
    entries.push_back(ProcessEntry{pid, std::move(row.fields[0]), 0});
  }
  return entries;
}

Result<std::vector<ProcessEntry>> list_processes() { return system_process_lister().snapshot(); }

}  // namespace platform
