// Local pipes as Unix-domain stream sockets in a folder only this user can enter. Both sides learn
// the other's user from the kernel (SO_PEERCRED) and refuse anyone else.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "deadline.hpp"
#include "platform/local_pipe.hpp"
#include "posix/system_error.hpp"

namespace platform {

namespace {

// A folder is private when it is a real directory owned by us that nobody else may enter.
Result<void> check_private_folder(const std::filesystem::path& folder) {
  // lstat does not follow a symbolic link, so a link to a private folder fails the directory test
  // below.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return std::unexpected(posix::os_error("cannot inspect pipe folder " + folder.string(), errno));
  }
  // The mask 077 covers all group and other bits: mode 0700 passes, 0750 leaves 050 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(
        Error{ErrorKind::access_denied,
              "pipe folder " + folder.string() + " is not a private folder of this user", 0});
  }
  return {};
}

// Takes the folder from the options, else an absolute XDG_RUNTIME_DIR, else a per-user folder in
// /tmp. The first that applies decides: if it fails the check, the call fails and the next one is
// not tried.
Result<std::filesystem::path> pipe_folder(const PipeOptions& options) {
  if (options.folder) {
    if (auto ok = check_private_folder(*options.folder); !ok) return std::unexpected(ok.error());
    return *options.folder;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    std::filesystem::path folder(runtime);
    if (auto ok = check_private_folder(folder); !ok) return std::unexpected(ok.error());
    return folder;
  }
  std::filesystem::path folder = "/tmp/dunmar-" + std::to_string(::geteuid());
  // EEXIST is the normal case after the first run. The umask can only take bits away from 0700, so
  // a new folder is never more open than that.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(posix::os_error("cannot create pipe folder " + folder.string(), errno));
  }
  // An existing folder may have been planted by someone else in /tmp: its owner and mode decide.
  if (auto ok = check_private_folder(folder); !ok) return std::unexpected(ok.error());
  return folder;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating null must fit as well, hence >=. With Linux's 108-byte sun_path the longest
  // path has 107 characters.
  if (text.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(
        Error{ErrorKind::invalid_argument, "pipe path " + text + " is too long for a socket", 0});
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Gives the effective user id that the kernel recorded when the peer connected or, for a server,
// called listen.
Result<std::uint32_t> peer_uid_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(posix::os_error("cannot read pipe peer credentials", errno));
  }
  return static_cast<std::uint32_t>(cred.uid);
}

}  // namespace

// ---- PipeConnection ----

PipeConnection::PipeConnection(PipeConnection&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), peer_uid_(other.peer_uid_) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    // Closes the connection held so far, whose descriptor would otherwise leak; the
    // self-assignment test keeps this from closing the handle about to be taken over.
    close();
    handle_ = std::exchange(other.handle_, -1);
    peer_uid_ = other.peer_uid_;
  }
  return *this;
}

PipeConnection::~PipeConnection() { close(); }

void PipeConnection::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  // -1 makes a second close harmless and lets later reads and writes answer `closed`.
  handle_ = -1;
}

// Ends both directions but keeps the descriptor open, so a thread blocked in poll or recv on it
// wakes up and sees the end of the stream, while the number cannot be reused underneath it.
// close() is still needed afterwards.
void PipeConnection::shutdown() {
  if (handle_ >= 0) ::shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

// send may take fewer bytes than offered, so the loop goes on from `done`: if 6 of 10 bytes were
// taken, the next call offers the last 4. There is no time limit, so this blocks while the peer
// does not read and the socket buffer is full. After an error part of the bytes may already have
// been sent.
Result<void> PipeConnection::write_all(std::span<const std::byte> bytes) {
  if (handle_ < 0) return std::unexpected(Error{ErrorKind::closed, "pipe is not connected", 0});
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL: a vanished peer is an error value, not a SIGPIPE that ends the process.
    ssize_t sent = posix::retry_eintr([&] {
      return ::send(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done,
                    MSG_NOSIGNAL);
    });
    if (sent < 0) return std::unexpected(posix::os_error("cannot write to pipe", errno));
    done += static_cast<std::size_t>(sent);
  }
  return {};
}

