// Local pipes as Win32 named pipes ("\\.\pipe\<name>"), local clients only. Both sides look up the
// user of the process at the other end (its token) and refuse anyone but the expected user.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "deadline.hpp"
#include "platform/local_pipe.hpp"
#include "win32/win32_util.hpp"

namespace platform {

namespace {

using win32::quoted;
using win32::UniqueHandle;

constexpr DWORD kBufferSize = 64 * 1024;

// The user SID of a process's token (`pid` 0: this process).
Result<std::vector<std::byte>> user_sid(DWORD pid) {
  // For pid 0 no process is opened and this handle stays empty; GetCurrentProcess() below gives a
  // pseudo handle that needs no closing.
  UniqueHandle process(pid == 0 ? nullptr
                                : ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (pid != 0 && !process) return std::unexpected(win32::last_error("cannot inspect pipe peer"));
  HANDLE token_handle = nullptr;
  if (!::OpenProcessToken(pid == 0 ? ::GetCurrentProcess() : process.get(), TOKEN_QUERY,
                          &token_handle)) {
    return std::unexpected(win32::last_error("cannot read pipe peer's user"));
  }
  UniqueHandle token(token_handle);
  // The first call passes no buffer and is expected to fail, but it reports the size needed; the
  // second fills the buffer. A size still at 0 means that even the size could not be had.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::byte> info(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) {
    return std::unexpected(win32::last_error("cannot read pipe peer's user"));
  }
  // The SID pointer leads into info, so the SID's bytes are copied out before that buffer is
  // destroyed.
  const PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  const DWORD length = ::GetLengthSid(sid);
  std::vector<std::byte> out(length);
  std::memcpy(out.data(), sid, length);
  return out;
}

// A SID's last sub-authority (its relative id), the nearest thing to a POSIX uid.
std::uint32_t relative_id(std::vector<std::byte>& sid) {
  const PSID p = sid.data();
  // Sub-authorities count from 0: a SID ending in 21-a-b-c-1001 has five of them, so index 4 gives
  // 1001.
  const UCHAR count = *::GetSidSubAuthorityCount(p);
  return count == 0 ? 0 : static_cast<std::uint32_t>(*::GetSidSubAuthority(p, count - 1));
}

// The verdict of check_peer(). The uid is 0 when the peer's user could not be read. The text
// matters only for a refusal: it can be filled in for an accepted peer too.
struct Peer {
  bool accepted = false;
  std::uint32_t uid = 0;
  std::string text;
};

// Decides whether the process at the other end runs as the expected user: the same SID as this
// process when `expected` is 0, else the user of that relative id.
Peer check_peer(HANDLE pipe, bool we_are_server, std::uint32_t expected) {
  ULONG pid = 0;
  const BOOL got = we_are_server ? ::GetNamedPipeClientProcessId(pipe, &pid)
                                 : ::GetNamedPipeServerProcessId(pipe, &pid);
  if (!got) return {false, 0, win32::last_error("cannot identify pipe peer").text};
  auto theirs = user_sid(pid);
  if (!theirs) return {false, 0, theirs.error().text};
  const std::uint32_t uid = relative_id(*theirs);
  if (expected != 0) return {uid == expected, uid, "runs as user " + std::to_string(uid)};
  auto ours = user_sid(0);
  if (!ours) return {false, uid, ours.error().text};
  const bool same = ::EqualSid(theirs->data(), ours->data()) != 0;
  return {same, uid, "runs as another user (" + std::to_string(uid) + ")"};
}

Error shut_down() { return Error{ErrorKind::closed, "pipe closed by peer", 0}; }

// One overlapped read or write, waited for until `deadline` (none: no limit) or until the
// connection's shutdown event is set, before or during the transfer.
Result<DWORD> transfer(HANDLE h, HANDLE shutdown, bool write, void* data, DWORD n,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The shutdown event is manual-reset and is not reset here, so once shutdown() has set it every
  // later transfer ends at this test without touching the pipe.
  if (::WaitForSingleObject(shutdown, 0) == WAIT_OBJECT_0) return std::unexpected(shut_down());
  UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return std::unexpected(win32::last_error("cannot wait for the pipe"));
  // The system uses ov, its event and the caller's buffer until the operation ends, so no path may
  // leave this function while the transfer is pending.
  OVERLAPPED ov{};
  ov.hEvent = done.get();
  DWORD moved = 0;
  // A transfer that completes at once sets the event as well, so it takes the same way through the
  // wait and GetOverlappedResult() as a pending one.
  const BOOL ok =
      write ? ::WriteFile(h, data, n, &moved, &ov) : ::ReadFile(h, data, n, &moved, &ov);
  if (!ok && ::GetLastError() != ERROR_IO_PENDING) {
    const DWORD code = ::GetLastError();
    return std::unexpected(
        win32::os_error(write ? "cannot write to pipe" : "cannot read from pipe", code));
  }
  const DWORD ms = deadline ? static_cast<DWORD>(detail::poll_millis(*deadline)) : INFINITE;
  // The order matters: when both events are set, the wait reports the lower index, so a finished
  // transfer wins over a shutdown.
  const HANDLE waited[2] = {done.get(), shutdown};
  const DWORD woke = ::WaitForMultipleObjects(2, waited, FALSE, ms);
  // CancelIoEx() only asks for the end. The TRUE passed to GetOverlappedResult() waits for it,
  // because ov and the buffer must outlive the operation.
  if (woke != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov);
    ::GetOverlappedResult(h, &ov, &moved, TRUE);
    if (woke == WAIT_OBJECT_0 + 1) return std::unexpected(shut_down());
    return std::unexpected(
        Error{ErrorKind::timed_out, "no whole frame from the pipe within the timeout", 0});
  }
  if (!::GetOverlappedResult(h, &ov, &moved, TRUE)) {
    const DWORD code = ::GetLastError();
    // shutdown() also cancels the transfer, which sets its event. If the wait saw that event
    // first, the abort is reported here as closed, just as the shutdown event would be.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED ||
        code == ERROR_OPERATION_ABORTED || code == ERROR_NO_DATA) {
      return std::unexpected(
          Error{ErrorKind::closed, "pipe closed by peer", static_cast<int>(code)});
    }
    return std::unexpected(
        win32::os_error(write ? "cannot write to pipe" : "cannot read from pipe", code));
  }
  // This can be less than n, which is why write_all() and read_exact() loop.
  return moved;
}

