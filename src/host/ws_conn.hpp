#pragma once
// The websocket adapter to the driver manager, on Boost.Beast.
//
// Every network operation runs on the connection's strand of the process's
// executor (or of a thread of its own when none is handed in), so Close may be
// called from any thread while another thread is blocked in a read. Read*/
// Write* themselves are meant for one thread at a time (the link task), and
// none of them for a thread of that executor.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "common/error.hpp"

namespace boost::asio {
class io_context;
}

namespace tarvex::host {

// Message types as the driver manager numbers them.
inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;

inline constexpr const char* kConnClosedText = "连接已主动关闭！";

struct WsMessage {
  int type = -1;
  std::string data;
};

struct DialOptions {
  // Limit for resolving, connecting, the proxy tunnel and the opening handshake together.
  std::chrono::milliseconds handshake_timeout{45000};
  // A peer that has gone without closing the connection: while a read waits, a
  // ping goes out after half of this time without any frame from the peer, and
  // the read fails once the whole time has passed without one. A write that
  // cannot finish within this time fails too. Not applied while the link is busy
  // with a request between a read and the next.
  std::chrono::milliseconds idle_timeout{60000};
  // The standard logger; close errors go here. StandardLogger() when unset.
  std::shared_ptr<spdlog::logger> std_logger;
  // The executor the connection runs on (it must outlive the connection); a
  // context and thread of the connection's own when unset.
  boost::asio::io_context* io = nullptr;
  // Environment lookup for the proxy settings; the process environment when unset.
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

// The HTTP proxy to tunnel through for a ws:// URL to host, taken from
// HTTP_PROXY / http_proxy and NO_PROXY / no_proxy. Loopback hosts never use one.
// Returns the proxy URL, or nothing for a direct connection.
std::optional<std::string> ProxyFor(const std::string& host,
                                    const std::function<std::optional<std::string>(const std::string&)>& getenv,
                                    const std::string& port = "");

class Conn {
 public:
  struct Io;  // strand and current stream

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Operations that redial once: after Close they fail at once with
  // "连接已主动关闭！"; on failure the stored URL is dialed again and the
  // operation repeated once on the new connection; if the redial fails too,
  // the first error is returned. A failed Read has type -1 and no bytes.
  Result<WsMessage> Read();
  Error ReadJson(nlohmann::json& target);
  Error Write(int type, const std::string& data);
  Error WriteJson(const nlohmann::json& value);

  // The connection's own operations, without redial.
  Result<WsMessage> ReadMessage();
  Error WriteMessage(int type, const std::string& data);

  // Closes the network connection without a closing handshake; a blocked read
  // returns with an error. Later operations fail. Safe from any thread.
  void Close();

  const std::string& url() const { return url_; }
  bool closed() const { return is_close_.load(); }

 private:
  friend Result<std::shared_ptr<Conn>> DialWS(const std::string& url, const DialOptions& opts);
  Conn(std::string url, DialOptions opts);
  Error reConnect();

  std::string url_;
  DialOptions opts_;
  std::atomic<bool> is_close_{false};
  std::unique_ptr<Io> io_;
};

// Opens a websocket to url (ws://host:port/path?query): no extra headers, no
// subprotocol, HTTP proxy from the environment, handshake limit from opts.
Result<std::shared_ptr<Conn>> DialWS(const std::string& url, const DialOptions& opts = {});

}  // namespace tarvex::host
