/*
 * Serves metrics text, a liveness answer and a readiness report over HTTP on a shared io_context.
 * Start resolves and binds synchronously, then posts the first Accept to the strand; each accepted
 * socket becomes a MetricsSession that alternates between reading and writing while keep-alive
 * lasts. Handlers use a plain Impl pointer or reference, so pending accepts, retries and sessions
 * are counted in live. Stop closes everything on the strand and blocks until that count is zero,
 * so calling it from a handler on the strand would make it wait for itself.
 */
#include "host/observe/metrics_server.hpp"

#include <mutex>
#include <unordered_set>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "common/live_tasks.hpp"
#include "host/observe/loggers.hpp"

namespace tarvex::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 1024;  // the endpoints take no body
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response Reply(const Request& req, http::status status, const std::string& type, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  // The length is set before the body is moved away, so a HEAD answer states the size a GET would
  // return while carrying no body.
  res.content_length(body.size());
  if (req.method() != http::verb::head) res.body() = std::move(body);
  return res;
}

// Uses ordered_json to keep the members in insertion order. A failed check gives, for example,
// {"ready":false,"notReady":{"mqtt":"MQTT not connected"}}; empty sections are left out.
std::string ReadinessBody(const metrics::Readiness::Report& r) {
  nlohmann::ordered_json doc;
  doc["ready"] = r.ready;
  if (!r.ready) {
    nlohmann::ordered_json not_ready = nlohmann::ordered_json::object();
    for (const auto& [name, reason] : r.notReady) not_ready[name] = reason;
    doc["notReady"] = std::move(not_ready);
  }
  if (!r.degraded.empty()) {
    nlohmann::ordered_json degraded = nlohmann::ordered_json::object();
    for (const auto& [name, notice] : r.degraded) degraded[name] = notice;
    doc["degraded"] = std::move(degraded);
  }
  // The replace handler substitutes invalid UTF-8 in a reason or notice; the default strict
  // handler would throw and turn the report into a 500.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Response Handle(const Request& req, const metrics::Registry& registry, const metrics::Readiness& readiness) {
  std::string_view target(req.target().data(), req.target().size());
  // The query is cut off before matching, so "/readyz?verbose" is treated as "/readyz".
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  const bool known = target == "/metrics" || target == "/healthz" || target == "/readyz";
  // The path is checked before the method: a POST to an unknown path gets 404, and 405 is left for
  // the known ones.
  if (!known) return Reply(req, http::status::not_found, "text/plain; charset=utf-8", "not found\n");
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = Reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "method not allowed\n");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  if (target == "/metrics") {
    return Reply(req, http::status::ok, "text/plain; version=0.0.4; charset=utf-8", registry.WriteText());
  }
  if (target == "/healthz") return Reply(req, http::status::ok, "text/plain; charset=utf-8", "ok\n");
  auto report = readiness.Evaluate();
  // Degraded notices appear in the body but do not affect the status; only report.ready chooses
  // between 200 and 503.
  return Reply(req, report.ready ? http::status::ok : http::status::service_unavailable, "application/json",
               ReadinessBody(report));
}

}  // namespace

Result<ListenAddress> ParseListenAddress(const std::string& text) {
  ListenAddress a;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    // For "[::1]:80" the bracket closes at index 4, which gives host "::1" and port "80". The host
    // is stored without its brackets, as the resolver expects.
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Error::Of("expected host:port or [v6]:port, got \"" + text + "\"");
    }
    a.host = text.substr(1, close - 1);
    a.port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // The first and last colon must be the same one. This refuses an unbracketed IPv6 address such
    // as "::1:80", where host and port cannot be told apart.
    if (colon == std::string::npos || text.find(':') != colon) {
      return Error::Of("expected host:port or [v6]:port, got \"" + text + "\"");
    }
    a.host = text.substr(0, colon);
    a.port = text.substr(colon + 1);
  }
  if (a.host.empty()) return Error::Of("missing host in \"" + text + "\"");
  // The length and digit checks run before std::stoi, so it can neither throw nor overflow:
  // "65536" reaches it and is refused by value, "123456" is refused by length. Port 0 passes and
  // lets the system choose.
  if (a.port.empty() || a.port.size() > 5 || a.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(a.port) > 65535) {
    return Error::Of("bad port in \"" + text + "\"");
  }
  return a;
}

class MetricsSession;

// The state shared by the accept loop and the sessions. strand must stay declared before acceptor
// and retry, because members are initialised in declaration order and both are built from it.
struct MetricsServer::Impl {
  Impl(asio::io_context& io, const metrics::Registry& r, const metrics::Readiness& ready, MetricsServerOptions o)
      : registry(r), readiness(ready), opts(o), io(io), strand(asio::make_strand(io)), acceptor(strand), retry(strand) {}

  void Accept();
  void Enter() { live.Enter(); }
  void Leave() { live.Leave(); }

  const metrics::Registry& registry;
  const metrics::Readiness& readiness;
  MetricsServerOptions opts;
  asio::io_context& io;
  // Everything of the server runs on this strand of the shared context.
  asio::strand<asio::io_context::executor_type> strand;
  // Plain pointers that keep nothing alive: a session inserts itself when constructed and erases
  // itself when destroyed.
  std::unordered_set<MetricsSession*> sessions;  // strand only
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // after a failed accept (out of descriptors)
  tcp::endpoint bound;
  // What is started on the context and not yet ended: the pending accept, the
  // retry after a failed one, each session. Stop waits until none is left,
  // since each of them refers to this.
  LiveTasks live;
  std::mutex stop_mu;
  bool stopped = false;
};

