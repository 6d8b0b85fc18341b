/*
 * Plays the server end of a framed pipe protocol from a script. The configuration comes from
 * environment variables; the run then takes a lock file in the data folder, listens on the pipe
 * and serves one connection at a time. The first frame of a connection is appended to the record
 * file, after which one script section is played back as the answer. Tests read the record
 * afterwards to see what clients asked.
 */
#include "test_kit/fake_daemon/fake_ledgerd.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/environment.hpp"
#include "platform/known_folders.hpp"
#include "platform/local_pipe.hpp"
#include "platform/process.hpp"

namespace test_kit {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env(std::string_view name) {
  auto value = platform::environment_variable(name);
  // A variable that is set but empty counts as unset, so callers fall back to their defaults.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The same rule as the applications: "DunmarDev" when DUNMAR_ENV is "dev" in any case.
std::string maker_folder() {
  auto mode = env("DUNMAR_ENV");
  if (mode && mode->size() == 3) {
    std::string lower = *mode;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "dev") return "DunmarDev";
  }
  return "Dunmar";
}

using Section = std::vector<std::string>;

// There is at least one section, even without a path or with an unreadable file, and
// run_fake_ledgerd needs that for its script.size() - 1. Blank lines are dropped, so two "---"
// lines in a row make an empty section: nothing is sent and the connection is held open.
std::vector<Section> read_script(const std::optional<fs::path>& path) {
  std::vector<Section> sections(1);
  if (!path) return sections;
  std::ifstream in(*path);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "---") {
      sections.emplace_back();
    } else if (!line.empty()) {
      sections.back().push_back(line);
    }
  }
  return sections;
}

// Takes the leading digits: "12ab" gives 12. Text that starts otherwise, or a number too large for
// 64 bits, leaves 0.
std::uint64_t number(std::string_view text) {
  std::uint64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// Plays one section; false when the connection is to end.
bool play(platform::PipeConnection& connection, const Section& section) {
  for (const std::string& line : section) {
    const auto space = line.find(' ');
    const std::string_view command = std::string_view(line).substr(0, space);
    const std::string_view rest =
        space == std::string::npos ? std::string_view() : std::string_view(line).substr(space + 1);
    if (command == "frame") {
      if (!connection.write_frame(rest)) return false;
    } else if (command == "pad" || command == "junk") {
      const auto gap = rest.find(' ');
      const std::uint64_t size = number(rest.substr(0, gap));
      std::string body = command == "pad" && gap != std::string_view::npos
                             ? std::string(rest.substr(gap + 1))
                             : std::string();
      // The size covers the text as well: "pad 10 {}" sends {} and eight spaces, while a size
      // below the text's length cuts it. "junk 5" sends xxxxx.
      body.resize(size, command == "pad" ? ' ' : 'x');
      if (!connection.write_frame(body)) return false;
    } else if (command == "length") {
      const auto n = static_cast<std::uint32_t>(number(rest));
      // Four bare bytes, lowest first, with no body after them: "length 258" goes out as 02 01 00
      // 00.
      const std::array<std::byte, 4> prefix = {std::byte(n & 0xFF), std::byte((n >> 8) & 0xFF),
                                               std::byte((n >> 16) & 0xFF),
                                               std::byte((n >> 24) & 0xFF)};
      if (!connection.write_all(prefix)) return false;
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(number(rest)));
    } else if (command == "close") {
      return false;
    }
  }
  return true;
}

void append_record(const std::optional<fs::path>& record, std::string_view line) {
  if (!record) return;
  // Opened and closed for each line, so the request is in the file before its answer is played.
  std::ofstream out(*record, std::ios::app);
  out << line << '\n';
}

}  // namespace

platform::Result<FakeLedgerdConfig> fake_ledgerd_config_from_environment() {
  FakeLedgerdConfig config;
  if (auto dir = env(kFakeLedgerdDataDirVar)) {
    config.data_folder = *dir;
  } else {
    auto roaming = platform::known_folder(platform::KnownFolder::roaming_app_data);
    if (!roaming) return std::unexpected(roaming.error());
    config.data_folder = *roaming / maker_folder();
  }
  if (auto script = env(kFakeLedgerdScriptVar)) config.script = fs::path(*script);
  if (auto record = env(kFakeLedgerdRecordVar)) config.record = fs::path(*record);
  if (auto delay = env(kFakeLedgerdLockDelayVar)) {
    config.lock_delay_ms = static_cast<std::uint32_t>(number(*delay));
  }
  return config;
}

int run_fake_ledgerd(const FakeLedgerdConfig& config, const volatile bool* stop) {
  std::error_code ec;
  fs::create_directories(config.data_folder, ec);
  // The delay falls after the folder is made and before the lock is taken, so for that time a
  // client finds the folder but no lock holder.
  if (config.lock_delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(config.lock_delay_ms));
  }
  auto lock = platform::FileLock::acquire(config.data_folder / "ledgerd.lock");
  // Exit codes tell the failures apart: 3 for the lock, 4 for the pipe.
  if (!lock) {
    std::cerr << "fake-ledgerd: lock: " << lock.error().text << std::endl;
    return 3;
  }
  auto server = platform::PipeServer::listen(config.pipe_name);
  if (!server) {
    std::cerr << "fake-ledgerd: listen: " << server.error().text << std::endl;
    return 4;
  }
  std::cout << "fake-ledgerd serving, pid " << platform::current_pid() << std::endl;

  const std::vector<Section> script = read_script(config.script);
  std::size_t connections = 0;
  while (stop == nullptr || !*stop) {
    // The short timeout lets the loop look at stop between clients; with a null stop it runs until
    // the process ends.
    auto connection = server->accept(std::chrono::milliseconds(100));
    if (!connection) continue;
    auto first = connection->read_frame();
    // A client that leaves without sending a frame is not recorded and uses up no section.
    if (!first) continue;
    append_record(config.record,
                  std::string_view(reinterpret_cast<const char*>(first->data()), first->size()));
    // The last section repeats: with two sections, connections 0, 1, 2 get sections 0, 1, 1.
    const Section& section = script[std::min(connections, script.size() - 1)];
    ++connections;
    if (!play(*connection, section)) continue;
    // Held open until the client leaves; whatever it sends is ignored.
    while (connection->read_frame()) {
    }
  }
  return 0;
}

std::vector<std::string> read_fake_ledgerd_record(const fs::path& record) {
  std::vector<std::string> lines;
  std::ifstream in(record);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

fs::path fake_ledgerd_program() {
  if (auto override = env("PACEFOLD_FAKE_LEDGERD")) return *override;
  return fs::path(PF_KIT_PROGRAM_DIR) / ("fake-ledgerd" PF_KIT_PROGRAM_SUFFIX);
}

}  // namespace test_kit
