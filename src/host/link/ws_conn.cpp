#include "host/link/ws_conn.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "host/observe/loggers.hpp"

namespace tarvex::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using Strand = WsStrand;

struct Conn::Stream {
  explicit Stream(const Strand& strand) : ws(strand) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
};

namespace {

using Stream = Conn::Stream;

struct Endpoint {
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // host:port as written for Host / CONNECT
};

// Splits "host", "host:port", "[v6]" or "[v6]:port".
Result<Endpoint> SplitHostPort(const std::string& authority, const std::string& default_port) {
  Endpoint e;
  std::string rest = authority;
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return Error::Of("missing ']' in host");
    e.host = rest.substr(1, close - 1);
    std::string tail = rest.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return Error::Of("invalid host " + rest);
      e.port = tail.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    e.host = rest.substr(0, colon);
    e.port = rest.substr(colon + 1);
  } else {
    e.host = rest;
  }
  if (e.host.empty()) return Error::Of("missing host");
  if (e.port.empty()) e.port = default_port;
  e.authority = rest;
  return e;
}

struct WsTarget {
  Endpoint ep;
  std::string target;  // path and query
};

Result<WsTarget> ParseWsUrl(const std::string& url) {
  const std::string scheme = "ws://";
  if (url.size() < scheme.size() || AsciiLower(url.substr(0, scheme.size())) != scheme) {
    return Error::Of("malformed ws URL");
  }
  std::string rest = url.substr(scheme.size());
  auto cut = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, cut);
  std::string target = cut == std::string::npos ? "/" : rest.substr(cut);
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] != '/') target = "/" + target;
  auto ep = SplitHostPort(authority, "80");
  if (!ep) return Error::Of("malformed ws URL: " + ep.error().message());
  return WsTarget{std::move(*ep), std::move(target)};
}

struct ProxyTarget {
  Endpoint ep;
  std::string basic_auth;  // base64 of user:password, empty when none
};

