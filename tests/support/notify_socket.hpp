#pragma once
// The service manager's end of NOTIFY_SOCKET for tests.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace tarvex::testing {

// The service manager's end of NOTIFY_SOCKET: a unix datagram socket that
// keeps every notification it is sent.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ok_ = fd_ >= 0 && path.size() < sizeof addr.sun_path &&
          ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{0, 100 * 1000};
    if (ok_) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  // Reads until a message contains the assignment (e.g. "READY=1") or time runs out.
  bool WaitFor(const std::string& assignment, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(assignment) > 0) return true;
      Receive();
    }
    return Count(assignment) > 0;
  }
  void ReadFor(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) Receive();
  }
  // The messages so far, in order of arrival.
  const std::vector<std::string>& Messages() const { return messages_; }
  // How many messages so far carried the assignment.
  int Count(const std::string& assignment) const {
    int n = 0;
    for (const auto& m : messages_) {
      std::istringstream lines(m);
      for (std::string line; std::getline(lines, line);) n += line == assignment ? 1 : 0;
    }
    return n;
  }
  std::string All() const {
    std::string out;
    for (const auto& m : messages_) out += m + "\n--\n";
    return out;
  }

 private:
  void Receive() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) messages_.emplace_back(buf, static_cast<size_t>(n));
  }

  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<std::string> messages_;
};

}  // namespace tarvex::testing
