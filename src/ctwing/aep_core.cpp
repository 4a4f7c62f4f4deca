#include "ctwing/aep_core.hpp"

#include <charconv>
#include <mutex>
#include <string>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tarvex::ctwing {

namespace {

constexpr std::string_view kEchoPath = "/echo";
constexpr std::string_view kGatewayTimeHeader = "x-ag-timestamp";
constexpr std::string_view kSignedContentType = "application/json; charset=UTF-8";
constexpr std::string_view kCommandPath = "/aep_device_command/command";
constexpr std::string_view kCommandVersion = "20190712225145";

// An answer body beyond this is not kept; the answer then reports a body error.
constexpr size_t kMaxBodyBytes = 8u << 20;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// RFC 9110 token characters, for methods and header names.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c >= '0' && c <= '9') continue;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// A header value may not end the header line early.
bool IsHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// No blanks or control characters: they would change what the URL says.
bool IsUrlText(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  AnswerHead head;
  bool bodyTooLarge = false;
  const std::function<bool()>* abort = nullptr;
  const std::string* caFile = nullptr;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  static_cast<Transfer*>(user)->head.AddLine(std::string_view(data, n));
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->head.response.body.size() + n > kMaxBodyBytes) {
    t->bodyTooLarge = true;
    return 0;  // aborts the transfer
  }
  t->head.response.body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (t->abort != nullptr && *t->abort && (*t->abort)()) ? 1 : 0;
}

// Adds the extra trusted certificates to the store that already holds the system roots.
CURLcode OnSslContext(CURL*, void* sslCtx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  if (store == nullptr || X509_STORE_load_file(store, t->caFile->c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsNoCase(k, name)) return v;
  }
  return std::nullopt;
}

Result<HttpResponse> SendHttpRequest(const HttpRequestOptions& options, const std::string& url,
                                     const AepParams* headers, const std::string& contentType,
                                     const std::string& method, const std::string& body) {
  const std::string what = method + " \"" + url + "\": ";
  if (!IsToken(method)) return Error::Of("invalid method " + method);
  if (!IsUrlText(url)) return Error::Of(what + "invalid URL");
  if (!EqualsNoCase(std::string_view(url).substr(0, 8), "https://")) {
    return Error::Of(what + "only https URLs are accepted");
  }

  // Headers in the order given, then Content-Type, which replaces a header of that name.
  std::vector<std::pair<std::string_view, std::string_view>> lines;
  if (headers != nullptr) {
    for (const auto& [k, v] : *headers) {
      if (EqualsNoCase(k, "Content-Type")) continue;
      lines.emplace_back(k, v);
    }
  }
  lines.emplace_back("Content-Type", contentType);
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [k, v] : lines) {
    if (!IsToken(k)) return Error::Of(what + "invalid header name " + std::string(k));
    if (!IsHeaderValue(v)) return Error::Of(what + "invalid value of header " + std::string(k));
    // "Name;" is the library's way to send a header with an empty value.
    std::string line = v.empty() ? std::string(k) + ";" : std::string(k) + ": " + std::string(v);
    if (!append(line)) return Error::Of(what + "out of memory");
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!append("Expect:")) return Error::Of(what + "out of memory");

  CurlGlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error::Of(what + "cannot create an HTTP client");
  CURL* c = curl.get();

  Transfer t;
  t.abort = &options.abort;
  t.caFile = &options.caFile;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // What keeps the request on verified TLS must take effect, or nothing is sent:
  // the library answers an option it cannot apply with an error, not silence.
  CURLcode setRc = CURLE_OK;
  auto must = [&setRc](CURLcode rc) {
    if (setRc == CURLE_OK) setRc = rc;
  };
  must(curl_easy_setopt(c, CURLOPT_URL, url.c_str()));
  must(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  must(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  must(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  // HTTP/1.1 keeps header names as written; HTTP/2 would send them in lower case.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  must(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count())));
  must(curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  must(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  // Checks the gateway's name against its certificate; the name also goes out as SNI.
  must(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!options.systemCaFile.empty()) must(curl_easy_setopt(c, CURLOPT_CAINFO, options.systemCaFile.c_str()));
#if LIBCURL_VERSION_NUM >= 0x075700
  // The store gets extra certificates per request; never share it between requests.
  must(curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L));
#endif
  if (!options.caFile.empty()) {
    must(curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext));
    must(curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t));
  }
  if (setRc != CURLE_OK) return Error::Of(what + "cannot set up the HTTPS request: " + curl_easy_strerror(setRc));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (options.abort) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }

  if (method == "GET" && body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.head.response.status = status;
    return std::move(t.head.response);
  }
  std::string cause = t.bodyTooLarge ? "answer body larger than " + std::to_string(kMaxBodyBytes) + " bytes"
                      : errbuf[0] != '\0' ? std::string(errbuf)
                                          : std::string(curl_easy_strerror(rc));
  if (t.head.headersDone) {
    // The answer arrived; only its body is incomplete.
    t.head.response.status = t.head.lastStatus;
    t.head.response.bodyError = Error::Of(cause);
    return std::move(t.head.response);
  }
  return Error::Of(what + cause);
}

void AnswerHead::AddLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer's headers are not kept.
    response.headers.clear();
    headersDone = false;
    lastStatus = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), lastStatus);
    }
    return;
  }
  std::string_view trimmed = TrimOws(line);
  if (trimmed.empty()) {
    if (lastStatus >= 200) headersDone = true;
    return;
  }
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return;
  response.headers.emplace_back(std::string(trimmed.substr(0, colon)),
                                std::string(TrimOws(trimmed.substr(colon + 1))));
}

