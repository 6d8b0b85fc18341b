// POSIX only: the program's memory is read from /proc, and its folders are set through XDG
// variables. The real program, headless, while anyone on the machine floods the Forza Horizon 6
// port with datagrams it must drop: its memory and its log stay where they were.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <platform/process.hpp>
#include <string>
#include <test_kit/wait.hpp>
#include <thread>

#include "lib/test_env.hpp"
#include "pacefold/preferences/preferences.hpp"

namespace pacefold {
namespace {

using namespace std::chrono_literals;

std::uint16_t flood_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// True while another socket holds the port.
bool flood_port_taken(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return taken;
}

// Resident memory of a process, in bytes.
std::int64_t flood_rss(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

std::int64_t bytes_in(const std::filesystem::path& p) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

// Sends `count` datagrams too short to be Data Out, paced at `per_second`.
void flood(std::uint16_t port, std::int64_t count, std::int64_t per_second) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const std::array<char, 100> junk{};
  const auto start = std::chrono::steady_clock::now();
  constexpr std::int64_t kBurst = 500;
  for (std::int64_t sent = 0; sent < count; sent += kBurst) {
    for (std::int64_t i = 0; i < kBurst; ++i) {
      (void)::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::this_thread::sleep_until(
        start + std::chrono::microseconds((sent + kBurst) * 1'000'000 / per_second));
  }
  ::close(fd);
}

TEST(DatagramFlood, MemoryAndLogOfTheHeadlessProgramStayBounded) {
  test::TempHome home;
  const std::uint16_t port = flood_port();
  Preferences prefs;
  prefs.fh6DataOutPort = port;
  prefs.experimentalSimAutoDetect = true;  // Forza Horizon 6 is looked for only then
  home.write_prefs(format_preferences_file(prefs));
  // Memory a sanitizer keeps back after a free would read as growth; none is kept here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved_asan = asan != nullptr ? asan : "";
  ::setenv("ASAN_OPTIONS", (saved_asan + ":quarantine_size_mb=0:detect_leaks=0").c_str(), 1);

  // A process under the game's name makes the bridge listen on the port.
  platform::SpawnOptions game;
  game.program = "/bin/sleep";
  game.args = {"600"};
  game.argv0 = "ForzaHorizon6.exe";
  game.end_with_parent = true;
  auto game_process = platform::ChildProcess::spawn(game);
  ASSERT_TRUE(game_process) << game_process.error().text;

  // Other tests play Le Mans Ultimate on its real object names at the same time; the program
  // looks for shared memory in a folder of its own, so that only the Forza game here is found.
  const auto shm_folder = home.root() / "shm";
  std::filesystem::create_directories(shm_folder);
  const char* shm = std::getenv("PACEFOLD_SHM_DIR");
  const std::optional<std::string> saved_shm =
      shm != nullptr ? std::optional<std::string>(shm) : std::nullopt;
  ::setenv("PACEFOLD_SHM_DIR", shm_folder.c_str(), 1);

  const auto log_file = home.root() / "pacefold.log";
  platform::SpawnOptions app;
  app.program = PF_PACEFOLD_PROGRAM;
  app.output_file = log_file;
  app.end_with_parent = true;
  auto app_process = platform::ChildProcess::spawn(app);
  ::setenv("ASAN_OPTIONS", saved_asan.c_str(), 1);
  if (saved_shm) {
    ::setenv("PACEFOLD_SHM_DIR", saved_shm->c_str(), 1);
  } else {
    ::unsetenv("PACEFOLD_SHM_DIR");
  }
  ASSERT_TRUE(app_process) << app_process.error().text;
  const std::uint32_t pid = app_process->pid();
  ASSERT_TRUE(test_kit::eventually([&] { return flood_port_taken(port); }))
      << "the program never listened on " << port << ":\n"
      << test::read_file(log_file);

  // Warm up, so that the first warnings and every lazily made buffer are behind the baseline.
  flood(port, 50'000, 50'000);
  std::this_thread::sleep_for(1s);
  const std::int64_t rss_before = flood_rss(pid);
  const std::int64_t log_before = bytes_in(log_file);

  constexpr std::int64_t kDatagrams = 1'000'000;  // 50,000 a second for 20 s
  flood(port, kDatagrams, 50'000);
  std::this_thread::sleep_for(1s);
  const std::int64_t rss_after = flood_rss(pid);
  const std::int64_t log_after = bytes_in(log_file);
  ASSERT_GT(rss_before, 0);
  ASSERT_GT(rss_after, 0) << "the program ended:\n" << test::read_file(log_file);
  std::printf("RSS %lld -> %lld bytes (%+lld), log %lld -> %lld bytes\n",
              static_cast<long long>(rss_before), static_cast<long long>(rss_after),
              static_cast<long long>(rss_after - rss_before), static_cast<long long>(log_before),
              static_cast<long long>(log_after));
  EXPECT_LT(rss_after - rss_before, 20 * 1024 * 1024);
  // A few throttled warnings and whatever else the program logs meanwhile; one line per
  // datagram would be tens of megabytes.
  EXPECT_LT(log_after - log_before, 256 * 1024);
  const std::string log = test::read_file(log_file);
  EXPECT_NE(log.find("Ignored invalid FH6 Data Out packet length: 100 | suppressed="),
            std::string::npos);

  ::kill(static_cast<pid_t>(pid), SIGTERM);
  (void)app_process->wait(30s);
}

}  // namespace
}  // namespace pacefold