// Fills all n bytes or fails. Without a deadline it waits in recv for as long as the peer stays
// silent.
Result<void> PipeConnection::read_exact(
    std::byte* out, std::size_t n, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::size_t done = 0;
  while (done < n) {
    if (deadline) {
      pollfd pfd{static_cast<int>(handle_), POLLIN, 0};
      // The time left is worked out anew each round, so neither signals nor small pieces of data
      // extend the wait. Past the deadline poll gets 0 and still reports data that is already
      // there.
      const int ready = ::poll(&pfd, 1, detail::poll_millis(*deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(posix::os_error("cannot wait for pipe data", errno));
      }
      // Bytes received before the time ran out are not put back, so a frame that timed out partway
      // cannot be resumed by another read.
      if (ready == 0) {
        return std::unexpected(
            Error{ErrorKind::timed_out, "no whole frame from the pipe within the timeout", 0});
      }
    }
    // poll also reports a hang-up or an error as ready; recv then turns it into 0 or an error.
    ssize_t got = posix::retry_eintr(
        [&] { return ::recv(static_cast<int>(handle_), out + done, n - done, 0); });
    if (got < 0) return std::unexpected(posix::os_error("cannot read from pipe", errno));
    // The loop asks for at least one byte, so 0 can only mean that the peer has closed its end.
    if (got == 0) {
      return std::unexpected(
          Error{ErrorKind::closed, done == 0 ? "pipe closed by peer" : "pipe closed mid-frame", 0});
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// ---- paths and client ----

Result<std::filesystem::path> pipe_path(std::string_view name, const PipeOptions& options) {
  // The name must stay a single entry inside the folder, so separators and the dot names are
  // refused; a null would cut the socket path short. The explicit length 3 is needed because the
  // set itself contains a null, where the literal would otherwise end.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(
        Error{ErrorKind::invalid_argument, "invalid pipe name " + posix::quoted(name), 0});
  }
  auto folder = pipe_folder(options);
  if (!folder) return std::unexpected(folder.error());
  return *folder / std::string(name);
}

bool pipe_location_private(const std::filesystem::path& path) {
  return check_private_folder(path.parent_path()).has_value();
}

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

// Resolves the path, connects, then checks the server's user. The connection is handed out only
// after that check, so no frame is exchanged with a server of another user.
Result<PipeConnection> connect_pipe(std::string_view name, const PipeOptions& options) {
  auto path = pipe_path(name, options);
  if (!path) return std::unexpected(path.error());
  auto addr = socket_address(*path);
  if (!addr) return std::unexpected(addr.error());
  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(posix::os_error("cannot create pipe socket", errno));
  if (posix::retry_eintr([&] {
        return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
      }) != 0) {
    // Saved before the message is built, since that work may change errno. ENOENT means there is
    // no socket file; ECONNREFUSED means the file is there but nobody listens on it.
    int err = errno;
    if (err == ENOENT || err == ECONNREFUSED) {
      return std::unexpected(Error{ErrorKind::not_found,
                                   "no server is listening on pipe " + posix::quoted(name), err});
    }
    return std::unexpected(posix::os_error("cannot connect to pipe " + posix::quoted(name), err));
  }
  auto uid = peer_uid_of(fd.get());
  if (!uid) return std::unexpected(uid.error());
  // Without an explicit choice the server must run as this process's own effective user.
  const std::uint32_t expected = options.expected_peer_uid.value_or(::geteuid());
  if (*uid != expected) {
    return std::unexpected(Error{ErrorKind::access_denied,
                                 "pipe server " + posix::quoted(name) + " runs as user " +
                                     std::to_string(*uid) + ", not " + std::to_string(expected),
                                 0});
  }
  // release() gives the descriptor up to the connection, whose close() now ends it.
  return PipeConnection(fd.release(), *uid);
}

// ---- server ----

PipeServer::PipeServer(PipeServer&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      path_(std::exchange(other.path_, {})),
      expected_peer_uid_(other.expected_peer_uid_) {}

PipeServer& PipeServer::operator=(PipeServer&& other) noexcept {
  if (this != &other) {
    // Must run before path_ is overwritten, because it unlinks the socket file of the server held
    // so far.
    close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::exchange(other.path_, {});
    expected_peer_uid_ = other.expected_peer_uid_;
  }
  return *this;
}

PipeServer::~PipeServer() { close(); }

void PipeServer::close() {
  // A closed or moved-from server has handle -1 and must not unlink: the path may by then belong
  // to another server.
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    ::unlink(path_.c_str());
  }
  handle_ = -1;
}

// Clears away a stale socket file, then binds, listens and only then fills in the server object.
// An early return therefore leaves no PipeServer whose destructor would unlink a path it does not
// own.
Result<PipeServer> PipeServer::listen(std::string_view name, const PipeOptions& options) {
  auto path = pipe_path(name, options);
  if (!path) return std::unexpected(path.error());
  auto addr = socket_address(*path);
  if (!addr) return std::unexpected(addr.error());

  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) {
    // Only sockets are candidates for replacement; a regular file or a link at this path is left
    // alone.
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(
          Error{ErrorKind::already_exists, path->string() + " exists and is not a pipe socket", 0});
    }
    // A live server answers; a stale socket left by a crash does not and is replaced.
    posix::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe &&
        ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      return std::unexpected(Error{ErrorKind::already_exists,
                                   "pipe " + posix::quoted(name) + " already has a server", 0});
    }
    ::unlink(path->c_str());
  }

  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(posix::os_error("cannot create pipe socket", errno));
  // bind creates the socket file and fails if the path exists, which is why a stale one had to go
  // first.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return std::unexpected(posix::os_error("cannot bind pipe " + posix::quoted(name), errno));
  }
  // From here clients can connect before accept() is called; 16 is the backlog of waiting
  // connections.
  if (::listen(fd.get(), 16) != 0) {
    // Kept because unlink may change errno before the message is built.
    int err = errno;
    ::unlink(path->c_str());
    return std::unexpected(posix::os_error("cannot listen on pipe " + posix::quoted(name), err));
  }
  PipeServer server;
  server.handle_ = fd.release();
  server.path_ = *path;
  server.expected_peer_uid_ = options.expected_peer_uid.value_or(::geteuid());
  return server;
}

