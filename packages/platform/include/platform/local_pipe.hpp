#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform {

// Largest body a frame may announce; the value itself is accepted.
inline constexpr std::uint32_t kMaxFrameSize = 10'485'760;

// A connected local pipe carrying frames: u32 little-endian body length, then the body.
class PipeConnection {
 public:
  PipeConnection() = default;
  PipeConnection(PipeConnection&& other) noexcept;
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  ~PipeConnection();

  // Writes one whole frame. `too_large` for a body over 4 GiB - 1 bytes.
  Result<void> write_frame(std::span<const std::byte> body);
  Result<void> write_frame(std::string_view body);
  // Reads one whole frame. A length over `max_size` fails with `too_large` before anything is
  // allocated (the connection is then unusable); end of stream fails with `closed`.
  Result<std::vector<std::byte>> read_frame(std::uint32_t max_size = kMaxFrameSize);
  // The same within `timeout` for the whole frame: a peer that stays silent or sends a byte now
  // and then gets `timed_out` (the connection is then unusable).
  Result<std::vector<std::byte>> read_frame(std::uint32_t max_size,
                                            std::chrono::milliseconds timeout);

  // Raw byte access, for tests that must send malformed input.
  Result<void> write_all(std::span<const std::byte> bytes);

  // The peer's user id as the system reported it at connection time.
  std::uint32_t peer_uid() const { return peer_uid_; }

  // Unblocks a reader on another thread and ends both directions; safe to call repeatedly.
  void shutdown();
  void close();
  bool valid() const { return handle_ >= 0; }

  // Backend use only.
  PipeConnection(std::intptr_t handle, std::uint32_t peer_uid, std::intptr_t shutdown_event = -1)
      : handle_(handle), peer_uid_(peer_uid), shutdown_event_(shutdown_event) {}

 private:
  Result<void> read_exact(std::byte* out, std::size_t n,
                          std::optional<std::chrono::steady_clock::time_point> deadline);
  Result<std::vector<std::byte>> read_frame_until(
      std::uint32_t max_size, std::optional<std::chrono::steady_clock::time_point> deadline);
  std::intptr_t handle_ = -1;
  std::uint32_t peer_uid_ = 0;
  // Windows: set by shutdown(), so that a read or write begun after it ends too (a client end
  // cannot be disconnected as a socket can be shut down).
  std::intptr_t shutdown_event_ = -1;
};

struct PipeOptions {
  // Folder holding the socket; default: $XDG_RUNTIME_DIR, else /tmp/dunmar-<uid> (created 0700,
  // refused unless owned by this user with no access for others).
  std::optional<std::filesystem::path> folder;
  // The user the other side must run as; default: this process's own user.
  std::optional<std::uint32_t> expected_peer_uid;
};

// The socket path for a pipe name (which must be one plain file-name component).
Result<std::filesystem::path> pipe_path(std::string_view name, const PipeOptions& options = {});

// True when nobody but this user can put a server under `path` (a pipe_path result). POSIX: the
// socket's folder is a real folder of this user closed to everyone else. Windows: pipe names
// have no folder; the peer check at connection time stands alone.
bool pipe_location_private(const std::filesystem::path& path);

// This process's user as PipeConnection::peer_uid() reports a peer's (POSIX: the effective uid;
// Windows: the relative id of the user's SID).
std::uint32_t current_user_id();

// Connects as a client. `not_found` when no server listens, `access_denied` when the server runs
// as another user than expected.
Result<PipeConnection> connect_pipe(std::string_view name, const PipeOptions& options = {});

class PipeServer {
 public:
  PipeServer() = default;
  PipeServer(PipeServer&& other) noexcept;
  PipeServer& operator=(PipeServer&& other) noexcept;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  ~PipeServer();  // closes and removes the socket file

  // Listens on the pipe; a stale socket file with nobody listening is replaced, a live one is
  // `already_exists`.
  static Result<PipeServer> listen(std::string_view name, const PipeOptions& options = {});

  // Waits up to `timeout` for a client of the expected user (`timed_out` otherwise); clients of
  // another user are dropped and the wait continues.
  Result<PipeConnection> accept(std::chrono::milliseconds timeout);

  const std::filesystem::path& path() const { return path_; }
  void close();

 private:
  std::intptr_t handle_ = -1;
  std::filesystem::path path_;
  std::uint32_t expected_peer_uid_ = 0;
};

}  // namespace platform
