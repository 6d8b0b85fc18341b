/*
 * Exercises local pipes over real Unix sockets: a server listens under a name in a folder, a
 * client connects with the same name and folder, and frames of a four-byte length plus a body
 * travel between them. The fixture gives each of its tests a private folder, so sockets of
 * parallel runs do not meet. Several tests connect before they accept on the same thread, which
 * works because the kernel queues the connection on the listening socket. Besides framing, the
 * tests pin down which error kind a refusal carries, how names and folders are checked, and how
 * each side checks the user id of the other.
 */
#include "platform/local_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "test_kit/forked.hpp"
#include "test_kit/shared_memory_publisher.hpp"

namespace {

using namespace std::chrono_literals;
using platform::ErrorKind;
using platform::PipeOptions;

constexpr const char* kPipe = "dunmar-ledgerd";

// The length comes from the vector, so zero bytes inside a frame survive and an empty frame gives
// an empty string.
std::string text_of(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Builds the length prefix by hand, lowest byte first, so tests can announce a length without
// sending a matching body. For example, 258 is 0x0102 and gives 02 01 00 00.
std::array<std::byte, 4> header(std::uint32_t n) {
  return {std::byte(n & 0xFF), std::byte((n >> 8) & 0xFF), std::byte((n >> 16) & 0xFF),
          std::byte(n >> 24)};
}

class LocalPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / test_kit::unique_name("pf-pipe");
    // The mode of a new folder depends on the umask, so it is set to 0700 explicitly afterwards. A
    // folder that others may enter is refused by pipe_path, and the other tests would then fail
    // for the wrong reason.
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    options.folder = folder;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
  PipeOptions options;
};

TEST_F(LocalPipe, FramesRoundTripInBothDirections) {
  auto server = platform::PipeServer::listen(kPipe, options);
  ASSERT_TRUE(server) << server.error().text;
  EXPECT_EQ(server->path(), folder / kPipe);
  // Destruction runs in reverse order and this relies on it: the client goes first, which ends the
  // stream and so the echo loop, then the thread is joined, and only then does the server it
  // refers to go away.
  std::jthread echo([&] {
    auto conn = server->accept(5000ms);
    if (!conn) return;
    while (auto frame = conn->read_frame()) (void)conn->write_frame(*frame);
  });
  auto client = platform::connect_pipe(kPipe, options);
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ(client->peer_uid(), ::geteuid());
  // The empty body is a frame of length zero, which must come back as a frame and not as an end of
  // stream. The body of 100,000 bytes (0x0186A0) needs a third length byte.
  for (std::string body : {std::string(R"({"type":"Subscribe","payload":{"client_id":"x-1"}})"),
                           std::string(), std::string(100'000, 'z')}) {
    ASSERT_TRUE(client->write_frame(body));
    auto back = client->read_frame();
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(text_of(*back), body);
  }
}

TEST(PipeFrames, LengthIsLittleEndianOnTheWire) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The connection is built directly on one end of a socket pair, so the other end can read and
  // write raw bytes. The test closes only fds[1] itself; fds[0] is handed over.
  platform::PipeConnection ours(fds[0], ::geteuid());
  // 258 makes the two low bytes differ and both non-zero, so a swapped byte order cannot pass:
  // big-endian would put 00 00 01 02 on the wire.
  ASSERT_TRUE(ours.write_frame(std::string(258, 'a')));
  unsigned char raw[6] = {};
  // MSG_WAITALL blocks until six bytes are there, four of length and two of body. The other 256
  // body bytes stay unread, which does not disturb the opposite direction used below.
  ASSERT_EQ(::recv(fds[1], raw, sizeof(raw), MSG_WAITALL), 6);
  EXPECT_EQ(raw[0], 0x02);
  EXPECT_EQ(raw[1], 0x01);
  EXPECT_EQ(raw[2], 0x00);
  EXPECT_EQ(raw[3], 0x00);
  EXPECT_EQ(raw[4], 'a');
  const unsigned char in[] = {0x03, 0x00, 0x00, 0x00, 'x', 'y', 'z'};
  ASSERT_EQ(::send(fds[1], in, sizeof(in), 0), 7);
  auto frame = ours.read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(text_of(*frame), "xyz");
  ::close(fds[1]);
}

// The limit is checked on the announced length, before any body is read or allocated.
TEST_F(LocalPipe, FrameLengthLimit) {
  auto server = platform::PipeServer::listen(kPipe, options);
  ASSERT_TRUE(server);
  struct Case {
    std::uint32_t announced;
    bool accepted;
  };
  // The pairs sit on both sides of the limit: 10485760 passes and 10485761 does not. The largest
  // 32-bit value would show a size calculation that wraps, and zero is a valid frame.
  for (Case c : {Case{platform::kMaxFrameSize, true}, Case{platform::kMaxFrameSize + 1, false},
                 Case{0xFFFFFFFFu, false}, Case{0, true}}) {
    auto client = platform::connect_pipe(kPipe, options);
    ASSERT_TRUE(client);
    auto conn = server->accept(5000ms);
    ASSERT_TRUE(conn);
    // The body is sent from a second thread because 10 MiB does not fit in the socket buffers; a
    // write on this thread would block before read_frame could drain it. For refused lengths only
    // the header is sent and the client stays open, so a reader that waited for the body would
    // hang.
    std::jthread writer([&] {
      (void)client->write_all(header(c.announced));
      if (c.accepted) {
        std::vector<std::byte> body(c.announced, std::byte{'x'});
        (void)client->write_all(body);
      }
    });
    auto frame = conn->read_frame();
    if (c.accepted) {
      ASSERT_TRUE(frame) << c.announced << ": " << frame.error().text;
      EXPECT_EQ(frame->size(), c.announced);
    } else {
      ASSERT_FALSE(frame) << c.announced;
      EXPECT_EQ(frame.error().kind, ErrorKind::too_large);
      EXPECT_EQ(frame.error().text, "frame of " + std::to_string(c.announced) +
                                        " bytes exceeds the limit of 10485760 bytes");
    }
  }
}

TEST_F(LocalPipe, EndOfStreamMidFrameIsClosed) {
  auto server = platform::PipeServer::listen(kPipe, options);
  ASSERT_TRUE(server);
  auto client = platform::connect_pipe(kPipe, options);
  auto conn = server->accept(5000ms);
  ASSERT_TRUE(conn);
  // Ten bytes are announced but only three follow, so the stream ends with seven still owed.
  ASSERT_TRUE(client->write_all(header(10)));
  // The explicit count of 3 leaves out the terminating zero of the literal.
  ASSERT_TRUE(client->write_all(std::as_bytes(std::span("abc", 3))));
  client->close();
  auto frame = conn->read_frame();
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind, ErrorKind::closed);
  EXPECT_EQ(frame.error().text, "pipe closed mid-frame");
  // Writing to a peer that went away is an error value, not a SIGPIPE.
  auto write = conn->write_frame(std::string(1 << 20, 'x'));
  // Repeats the write until one fails, at most ten more times, in case the first is still
  // accepted. Each frame of 1 MiB is under the size limit, so a failure here is about the lost
  // peer.
  for (int i = 0; write && i < 10; ++i) write = conn->write_frame(std::string(1 << 20, 'x'));
  EXPECT_FALSE(write);
}

TEST_F(LocalPipe, NoServerIsNotFound) {
  auto client = platform::connect_pipe(kPipe, options);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ErrorKind::not_found);
}

