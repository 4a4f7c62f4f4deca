#pragma once
// Requests to the CTWing AEP open API gateway: the gateway clock offset and the
// request signature (HMAC-SHA1 over a fixed text, Base64). The exchange itself
// runs on the process's HTTP client (common/http_transport.hpp).
//
// Every request uses an HTTP client of its own; the only state that outlives a
// request is the clock offset held by AepClient. The process makes one AepClient
// and shares it, so the offset is measured once per process.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/http_transport.hpp"
#include "common/wall_millis.hpp"

namespace tarvex::ctwing {

// Text maps of the AEP calls: extra headers and query parameters. Ordered by
// byte order of the keys, which is also the order they are signed in.
using AepParams = std::map<std::string, std::string>;

// How requests reach the gateway.
struct AepOptions {
  std::string baseUrl;       // ctwing.apiBaseUrl: "https://host[:port]", no trailing "/"
  std::string caFile;        // tls.caFile: PEM certificates trusted besides the system roots; may be empty
  std::string systemCaFile;  // the system roots; empty means the HTTP library's built-in bundle
  std::chrono::milliseconds probeTimeout{10000};
  std::chrono::milliseconds requestTimeout{30000};
};

// An HTTP answer as it came, whatever its status (status, headers, body, and
// body_error when the head arrived but the body could not be read in full).
using HttpResponse = http::Response;

// Settings of one plain request.
struct HttpRequestOptions {
  std::string caFile;
  std::string systemCaFile;
  std::chrono::milliseconds timeout{30000};
  // Once cancelled, the request ends with an error.
  std::optional<Cancel> cancel;
};

// Plain request: one exchange with a client of its own. Each entry of headers is
// sent under exactly its name; "Content-Type" is always set to contentType, also
// when that is empty. Only HTTPS is spoken (TLS 1.2 at least, HTTP/1.1 so that
// header names keep their case), the peer is always verified, redirects are not
// followed, an answer body is kept up to 8 MiB. The error is set when no answer
// was obtained (or the request could not be built; then nothing is sent).
Result<HttpResponse> SendHttpRequest(const HttpRequestOptions& options, const std::string& url,
                                     const AepParams* headers, const std::string& contentType,
                                     const std::string& method, const std::string& body);

// The text that is signed: "application:" app "\n", "timestamp:" ts "\n", each
// parameter as key ":" value "\n" in byte order of the keys, then the body and "\n"
// when the body is not empty.
std::string SignedText(std::string_view application, int64_t timestamp, const AepParams& param,
                       std::string_view body);
// The 20-byte HMAC-SHA1 of data under key.
std::string HmacSha1(std::string_view key, std::string_view data);
// Base64 of the HMAC-SHA1 of SignedText under key (the application secret).
std::string signature(std::string_view key, std::string_view application, int64_t timestamp,
                      const AepParams& param, std::string_view body);

// A signed AEP request as it goes on the wire, built but not yet sent.
struct AepRequest {
  std::string method;
  std::string url;
  AepParams headers;        // sent under exactly these names; Content-Type is separate
  std::string contentType;  // always sent, also when empty
  std::string body;
};

// Milliseconds since the Unix epoch, whole milliseconds.
using MillisClock = std::function<int64_t()>;

// The offset from the probe's times and the gateway's "x-ag-timestamp" text:
// gateway - (start + end) / 2, the halving truncating toward zero. 0 when the text
// is not a decimal 64-bit integer or the result does not fit.
int64_t OffsetFromProbe(int64_t start, int64_t end, std::string_view gatewayTime);

// The AEP API client. Thread-safe: signed requests may run concurrently; the clock
// offset is one atomic value, and each request has its own maps and HTTP client.
class AepClient {
 public:
  explicit AepClient(AepOptions options, MillisClock clock = WallMillis);
  virtual ~AepClient() = default;
  AepClient(const AepClient&) = delete;
  AepClient& operator=(const AepClient&) = delete;

  // Probes the gateway clock at url (GET, no headers, empty body and Content-Type).
  // The offset in milliseconds, or 0 when the probe got no usable answer. stop
  // (may be null) ends the probe at once when cancelled.
  int64_t getTimeOffset(const std::string& url, const Cancel* stop = nullptr) const;
  // Probes baseUrl + "/echo" and stores the result.
  void ProbeOffset(const Cancel* stop = nullptr);
  // The gateway clock minus the local clock; 0 while not measured.
  int64_t offset() const { return offset_.load(); }

  // The signed request to baseUrl + path (+ "?" + query text when param is
  // given), stamped with the gateway's time (probed first while not measured;
  // stop, may be null, ends that probe).
  AepRequest BuildAepHttpRequest(const std::string& path, const AepParams& headers, const AepParams* param,
                                 const std::string& body, const std::string& version,
                                 const std::string& application, const std::string& key,
                                 const std::string& method, const Cancel* stop = nullptr);
  // Sends a built request. Any HTTP answer, 4xx and 5xx included, is a response, not an error.
  // stop (may be null) ends the request at once when cancelled, with an error of code kCancelled.
  Result<HttpResponse> Send(const AepRequest& request, const Cancel* stop = nullptr) const;

  // BuildAepHttpRequest, then Send.
  Result<HttpResponse> SendAepHttpRequest(const std::string& path, const AepParams& headers,
                                          const AepParams* param, const std::string& body,
                                          const std::string& version, const std::string& application,
                                          const std::string& key, const std::string& method);

  // The create-command request: POST "/aep_device_command/command" with the
  // product's MasterKey as an extra header.
  AepRequest BuildCreateCommand(const std::string& appKey, const std::string& appSecret,
                                const std::string& MasterKey, const std::string& body, const Cancel* stop = nullptr);
  // Creates a device command (BuildCreateCommand, then Send; stop ends both the
  // clock probe and the request). Virtual so that tests of the command path can
  // stand in for the gateway.
  virtual Result<HttpResponse> CreateCommand(const std::string& appKey, const std::string& appSecret,
                                             const std::string& MasterKey, const std::string& body,
                                             const Cancel* stop = nullptr);

  const AepOptions& options() const { return options_; }

 private:
  AepOptions options_;
  MillisClock clock_;
  std::atomic<int64_t> offset_{0};
};

// The start-up clock probe, run in the background so that an unreachable gateway
// does not hold up the start. Destroying it stops a probe still running and joins.
class AepClockProbe {
 public:
  explicit AepClockProbe(std::shared_ptr<AepClient> client);
  AepClockProbe(const AepClockProbe&) = delete;
  AepClockProbe& operator=(const AepClockProbe&) = delete;
  ~AepClockProbe() { Stop(); }

  // Blocks until the probe has finished.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Ends a probe still running (at once, not after its time limit) and joins. For
  // shutdown paths that leave the process without unwinding the owner's scope.
  void Stop() {
    stop_.cancel();
    Join();
  }

 private:
  Cancel stop_ = Cancel::Root();
  std::thread thread_;
};

}  // namespace tarvex::ctwing
