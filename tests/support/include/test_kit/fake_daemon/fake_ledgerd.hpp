// A stand-in for the maker's daemon ledgerd: it holds "ledgerd.lock" in the daemon data folder
// while it runs, serves the pipe "dunmar-ledgerd", records every client's first frame (the
// subscription) and plays a script of frames to each connection, hostile ones included.
//
// The program fake-ledgerd takes no arguments (the application starts the daemon without any);
// it reads its settings from the environment:
//   FAKE_LEDGERD_SCRIPT      script file (below); none: connections are only held open
//   FAKE_LEDGERD_RECORD      file to which each received subscription is appended as one line
//   FAKE_LEDGERD_LOCK_DELAY_MS  wait before taking the lock (default 0)
//   FAKE_LEDGERD_DATA_DIR    the daemon data folder; default: roaming app data / maker folder
// Pipe: the platform's default place (POSIX: a socket in $XDG_RUNTIME_DIR, else /tmp/dunmar-<uid>;
// Windows: the named pipe \\.\pipe\dunmar-ledgerd). It prints "fake-ledgerd serving, pid <pid>"
// once it listens.
//
// Script: one command per line, sections separated by a line "---"; connection k plays section
// k (the last section is replayed for later connections). Commands:
//   frame <text>         one frame whose body is the text
//   pad <N> <text>       the text followed by blanks up to N bytes
//   junk <N>             N bytes of 'x'
//   length <N>           only a length prefix announcing N bytes, nothing after it
//   sleep <ms>
//   close                end the connection now
// A section that ends without "close" keeps the connection open until the client leaves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace test_kit {

inline constexpr std::string_view kFakeLedgerdScriptVar = "FAKE_LEDGERD_SCRIPT";
inline constexpr std::string_view kFakeLedgerdRecordVar = "FAKE_LEDGERD_RECORD";
inline constexpr std::string_view kFakeLedgerdLockDelayVar = "FAKE_LEDGERD_LOCK_DELAY_MS";
inline constexpr std::string_view kFakeLedgerdDataDirVar = "FAKE_LEDGERD_DATA_DIR";

struct FakeLedgerdConfig {
  std::filesystem::path data_folder;
  std::optional<std::filesystem::path> script;
  std::optional<std::filesystem::path> record;
  std::uint32_t lock_delay_ms = 0;
  std::string pipe_name = "dunmar-ledgerd";
};

// The configuration from the environment, as the program reads it.
platform::Result<FakeLedgerdConfig> fake_ledgerd_config_from_environment();

// Serves until killed (or until `stop` becomes true, checked between accepts). Returns a process
// exit code: 0, or 3 when the lock is held by someone else, 4 when the pipe cannot be served.
int run_fake_ledgerd(const FakeLedgerdConfig& config, const volatile bool* stop = nullptr);

// The lines of the record file (subscriptions received so far).
std::vector<std::string> read_fake_ledgerd_record(const std::filesystem::path& record);

// Where the build put the program ($PACEFOLD_FAKE_LEDGERD overrides).
std::filesystem::path fake_ledgerd_program();

}  // namespace test_kit