// One client connection; kept alive by its pending operation.
class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
 public:
  // The socket comes from an acceptor bound to the strand and inherits that executor, so the
  // session's handlers run there and may touch sessions without a lock.
  MetricsSession(MetricsServer::Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
    server_.sessions.insert(this);
    server_.Enter();
  }
  ~MetricsSession() {
    server_.sessions.erase(this);
    server_.Leave();
  }

  void Read() {
    // A Beast parser handles a single message, so each request gets a new one. buffer_ is kept,
    // since it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // The limit covers the whole read, including the idle time before a kept-alive client sends
    // its next request.
    stream_.expires_after(server_.opts.read_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->OnRead(ec); });
  }

  // Errors are ignored because the peer may already be gone. A pending read or write completes
  // with an error, and the session is destroyed once the last handler holding it is released.
  void Close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void OnRead(error_code ec) {
    // Timeouts, oversized requests and garbage all end the connection quietly.
    if (ec) return Close();
    Request req = parser_->release();
    // An exception from a metric or readiness callback becomes a 500 answer instead of escaping
    // into the thread that runs the context.
    try {
      response_ = Handle(req, server_.registry, server_.readiness);
    } catch (const std::exception& e) {
      response_ = Reply(req, http::status::internal_server_error, "text/plain; charset=utf-8",
                        std::string("internal error: ") + e.what() + "\n");
    }
    stream_.expires_after(server_.opts.write_timeout);
    // The response is a member because async_write refers to it until the handler runs.
    http::async_write(stream_, response_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec || !self->response_.keep_alive()) return self->Close();
      self->Read();
    });
  }

  MetricsServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
};

void MetricsServer::Impl::Accept() {
  // Counted before the operation starts. The next accept or the retry also enters before the
  // current handler leaves, so the count cannot touch zero while the loop goes on.
  Enter();
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    struct Done {
      Impl* impl;
      ~Done() { impl->Leave(); }
    } done{this};  // after the session or the retry below has counted itself in
    // Stop may have closed the acceptor after this accept completed but before its handler ran;
    // returning here ends the loop.
    if (!acceptor.is_open()) return;
    if (ec) {
      // Most likely out of file descriptors: try again shortly instead of spinning.
      Enter();
      retry.expires_after(std::chrono::milliseconds(200));
      retry.async_wait([this](error_code wait_ec) {
        if (!wait_ec && acceptor.is_open()) Accept();
        Leave();
      });
      return;
    }
    // At the limit the new connection is closed without an answer and accepting continues, so
    // clients are not left waiting in the backlog.
    if (sessions.size() >= opts.max_connections) {
      error_code ignored;
      socket.close(ignored);
    } else {
      try {
        // No owner is stored: the handler started by Read holds the shared pointer. If Read
        // throws, the session is destroyed and counts itself out.
        std::make_shared<MetricsSession>(*this, std::move(socket))->Read();
      } catch (const std::exception& e) {
        // A handler that throws must not end the endpoint (or the process).
        StandardLogger()->error(std::string("指标服务错误, ") + e.what());
      }
    }
    Accept();
  });
}

MetricsServer::MetricsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsServer::~MetricsServer() { Stop(); }

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(asio::io_context& io, const std::string& listen,
                                                            const metrics::Registry& registry,
                                                            const metrics::Readiness& readiness,
                                                            MetricsServerOptions opts) {
  auto addr = ParseListenAddress(listen);
  if (!addr) return addr.error();
  auto impl = std::make_shared<Impl>(io, registry, readiness, opts);
  error_code ec;
  tcp::resolver resolver(io);
  auto found = resolver.resolve(addr->host, addr->port, tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return Error::Of("resolve " + listen + ": " + (ec ? ec.message() : "no address"));
  // Only the first resolved address is bound, even when a name has several.
  tcp::endpoint ep = found.begin()->endpoint();
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure. The option has
  // to be set before bind to allow a restart while old connections linger in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Read back after binding, so that Address and Port report the real port when 0 was asked for.
  if (!ec) impl->bound = impl->acceptor.local_endpoint(ec);
  if (ec) return Error::Of("listen on " + listen + ": " + ec.message());
  // The first accept starts on the strand like every later one (and before
  // what Stop posts there).
  asio::post(impl->strand, [raw = impl.get()] { raw->Accept(); });
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

void MetricsServer::Stop() {
  // Held until the wait below ends, so a second concurrent caller also returns only after the
  // server has stopped.
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Closing the listener and every connection ends what the server has
  // pending; their handlers refer to impl_, so it is waited for.
  impl_->Enter();
  asio::post(impl_->strand, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->retry.cancel();
    // Iterates over a copy, so the loop does not depend on the set staying unchanged while
    // sessions close.
    for (MetricsSession* s : std::unordered_set<MetricsSession*>(impl->sessions)) s->Close();
    impl->Leave();
  });
  while (!impl_->live.WaitIdle(std::chrono::milliseconds(100))) {
    if (impl_->io.stopped()) break;  // the context ended first: nothing of ours runs any more
  }
}

std::string MetricsServer::Address() const {
  const auto& ep = impl_->bound;
  std::string host = ep.address().to_string();
  // The brackets give "[::1]:80", the form ParseListenAddress accepts.
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

int MetricsServer::Port() const { return impl_->bound.port(); }

}  // namespace tarvex::host