// Creates one instance of the pipe, overlapped so that accept() and transfer() can wait with a
// limit. With `first` set, the call fails if the name already has an instance. The caller owns the
// raw handle it returns.
Result<HANDLE> new_instance(const std::wstring& path, bool first, std::string_view name) {
  const DWORD open_mode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE h = ::CreateNamedPipeW(
      path.c_str(), open_mode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // Somebody already created the first instance: another server owns the name.
    if (first && (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY)) {
      return std::unexpected(Error{ErrorKind::already_exists,
                                   "pipe " + quoted(name) + " already has a server",
                                   static_cast<int>(code)});
    }
    return std::unexpected(win32::os_error("cannot create pipe " + quoted(name), code));
  }
  return h;
}

// A connection around a connected pipe handle, with the event its shutdown() sets.
Result<PipeConnection> connection(UniqueHandle pipe, std::uint32_t peer_uid) {
  // Manual-reset (the first TRUE), so that one SetEvent() ends all waits, present and later, and
  // not just one of them.
  UniqueHandle shutdown(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!shutdown) return std::unexpected(win32::last_error("cannot prepare the pipe connection"));
  // release() hands both handles to the PipeConnection, whose close() closes them. On the failure
  // above, the pipe is closed by its UniqueHandle.
  return PipeConnection(win32::from_handle(pipe.release()), peer_uid,
                        win32::from_handle(shutdown.release()));
}

}  // namespace

// ---- PipeConnection ----

PipeConnection::PipeConnection(PipeConnection&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      peer_uid_(other.peer_uid_),
      shutdown_event_(std::exchange(other.shutdown_event_, -1)) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    // The handles held so far are closed before they are overwritten, or they would leak.
    close();
    handle_ = std::exchange(other.handle_, -1);
    peer_uid_ = other.peer_uid_;
    shutdown_event_ = std::exchange(other.shutdown_event_, -1);
  }
  return *this;
}

PipeConnection::~PipeConnection() { close(); }

// The value -1 marks a handle as absent, so closing twice or destroying a moved-from connection
// does nothing. To end a transfer running on another thread call shutdown() first: this takes the
// handles away from under it.
void PipeConnection::close() {
  if (handle_ != -1) ::CloseHandle(win32::to_handle(handle_));
  if (shutdown_event_ != -1) ::CloseHandle(win32::to_handle(shutdown_event_));
  handle_ = -1;
  shutdown_event_ = -1;
}