std::string SignedText(std::string_view application, int64_t timestamp, const AepParams& param,
                       std::string_view body) {
  std::string text;
  text.reserve(64 + body.size());
  text.append("application:").append(application).append("\n");
  text.append("timestamp:").append(std::to_string(timestamp)).append("\n");
  for (const auto& [k, v] : param) {  // std::map orders keys by unsigned byte value
    text.append(k).append(":").append(v).append("\n");
  }
  if (!body.empty()) text.append(body).append("\n");
  return text;
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key is valid for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(EVP_sha1(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac, &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string signature(std::string_view key, std::string_view application, int64_t timestamp,
                      const AepParams& param, std::string_view body) {
  return Base64(HmacSha1(key, SignedText(application, timestamp, param, body)));
}

int64_t SystemMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t OffsetFromProbe(int64_t start, int64_t end, std::string_view gatewayTime) {
  // Decimal with an optional sign, nothing else.
  std::string_view digits = gatewayTime;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return 0;
  }
  if (digits.empty()) return 0;
  int64_t gateway = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), gateway);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  // Extreme gateway or local times must not overflow.
  int64_t sum = 0;
  int64_t off = 0;
  if (__builtin_add_overflow(start, end, &sum)) return 0;
  if (__builtin_sub_overflow(gateway, sum / 2, &off)) return 0;
  return off;
}

AepClient::AepClient(AepOptions options, MillisClock clock)
    : options_(std::move(options)), clock_(std::move(clock)) {}

int64_t AepClient::getTimeOffset(const std::string& url, std::stop_token stop) const {
  HttpRequestOptions req{options_.caFile, options_.systemCaFile, options_.probeTimeout, nullptr};
  if (stop.stop_possible()) req.abort = [stop] { return stop.stop_requested(); };
  const int64_t start = clock_();
  auto res = SendHttpRequest(req, url, nullptr, "", "GET", "");
  const int64_t end = clock_();
  if (!res.ok()) return 0;
  auto gateway = res.value().header(kGatewayTimeHeader);
  if (!gateway) return 0;
  return OffsetFromProbe(start, end, *gateway);
}

void AepClient::ProbeOffset(std::stop_token stop) {
  int64_t off = getTimeOffset(options_.baseUrl + std::string(kEchoPath), stop);
  // A failed probe (0) must not wipe a value that a concurrent probe has just measured.
  if (off != 0) offset_.store(off);
}

AepRequest AepClient::BuildAepHttpRequest(const std::string& path, const AepParams& headers, const AepParams* param,
                                          const std::string& body, const std::string& version,
                                          const std::string& application, const std::string& key,
                                          const std::string& method) {
  std::string query;
  AepParams signing;
  if (param != nullptr) {
    for (const auto& [k, v] : *param) {
      query.append(k).append("=").append(v).append("&");
      signing[k] = v;
    }
  }
  if (offset_.load() == 0) ProbeOffset();
  const int64_t timestamp = offset_.load() + clock_();
  for (const auto& [k, v] : headers) signing[k] = v;

  AepParams send{
      {"application", application},
      {"timestamp", std::to_string(timestamp)},
      {"version", version},
      {"signature", signature(key, application, timestamp, signing, body)},
  };
  for (const auto& [k, v] : headers) {
    // Header names are case-insensitive: an extra header replaces a built-in one of
    // the same name under its own spelling rather than being sent beside it.
    for (auto it = send.begin(); it != send.end();) {
      it = (it->first != k && EqualsNoCase(it->first, k)) ? send.erase(it) : std::next(it);
    }
    send[k] = v;
  }

  std::string url = options_.baseUrl + path;
  if (!query.empty()) url.append("?").append(query);
  return AepRequest{method, std::move(url), std::move(send), std::string(kSignedContentType), body};
}

Result<HttpResponse> AepClient::Send(const AepRequest& request) const {
  HttpRequestOptions req{options_.caFile, options_.systemCaFile, options_.requestTimeout, nullptr};
  return SendHttpRequest(req, request.url, &request.headers, request.contentType, request.method, request.body);
}

Result<HttpResponse> AepClient::SendAepHttpRequest(const std::string& path, const AepParams& headers,
                                                   const AepParams* param, const std::string& body,
                                                   const std::string& version, const std::string& application,
                                                   const std::string& key, const std::string& method) {
  return Send(BuildAepHttpRequest(path, headers, param, body, version, application, key, method));
}

AepRequest AepClient::BuildCreateCommand(const std::string& appKey, const std::string& appSecret,
                                         const std::string& MasterKey, const std::string& body) {
  AepParams headers{{"MasterKey", MasterKey}};
  return BuildAepHttpRequest(std::string(kCommandPath), headers, nullptr, body, std::string(kCommandVersion), appKey,
                             appSecret, "POST");
}

Result<HttpResponse> AepClient::CreateCommand(const std::string& appKey, const std::string& appSecret,
                                              const std::string& MasterKey, const std::string& body) {
  return Send(BuildCreateCommand(appKey, appSecret, MasterKey, body));
}

AepClockProbe::AepClockProbe(std::shared_ptr<AepClient> client)
    : thread_([client = std::move(client)](std::stop_token stop) { client->ProbeOffset(stop); }) {}

}  // namespace tarvex::ctwing
