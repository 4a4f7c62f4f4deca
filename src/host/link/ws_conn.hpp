#pragma once
// The websocket adapter to the driver manager, on Boost.Beast.
//
// A connection lives on a strand of the process's executor that its owner
// hands in: every operation starts there and every completion handler runs
// there. One read and one write may be outstanding at a time. Close may be
// called from any thread.
#include <utility>  // before Boost.Asio (std::exchange in its awaitable header)

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "common/error.hpp"

namespace tarvex::host {

// Message types as the driver manager numbers them.
inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;

inline constexpr const char* kConnClosedText = "连接已主动关闭！";

using WsStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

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
  // cannot finish within this time fails too. Not applied while no read waits
  // (the link is busy with a request between a read and the next).
  std::chrono::milliseconds idle_timeout{60000};
  // The standard logger; close errors go here. StandardLogger() when unset.
  std::shared_ptr<spdlog::logger> std_logger;
  // Environment lookup for the proxy settings; the process environment when unset.
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

// The HTTP proxy to tunnel through for a ws:// URL to host, taken from
// HTTP_PROXY / http_proxy and NO_PROXY / no_proxy. Loopback hosts never use one.
// Returns the proxy URL, or nothing for a direct connection.
std::optional<std::string> ProxyFor(const std::string& host,
                                    const std::function<std::optional<std::string>(const std::string&)>& getenv,
                                    const std::string& port = "");

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  struct Stream;

  using ReadDone = std::function<void(Result<WsMessage>)>;
  using JsonDone = std::function<void(Result<nlohmann::json>)>;
  using WriteDone = std::function<void(Error)>;

  Conn(std::string url, DialOptions opts, const WsStrand& strand, std::shared_ptr<Stream> stream);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The connection's operations. After Close each fails at once with
  // "连接已主动关闭！" without touching the network (a failed read has type -1
  // and no bytes). A failure is returned as it is: redialing is the owner's
  // policy (the link's), not the connection's.
  void Read(ReadDone done);
  // A message that is not JSON fails with the parser's error.
  void ReadJson(JsonDone done);
  void Write(int type, std::string data, WriteDone done);
  void WriteJson(const nlohmann::json& value, WriteDone done);

  // Closes the network connection without a closing handshake; a pending read
  // or write completes with an error. Safe from any thread; does not wait.
  void Close();

  const std::string& url() const { return url_; }
  bool closed() const { return is_close_.load(); }
  const WsStrand& strand() const { return strand_; }

 private:
  std::string url_;
  DialOptions opts_;
  WsStrand strand_;
  std::atomic<bool> is_close_{false};
  std::shared_ptr<Stream> stream_;  // touched only on the strand
};

// A dial in progress.
class Dialing {
 public:
  virtual ~Dialing() = default;
  // Ends the dial early: its handler gets an error. Safe from any thread.
  virtual void Cancel() = 0;
};

using DialDone = std::function<void(Result<std::shared_ptr<Conn>>)>;

// Opens a websocket to url (ws://host:port/path?query): no extra headers, no
// subprotocol, HTTP proxy from the environment, handshake limit from opts. The
// connection lives on strand; done runs there.
std::shared_ptr<Dialing> DialWS(const WsStrand& strand, const std::string& url, const DialOptions& opts,
                                DialDone done);

}  // namespace tarvex::host