Result<ProxyTarget> ParseProxy(const std::string& raw) {
  std::string rest = raw;
  if (auto sep = rest.find("://"); sep != std::string::npos) {
    std::string scheme = AsciiLower(rest.substr(0, sep));
    // Only plain HTTP proxies are tunnelled here.
    if (scheme != "http") return Error::Of("proxy scheme not supported: " + scheme);
    rest = rest.substr(sep + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  ProxyTarget p;
  if (auto at = rest.rfind('@'); at != std::string::npos) p.basic_auth = Base64Encode(rest.substr(0, at));
  auto ep = SplitHostPort(rest, "80");
  if (!ep) return Error::Of("invalid proxy address: " + ep.error().message());
  p.ep = std::move(*ep);
  p.ep.authority = p.ep.host.find(':') != std::string::npos ? "[" + p.ep.host + "]:" + p.ep.port
                                                              : p.ep.host + ":" + p.ep.port;
  return p;
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());  // NOLINT: read-only use at dial time
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string FirstSet(const std::function<std::optional<std::string>(const std::string&)>& env,
                     const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto v = env(name);
    if (v && !v->empty()) return *v;
  }
  return {};
}

bool IsLoopback(const std::string& host) {
  if (AsciiLower(host) == "localhost") return true;
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

bool NoProxyMatches(const std::string& no_proxy, const std::string& host, const std::string& port) {
  std::string h = AsciiLower(host);
  size_t pos = 0;
  while (pos <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', pos);
    std::string entry = no_proxy.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? no_proxy.size() + 1 : comma + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    entry = AsciiLower(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entry_port;
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                       entry.find(':') == colon) {
      entry_port = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (entry[0] == '.') {
      if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0) return true;
      continue;
    }
    if (h == entry) return true;
    if (h.size() > entry.size() + 1 && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
        h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

using StreamDone = std::function<void(Result<std::shared_ptr<Stream>>)>;

// One dial on the connection's strand: resolve, connect, optional proxy
// tunnel, opening handshake, all under one deadline.
class DialOp final : public Dialing, public std::enable_shared_from_this<DialOp> {
 public:
  DialOp(const Strand& strand, WsTarget target, std::optional<ProxyTarget> proxy, std::chrono::milliseconds limit,
         StreamDone done)
      : strand_(strand),
        resolver_(strand),
        timer_(strand),
        s_(std::make_shared<Stream>(strand)),
        target_(std::move(target)),
        proxy_(std::move(proxy)),
        limit_(limit),
        done_(std::move(done)) {}

  // On the strand.
  void Begin() {
    auto self = shared_from_this();
    timer_.expires_after(limit_);
    timer_.async_wait([self](error_code ec) {
      if (ec || self->finished_) return;
      self->timed_out_ = true;
      self->Abort();
    });
    const Endpoint& via = proxy_ ? proxy_->ep : target_.ep;
    resolver_.async_resolve(via.host, via.port,
                            [self](error_code ec, tcp::resolver::results_type r) { self->OnResolve(ec, r); });
  }

  void Cancel() override {
    asio::dispatch(strand_, [self = shared_from_this()] {
      if (self->finished_) return;
      self->cancelled_ = true;
      self->Abort();
    });
  }

 private:
  std::string DialPrefix() const {
    const Endpoint& via = proxy_ ? proxy_->ep : target_.ep;
    return "dial tcp " + via.host + ":" + via.port + ": ";
  }

  void OnResolve(error_code ec, const tcp::resolver::results_type& results) {
    if (ec) return Fail(DialPrefix() + ec.message());
    auto self = shared_from_this();
    beast::get_lowest_layer(s_->ws).async_connect(
        results, [self](error_code ec2, const tcp::endpoint&) { self->OnConnect(ec2); });
  }

  void OnConnect(error_code ec) {
    if (ec) return Fail(DialPrefix() + ec.message());
    if (proxy_) return SendConnect();
    Handshake();
  }

  void SendConnect() {
    req_ = {http::verb::connect, target_.ep.authority, 11};
    req_.set(http::field::host, target_.ep.authority);
    if (!proxy_->basic_auth.empty()) req_.set(http::field::proxy_authorization, "Basic " + proxy_->basic_auth);
    auto self = shared_from_this();
    http::async_write(beast::get_lowest_layer(s_->ws), req_, [self](error_code ec, size_t) {
      if (ec) return self->Fail("proxy: " + ec.message());
      self->res_.emplace();
      self->res_->skip(true);  // a CONNECT answer has no body
      http::async_read(beast::get_lowest_layer(self->s_->ws), self->pbuf_, *self->res_,
                       [self](error_code ec2, size_t) { self->OnConnectAnswer(ec2); });
    });
  }

  void OnConnectAnswer(error_code ec) {
    if (ec) return Fail("proxy: " + ec.message());
    if (res_->get().result() != http::status::ok) {
      return Fail("proxy: " + std::to_string(res_->get().result_int()) + " " + std::string(res_->get().reason()));
    }
    Handshake();
  }

  void Handshake() {
    auto self = shared_from_this();
    s_->ws.async_handshake(upgrade_, target_.ep.authority, target_.target,
                           [self](error_code ec) { self->OnHandshake(ec); });
  }

  void OnHandshake(error_code ec) {
    if (ec == websocket::error::upgrade_declined) {
      return Fail("websocket: bad handshake, status " + std::to_string(upgrade_.result_int()));
    }
    if (ec) return Fail("websocket: " + ec.message());
    Finish(s_);
  }

  // Whatever step is under way completes with an error.
  void Abort() {
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(s_->ws).socket().close(ignored);
  }

  void Fail(const std::string& text) {
    if (cancelled_) return Finish(Error::Of("websocket: dial cancelled"));
    if (timed_out_) return Finish(Error::Of("websocket: handshake timed out"));
    Finish(Error::Of(text));
  }

  void Finish(Result<std::shared_ptr<Stream>> r) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    auto done = std::move(done_);
    done(std::move(r));
  }

  Strand strand_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  std::shared_ptr<Stream> s_;
  WsTarget target_;
  std::optional<ProxyTarget> proxy_;
  std::chrono::milliseconds limit_;
  StreamDone done_;
  bool finished_ = false;
  bool timed_out_ = false;
  bool cancelled_ = false;
  http::request<http::empty_body> req_;
  std::optional<http::response_parser<http::empty_body>> res_;
  beast::flat_buffer pbuf_;
  websocket::response_type upgrade_;
};

}  // namespace

std::optional<std::string> ProxyFor(const std::string& host,
                                    const std::function<std::optional<std::string>(const std::string&)>& getenv,
                                    const std::string& port) {
  auto env = getenv ? getenv : ProcessEnv;
  // Under CGI the HTTP_PROXY variable can come from a request header.
  if (auto cgi = env("REQUEST_METHOD"); cgi && !cgi->empty()) return std::nullopt;
  std::string proxy = FirstSet(env, "HTTP_PROXY", "http_proxy");
  if (proxy.empty() || IsLoopback(host)) return std::nullopt;
  if (NoProxyMatches(FirstSet(env, "NO_PROXY", "no_proxy"), host, port)) return std::nullopt;
  return proxy;
}

namespace {

// Beast's idle time-out with keep-alive pings, or none. The read operation arms
// it when it starts; with none the timer stops at its next expiry.
websocket::stream_base::timeout IdleTimeout(std::optional<std::chrono::milliseconds> idle) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = idle ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(*idle)
                        : websocket::stream_base::none();
  t.keep_alive_pings = idle.has_value();
  return t;
}

// A dial that fails before it reaches the network.
class FailedDial final : public Dialing {
 public:
  void Cancel() override {}
};

}  // namespace

std::shared_ptr<Dialing> DialWS(const WsStrand& strand, const std::string& url, const DialOptions& opts,
                                DialDone done) {
  DialOptions own = opts;
  if (!own.std_logger) own.std_logger = StandardLogger();
  auto fail = [&](Error err) -> std::shared_ptr<Dialing> {
    asio::post(strand, [done = std::move(done), err = std::move(err)] { done(err); });
    return std::make_shared<FailedDial>();
  };
  auto target = ParseWsUrl(url);
  if (!target) return fail(target.error());
  std::optional<ProxyTarget> proxy;
  if (auto raw = ProxyFor(target->ep.host, own.getenv, target->ep.port)) {
    auto p = ParseProxy(*raw);
    if (!p) return fail(p.error());
    proxy = std::move(*p);
  }
  auto op = std::make_shared<DialOp>(
      strand, *target, proxy, own.handshake_timeout,
      [url, own, strand, done = std::move(done)](Result<std::shared_ptr<Stream>> s) {
        if (!s) return done(s.error());
        done(std::make_shared<Conn>(url, own, strand, std::move(*s)));
      });
  asio::post(strand, [op] { op->Begin(); });
  return op;
}

Conn::Conn(std::string url, DialOptions opts, const WsStrand& strand, std::shared_ptr<Stream> stream)
    : url_(std::move(url)), opts_(std::move(opts)), strand_(strand), stream_(std::move(stream)) {
  if (!opts_.std_logger) opts_.std_logger = StandardLogger();
}

// Pending operations hold the stream, not the connection.
Conn::~Conn() = default;

void Conn::Read(ReadDone done) {
  asio::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
    if (self->is_close_) return done(Error::Of(kConnClosedText));
    auto s = self->stream_;
    s->buf.clear();
    s->ws.set_option(IdleTimeout(self->opts_.idle_timeout));
    s->ws.async_read(s->buf, [s, done = std::move(done)](error_code ec, size_t) {
      // The peer owes nothing while the request read is being handled.
      s->ws.set_option(IdleTimeout(std::nullopt));
      if (ec) return done(Error::Of("websocket: " + ec.message()));
      done(WsMessage{s->ws.got_text() ? kTextMessage : kBinaryMessage, beast::buffers_to_string(s->buf.data())});
    });
  });
}