Result<PipeConnection> PipeServer::accept(std::chrono::milliseconds timeout) {
  if (handle_ < 0) return std::unexpected(Error{ErrorKind::closed, "pipe server is closed", 0});
  // One deadline for the whole loop, so turned-away clients do not restart the timeout.
  const auto deadline = detail::deadline_after(timeout);
  for (;;) {
    pollfd pfd{static_cast<int>(handle_), POLLIN, 0};
    int ready = ::poll(&pfd, 1, detail::poll_millis(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posix::os_error("cannot wait for pipe clients", errno));
    }
    if (ready == 0) {
      return std::unexpected(Error{ErrorKind::timed_out, "no pipe client within the timeout", 0});
    }
    posix::UniqueFd client(posix::retry_eintr(
        [&] { return ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC); }));
    if (!client) {
      // The client may give up between poll and accept4; that is no error of the server, so it
      // waits again with the time left.
      if (errno == ECONNABORTED || errno == EAGAIN) continue;
      return std::unexpected(posix::os_error("cannot accept pipe client", errno));
    }
    auto uid = peer_uid_of(client.get());
    // A failed credential lookup counts as a wrong user. With expected user 1000, a client of user
    // 1001 is not returned and the loop polls again.
    if (uid && *uid == expected_peer_uid_) return PipeConnection(client.release(), *uid);
    // Someone else's process: drop it and keep waiting for the right client.
  }
}

}  // namespace platform