TEST_F(LocalPipe, ShutdownUnblocksAReader) {
  auto server = platform::PipeServer::listen(kPipe, options);
  auto client = platform::connect_pipe(kPipe, options);
  ASSERT_TRUE(client);
  auto conn = server->accept(5000ms);
  // The pause makes it likely that the read is already blocked when shutdown comes from the other
  // thread. The server side stays open in conn, so the read cannot end because the peer closed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    client->shutdown();
  });
  auto frame = client->read_frame();
  EXPECT_FALSE(frame);
}

TEST_F(LocalPipe, LiveServerIsKeptStaleSocketIsReplaced) {
  auto first = platform::PipeServer::listen(kPipe, options);
  ASSERT_TRUE(first);
  auto second = platform::PipeServer::listen(kPipe, options);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::already_exists);

  // A crashed server leaves its socket file behind.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto stale = (folder / "stale").string();
  std::strcpy(addr.sun_path, stale.c_str());
  // Binding creates the socket file and closing the descriptor does not remove it, so a file
  // remains with nobody listening. That is what listen must tell apart from the live server above.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  auto replaced = platform::PipeServer::listen("stale", options);
  EXPECT_TRUE(replaced) << replaced.error().text;
}

TEST_F(LocalPipe, RefusesABadNameOrAFolderOthersCanEnter) {
  // Empty, the parent folder, and both kinds of slash: a pipe name has to be a single component
  // inside the folder.
  for (const char* name : {"", "..", "a/b", "a\\b"}) {
    auto path = platform::pipe_path(name, options);
    ASSERT_FALSE(path) << name;
    EXPECT_EQ(path.error().kind, ErrorKind::invalid_argument);
  }
  ::chmod(folder.c_str(), 0755);
  // The name is valid here, so the refusal can only come from the folder's mode, which now lets
  // group and others in.
  auto path = platform::pipe_path(kPipe, options);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind, ErrorKind::access_denied);
}

