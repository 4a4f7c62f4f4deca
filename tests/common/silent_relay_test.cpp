// The test relay itself: it forwards both ways, falls silent without closing
// anything, holds what arrives meanwhile and hands it on after Resume().
#include "support/silent_relay.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/test_env.hpp"

namespace tarvex::testing {
namespace {

using namespace std::chrono_literals;

// Leaves sin_port at zero, so the kernel picks a free port; getsockname then reads the choice back
// into *port for the relay to aim at. The caller owns the returned descriptor.
int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Connects over loopback, blocking until the handshake ends. On failure it closes its own socket
// and returns -1, so a caller has nothing to release.
int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What fd delivers within the wait ("" on nothing; "<eof>" on a close).
std::string ReadWithin(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // poll gives 0 when the wait runs out, which becomes "". A peer's close also makes the socket
  // readable, so it gets past this line and shows up as recv returning 0.
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // A failed recv, such as after a reset, reads as "<eof>" too.
  if (n <= 0) return "<eof>";
  return std::string(buf, static_cast<std::size_t>(n));
}

// Closes its sockets when the test's scope ends, also when a failed ASSERT returns early. -1 marks
// a slot that holds nothing.
struct Ends {
  int server_listen = -1, client = -1, server = -1;
  ~Ends() {
    for (int fd : {server_listen, client, server})
      if (fd >= 0) ::close(fd);
  }
};

TEST(SilentRelay, ForwardsThenHoldsBothWaysWithoutClosingThenResumes) {
  // Declared before the relay, so it is destroyed after it: the sockets outlive the relay.
  Ends e;
  int target_port = 0;
  e.server_listen = Listen(&target_port);
  SilentRelay relay("127.0.0.1", target_port);
  std::string err;
  ASSERT_TRUE(relay.Start(&err)) << err;
  e.client = Dial(relay.port());
  ASSERT_GE(e.client, 0);
  // The peer accepted here is the relay's onward connection, not the client's own socket.
  e.server = ::accept(e.server_listen, nullptr, nullptr);
  ASSERT_GE(e.server, 0);

  ASSERT_EQ(::send(e.client, "ping", 4, 0), 4);
  EXPECT_EQ(ReadWithin(e.server, 5s), "ping");
  ASSERT_EQ(::send(e.server, "pong", 4, 0), 4);
  EXPECT_EQ(ReadWithin(e.client, 5s), "pong");

  relay.Silence();
  // Succeeds even in silence, because send only needs room in the local kernel buffer.
  ASSERT_EQ(::send(e.client, "up", 2, 0), 2);
  ASSERT_EQ(::send(e.server, "down", 4, 0), 4);
  EXPECT_EQ(ReadWithin(e.server, 300ms), "");  // neither data nor a close
  EXPECT_EQ(ReadWithin(e.client, 300ms), "");
  EXPECT_EQ(relay.open(), 1);

  relay.Resume();
  EXPECT_EQ(ReadWithin(e.server, 5s), "up");
  EXPECT_EQ(ReadWithin(e.client, 5s), "down");

  // A close is passed on.
  ::close(e.server);
  // Keeps ~Ends from closing the same number twice, by when it could belong to another descriptor.
  e.server = -1;
  EXPECT_EQ(ReadWithin(e.client, 5s), "<eof>");
}

TEST(SilentRelay, SilenceOpenHoldsTheConnectionsOpenNowAndForwardsNewOnes) {
  Ends old_ends, new_ends;
  int target_port = 0;
  old_ends.server_listen = Listen(&target_port);
  SilentRelay relay("127.0.0.1", target_port);
  ASSERT_TRUE(relay.Start());
  old_ends.client = Dial(relay.port());
  old_ends.server = ::accept(old_ends.server_listen, nullptr, nullptr);
  ASSERT_GE(old_ends.server, 0);

  relay.SilenceOpen();
  ASSERT_EQ(::send(old_ends.client, "old", 3, 0), 3);
  new_ends.client = Dial(relay.port());
  // Both connections arrive at the one listener. The old one was already taken off its queue, so
  // this accept yields the new one.
  new_ends.server = ::accept(old_ends.server_listen, nullptr, nullptr);
  ASSERT_GE(new_ends.server, 0);
  ASSERT_EQ(::send(new_ends.client, "new", 3, 0), 3);
  EXPECT_EQ(ReadWithin(new_ends.server, 5s), "new");
  EXPECT_EQ(ReadWithin(old_ends.server, 300ms), "");
  relay.Resume();
  EXPECT_EQ(ReadWithin(old_ends.server, 5s), "old");
}

TEST(SilentRelay, SilentFromStartAcceptsButForwardsNothing) {
  Ends e;
  int target_port = 0;
  e.server_listen = Listen(&target_port);
  SilentRelay relay("127.0.0.1", target_port, {.silentFromStart = true});
  ASSERT_TRUE(relay.Start());
  e.client = Dial(relay.port());
  ASSERT_GE(e.client, 0);  // the connect itself succeeds
  // Returns only because the relay dials the target even while silent; just the bytes are held
  // back.
  e.server = ::accept(e.server_listen, nullptr, nullptr);
  ASSERT_GE(e.server, 0);
  ASSERT_EQ(::send(e.client, "hello", 5, 0), 5);
  EXPECT_EQ(ReadWithin(e.server, 300ms), "");
  // Held bytes are not counted: the five of "hello" are sent, yet the count stays 0.
  EXPECT_EQ(relay.bytesUp(), 0u);
  relay.Resume();
  EXPECT_EQ(ReadWithin(e.server, 5s), "hello");
}

}  // namespace
}  // namespace tarvex::testing