// The handles stay open until close(), so a thread still inside transfer() keeps valid ones while
// it finds out about the shutdown.
void PipeConnection::shutdown() {
  if (handle_ == -1) return;
  // The event ends the transfers in flight on any thread and every later one, as a socket's
  // shutdown does; a server end is disconnected too, which the peer sees as the end of the stream.
  ::SetEvent(win32::to_handle(shutdown_event_));
  ::CancelIoEx(win32::to_handle(handle_), nullptr);
  ::DisconnectNamedPipe(win32::to_handle(handle_));
}

// Sends pieces of at most 1 MiB (1u << 20 is 1048576 bytes): 2.5 MiB goes as 1, 1 and 0.5 if each
// is taken whole. There is no deadline, so a peer that stops reading can hold the call until it
// disconnects or shutdown() is called. After an error, part of the bytes may already have been
// sent.
Result<void> PipeConnection::write_all(std::span<const std::byte> bytes) {
  if (handle_ == -1) return std::unexpected(Error{ErrorKind::closed, "pipe is not connected", 0});
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    // transfer() has one pointer type for both directions, hence the const_cast; with `write` true
    // the bytes are only read.
    auto sent = transfer(win32::to_handle(handle_), win32::to_handle(shutdown_event_), true,
                         const_cast<std::byte*>(bytes.data() + done), n, std::nullopt);
    if (!sent) return std::unexpected(sent.error());
    done += *sent;
  }
  return {};
}

// Succeeds only when all n bytes are in `out`. The deadline is a point in time shared by all the
// pieces, so slow pieces do not extend it. Bytes read before an error are gone from the pipe, so
// the call cannot simply be repeated.
Result<void> PipeConnection::read_exact(
    std::byte* out, std::size_t n, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::size_t done = 0;
  while (done < n) {
    const auto want = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 20));
    auto got = transfer(win32::to_handle(handle_), win32::to_handle(shutdown_event_), false,
                        out + done, want, deadline);
    if (!got) {
      Error e = got.error();
      // The count tells a peer that left between frames from one that left inside one: with n = 8,
      // an end after 0 bytes is "closed by peer", after 3 bytes "closed mid-frame".
      if (e.kind == ErrorKind::closed)
        e.text = done == 0 ? "pipe closed by peer" : "pipe closed mid-frame";
      return std::unexpected(std::move(e));
    }
    // At least one byte was asked for, so a read of 0 counts as the end of the stream; going on
    // could loop without progress.
    if (*got == 0) {
      return std::unexpected(
          Error{ErrorKind::closed, done == 0 ? "pipe closed by peer" : "pipe closed mid-frame", 0});
    }
    done += *got;
  }
  return {};
}

// ---- paths and client ----

Result<std::filesystem::path> pipe_path(std::string_view name, const PipeOptions&) {
  // The length 3 is spelled out so that the NUL belongs to the forbidden set; without it the
  // string_view would stop before the NUL.
  if (name.empty() || name == "." || name == ".." || name.size() > 200 ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(
        Error{ErrorKind::invalid_argument, "invalid pipe name " + quoted(name), 0});
  }
  return std::filesystem::path(L"\\\\.\\pipe\\" + win32::widen(name));
}

bool pipe_location_private(const std::filesystem::path&) { return true; }

// Gives 0 when the user cannot be read, the same value that check_peer() takes to mean this
// process's own user.
std::uint32_t current_user_id() {
  auto ours = user_sid(0);
  return ours ? relative_id(*ours) : 0;
}

Result<PipeConnection> connect_pipe(std::string_view name, const PipeOptions& options) {
  auto path = pipe_path(name, options);
  if (!path) return std::unexpected(path.error());
  UniqueHandle h;
  // A successful wait reserves nothing: another client can take the free instance before the next
  // CreateFileW(), so the loop tries again. The 5000 ms limit each wait, not the whole call.
  for (;;) {
    // SECURITY_IDENTIFICATION lets the server learn who the client is but not act in its name. The
    // handle must be overlapped for transfer().
    h.reset(::CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                          nullptr));
    if (h) break;
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) {
      return std::unexpected(Error{ErrorKind::not_found,
                                   "no server is listening on pipe " + quoted(name),
                                   static_cast<int>(code)});
    }
    // Every instance is taken for the moment: wait for the server's next one.
    if (code != ERROR_PIPE_BUSY || !::WaitNamedPipeW(path->c_str(), 5000)) {
      // The code is the one from CreateFileW(), so a wait that ran out is reported as a busy pipe.
      return std::unexpected(win32::os_error("cannot connect to pipe " + quoted(name), code));
    }
  }
  // The server is checked before a connection exists, so no data goes to a refused one; h closes
  // the pipe on that return.
  Peer peer = check_peer(h.get(), false, options.expected_peer_uid.value_or(0));
  if (!peer.accepted) {
    return std::unexpected(
        Error{ErrorKind::access_denied, "pipe server " + quoted(name) + " " + peer.text, 0});
  }
  return connection(std::move(h), peer.uid);
}