TEST_F(LocalPipe, DefaultFolderIsPrivate) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  const std::optional<std::string> saved =
      runtime ? std::optional<std::string>(runtime) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  auto in_runtime = platform::pipe_path(kPipe);
  ::unsetenv("XDG_RUNTIME_DIR");
  auto in_tmp = platform::pipe_path(kPipe);
  // Restored before the first assertion that could return early, so later tests in this process
  // see the original environment. If it was unset before, it already is again.
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  ASSERT_TRUE(in_runtime) << in_runtime.error().text;
  EXPECT_EQ(*in_runtime, folder / kPipe);
  ASSERT_TRUE(in_tmp) << in_tmp.error().text;
  const auto tmp_folder = "/tmp/dunmar-" + std::to_string(::geteuid());
  EXPECT_EQ(*in_tmp, std::filesystem::path(tmp_folder) / kPipe);
  struct stat st {};
  ASSERT_EQ(::stat(tmp_folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// The client only talks to a server of the expected user.
TEST_F(LocalPipe, ServerOfAnotherUserIsRefused) {
  auto server = platform::PipeServer::listen(kPipe, options);
  ASSERT_TRUE(server);
  PipeOptions other = options;
  // The server runs as our own user, so expecting the next uid produces a mismatch without needing
  // root.
  other.expected_peer_uid = ::geteuid() + 1;
  auto client = platform::connect_pipe(kPipe, other);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ErrorKind::access_denied);
  // A folder with loose permissions is also access_denied; the text shows that the user check was
  // the one that refused.
  EXPECT_NE(client.error().text.find("runs as user"), std::string::npos);
}

// With root rights the server really runs as another user: it binds in our private folder, then
// drops to "nobody" before listening, so the kernel records nobody as the listener.
TEST_F(LocalPipe, ServerRunningAsAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const auto path = folder / kPipe;
  test_kit::Forked foreign([&](const test_kit::Forked::Channel& ch) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 1;
    // The group is dropped first, because after setuid the process no longer has the right to
    // change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    if (::listen(fd, 4) != 0) return 3;
    // Signalled only after listen, so the connect in the parent cannot come too early and fail as
    // not_found.
    ch.notify();
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });
  ASSERT_TRUE(foreign.wait_ready());
  auto client = platform::connect_pipe(kPipe, options);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ErrorKind::access_denied);
  EXPECT_EQ(client.error().text, "pipe server \"dunmar-ledgerd\" runs as user 65534, not " +
                                     std::to_string(::geteuid()));
}

TEST_F(LocalPipe, ServerDropsClientsOfAnotherUser) {
  PipeOptions strict = options;
  strict.expected_peer_uid = ::geteuid() + 1;
  auto server = platform::PipeServer::listen(kPipe, strict);
  ASSERT_TRUE(server);
  PipeOptions client_side = options;
  client_side.expected_peer_uid = ::geteuid();
  // The client sees our own uid on the server side, so it connects; the server must drop it.
  auto client = platform::connect_pipe(kPipe, client_side);
  ASSERT_TRUE(client);
  // The queued client fails the user check, and accept goes on waiting for another until its time
  // is up. The caller therefore sees timed_out and not access_denied.
  auto conn = server->accept(50ms);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, ErrorKind::timed_out);
  auto frame = client->read_frame();
  EXPECT_FALSE(frame);  // dropped
}

}  // namespace