void Conn::ReadJson(JsonDone done) {
  Read([done = std::move(done)](Result<WsMessage> msg) {
    if (!msg) return done(msg.error());
    done(json::Parse(msg->data));
  });
}

void Conn::Write(int type, std::string data, WriteDone done) {
  asio::post(strand_, [self = shared_from_this(), type, data = std::move(data), done = std::move(done)]() mutable {
    if (self->is_close_) return done(Error::Of(kConnClosedText));
    if (type != kTextMessage && type != kBinaryMessage) return done(Error::Of("websocket: unknown message type"));
    auto s = self->stream_;
    auto text = std::make_shared<std::string>(std::move(data));
    // A peer that takes nothing more would leave the write waiting for good.
    auto timer = std::make_shared<asio::steady_timer>(self->strand_, self->opts_.idle_timeout);
    auto finished = std::make_shared<bool>(false);
    timer->async_wait([s, finished](error_code ec) {
      if (ec || *finished) return;
      error_code ignored;
      beast::get_lowest_layer(s->ws).socket().close(ignored);
    });
    s->ws.text(type == kTextMessage);
    s->ws.async_write(asio::buffer(*text), [s, text, timer, finished, done = std::move(done)](error_code ec, size_t) {
      *finished = true;
      timer->cancel();
      done(ec ? Error::Of("websocket: " + ec.message()) : Error());
    });
  });
}

void Conn::WriteJson(const nlohmann::json& value, WriteDone done) {
  Write(kTextMessage, json::Encode(value), std::move(done));
}

void Conn::Close() {
  is_close_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    auto& sock = beast::get_lowest_layer(self->stream_->ws).socket();
    if (!sock.is_open()) return;
    error_code ignored;  // the peer may be gone already
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    error_code ec;
    sock.close(ec);
    if (ec) self->opts_.std_logger->error("关闭websocket错误 {}", ec.message());
  });
}

}  // namespace tarvex::host
