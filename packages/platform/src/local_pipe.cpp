// The frame layer of local pipes, the same on every system: the backends move the bytes.
#include "platform/local_pipe.hpp"

#include <cstring>

#include "deadline.hpp"

namespace platform {

// A frame is a 4-byte length followed by the body, built in one buffer and passed to a single
// write_all call.
Result<void> PipeConnection::write_frame(std::span<const std::byte> body) {
  if (body.size() > 0xFFFFFFFFu) {
    return std::unexpected(Error{ErrorKind::too_large, "frame body is too large", 0});
  }
  const auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::byte> frame(4 + body.size());
  // Lowest byte first whatever the host's byte order: a body of 300 bytes gets the header 2C 01 00
  // 00.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::byte>((n >> (8 * i)) & 0xFF);
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!body.empty()) std::memcpy(frame.data() + 4, body.data(), body.size());
  return write_all(frame);
}

Result<void> PipeConnection::write_frame(std::string_view body) {
  return write_frame(std::as_bytes(std::span<const char>(body.data(), body.size())));
}

Result<std::vector<std::byte>> PipeConnection::read_frame(std::uint32_t max_size) {
  return read_frame_until(max_size, std::nullopt);
}

Result<std::vector<std::byte>> PipeConnection::read_frame(std::uint32_t max_size,
                                                          std::chrono::milliseconds timeout) {
  // Fixed once here, so header and body share one time limit and a slow header leaves less time
  // for the body.
  return read_frame_until(max_size, detail::deadline_after(timeout));
}

Result<std::vector<std::byte>> PipeConnection::read_frame_until(
    std::uint32_t max_size, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (handle_ < 0) return std::unexpected(Error{ErrorKind::closed, "pipe is not connected", 0});
  std::byte header[4];
  if (auto ok = read_exact(header, 4, deadline); !ok) return std::unexpected(ok.error());
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(header[i]) << (8 * i);
  // Checked before allocating: the length comes from the other process.
  if (n > max_size) {
    // The body stays unread in the pipe, so a later read_frame would take its first bytes for a
    // header.
    return std::unexpected(Error{ErrorKind::too_large,
                                 "frame of " + std::to_string(n) + " bytes exceeds the limit of " +
                                     std::to_string(max_size) + " bytes",
                                 0});
  }
  std::vector<std::byte> body(n);
  if (n > 0) {
    if (auto ok = read_exact(body.data(), n, deadline); !ok) {
      Error e = ok.error();
      // The header has already arrived, so a close before the body's first byte is a cut frame
      // too, although read_exact saw no byte of its own.
      if (e.kind == ErrorKind::closed) e.text = "pipe closed mid-frame";
      return std::unexpected(std::move(e));
    }
  }
  return body;
}

}  // namespace platform