// ---- server ----

PipeServer::PipeServer(PipeServer&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      path_(std::exchange(other.path_, {})),
      expected_peer_uid_(other.expected_peer_uid_) {}

PipeServer& PipeServer::operator=(PipeServer&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::exchange(other.path_, {});
    expected_peer_uid_ = other.expected_peer_uid_;
  }
  return *this;
}

PipeServer::~PipeServer() { close(); }

// Closes only the instance kept for the next client. Accepted connections own their instances and
// carry on.
void PipeServer::close() {
  if (handle_ != -1) ::CloseHandle(win32::to_handle(handle_));
  handle_ = -1;
}

// The expected user is kept as a relative id; 0 stands for "this process's own SID".
Result<PipeServer> PipeServer::listen(std::string_view name, const PipeOptions& options) {
  auto path = pipe_path(name, options);
  if (!path) return std::unexpected(path.error());
  // A live server has an instance under the name (busy or waiting); the first-instance flag
  // refuses it too, where the system honours that flag.
  if (::WaitNamedPipeW(path->c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return std::unexpected(
        Error{ErrorKind::already_exists, "pipe " + quoted(name) + " already has a server", 0});
  }
  // With `first` true, a server that took the name after the check above is still met with
  // already_exists.
  auto h = new_instance(path->wstring(), true, name);
  if (!h) return std::unexpected(h.error());
  PipeServer server;
  server.handle_ = win32::from_handle(*h);
  server.path_ = *path;
  server.expected_peer_uid_ = options.expected_peer_uid.value_or(0);
  return server;
}

// Waits on the server's one spare instance, gives it to the caller once an expected client is on
// it, and keeps a new one in its place. The deadline is set once, so refused or failed clients use
// up the same timeout.
Result<PipeConnection> PipeServer::accept(std::chrono::milliseconds timeout) {
  if (handle_ == -1) return std::unexpected(Error{ErrorKind::closed, "pipe server is closed", 0});
  const auto deadline = detail::deadline_after(timeout);
  // Used for error texts only: \\.\pipe\demo gives "demo".
  const std::string name = path_.filename().string();
  for (;;) {
    HANDLE h = win32::to_handle(handle_);
    UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done) return std::unexpected(win32::last_error("cannot wait for pipe clients"));
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    bool connected = false;
    if (::ConnectNamedPipe(h, &ov)) {
      connected = true;
    } else {
      const DWORD code = ::GetLastError();
      // The client came between the creation of the instance and this call. No operation is
      // pending then and the event is not set, so the wait below has to be skipped.
      if (code == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (code != ERROR_IO_PENDING) {
        return std::unexpected(win32::os_error("cannot accept pipe client", code));
      }
    }
    if (!connected) {
      const DWORD ms = static_cast<DWORD>(detail::poll_millis(deadline));
      if (::WaitForSingleObject(done.get(), ms) == WAIT_TIMEOUT) {
        // The pending connect still refers to ov and its event, which end with this round of the
        // loop, so it is cancelled and waited for before returning.
        DWORD ignored = 0;
        ::CancelIoEx(h, &ov);
        ::GetOverlappedResult(h, &ov, &ignored, TRUE);
        return std::unexpected(Error{ErrorKind::timed_out, "no pipe client within the timeout", 0});
      }
      DWORD ignored = 0;
      if (!::GetOverlappedResult(h, &ov, &ignored, FALSE)) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_PIPE_CONNECTED) {
          ::DisconnectNamedPipe(h);
          // A failed connect does not end the call: the instance is freed and offered again within
          // the same deadline.
          continue;
        }
      }
    }
    Peer peer = check_peer(h, true, expected_peer_uid_);
    if (!peer.accepted) {
      // Someone else's process: drop it and keep waiting for the right client.
      ::DisconnectNamedPipe(h);
      continue;
    }
    // The connected instance goes to the caller; the next client gets a fresh one.
    auto next = new_instance(path_.wstring(), false, name);
    if (!next) return std::unexpected(next.error());
    // The server lets go of h before the connection takes it, so the two never both close it. If
    // connection() fails, h is closed and the server already has its next instance.
    handle_ = win32::from_handle(*next);
    return connection(UniqueHandle(h), peer.uid);
  }
}

}  // namespace platform
