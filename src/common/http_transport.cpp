#include "common/http_transport.hpp"
#include "common/encoding.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <charconv>
#include <memory>
#include <mutex>

namespace tarvex::http {

namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Transfer {
  AnswerHead head;
  std::size_t maxBody = 0;
  bool bodyTooLarge = false;
  bool sized = false;  // the body string was given the announced length
  const Request* request = nullptr;
  CURL* easy = nullptr;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  static_cast<Transfer*>(user)->head.AddLine(std::string_view(data, n));
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string& body = t->head.response.body;
  if (n > t->maxBody - body.size()) {
    t->bodyTooLarge = true;
    return 0;  // ends the transfer
  }
  if (!t->sized) {
    // A large body grown by doubling would be held twice while it moves.
    t->sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<std::size_t>(length) <= t->maxBody) {
      body.reserve(static_cast<std::size_t>(length));
    }
  }
  body.append(data, n);
  return n;
}

// Adds the extra trusted certificates to the store that already holds the roots.
CURLcode OnSslContext(CURL*, void* sslCtx, void* user) {
  const std::string& file = static_cast<Transfer*>(user)->request->ca_file;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  if (store == nullptr || X509_STORE_load_file(store, file.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

Error Cancelled() { return Error::Coded(ErrorCode::kCancelled, "request cancelled"); }

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs the transfer. Under a cancellation signal it runs on a multi handle of
// its own that the signal wakes, so a cancelled exchange ends at once rather
// than when libcurl next looks up from a silent connection (up to a second).
CURLcode RunTransfer(CURL* h, const std::optional<Cancel>& cancel) {
  if (!cancel) return curl_easy_perform(h);
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  {
    // Removed (waiting for a wake-up under way) before the multi handle goes.
    CancelRegistration wake(*cancel, [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (!cancel->cancelled()) {
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        CURLMsg* done = curl_multi_info_read(m, &left);
        rc = done != nullptr && done->msg == CURLMSG_DONE ? done->data.result : CURLE_FAILED_INIT;
        break;
      }
      // Waits for the socket, libcurl's own timers (the time limit among them) or the wake-up.
      if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(m, h);
  return rc;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return std::nullopt;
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

void GlobalInit() {
  // curl_global_init must not race another thread's first easy handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<Response> Perform(const Request& req) {
  std::unique_ptr<curl_slist, ListDeleter> list;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    // A line break would smuggle further header lines into the request.
    if (HasLineBreak(name) || HasLineBreak(value)) {
      return Error::Of("invalid value for header field \"" + name + "\"");
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return Error::Of("out of memory");
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!append("Expect:")) return Error::Of("out of memory");

  if (req.cancel && req.cancel->cancelled()) return Cancelled();

  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error::Of("cannot create an HTTP client");
  CURL* h = easy.get();

  Transfer t;
  t.maxBody = req.max_body;
  t.request = &req;
  t.easy = h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  // What keeps the exchange on the allowed schemes and on verified TLS must take
  // effect, or nothing is sent: libcurl answers an option it cannot apply with
  // an error, not silence.
  CURLcode setRc = CURLE_OK;
  auto must = [&setRc](CURLcode rc) {
    if (setRc == CURLE_OK) setRc = rc;
  };
  const char* schemes = req.schemes == Schemes::kHttpsOnly ? "https" : "http,https";
  must(curl_easy_setopt(h, CURLOPT_URL, req.url.c_str()));
  must(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, schemes));
  must(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, schemes));
  must(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L));
  must(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L));
  must(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));  // the URL is sent exactly as built
  must(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));    // many threads; no SIGALRM for name lookups
  must(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count())));
  must(curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  must(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  // Checks the peer's name against its certificate; the name also goes out as SNI.
  must(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!req.system_ca_file.empty()) must(curl_easy_setopt(h, CURLOPT_CAINFO, req.system_ca_file.c_str()));
  if (!req.ca_file.empty()) {
#if LIBCURL_VERSION_NUM >= 0x075700
    // The store gets extra certificates per exchange; never share it between them.
    must(curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L));
#endif
    must(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext));
    must(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t));
  }
  if (req.http1_only) must(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  // An announced length over the cap fails before any of the body is read; libcurl
  // checks it before the head has ended, so not where a kept answer is wanted.
  if (!req.keep_answer_on_body_error) {
    must(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body)));
  }
  if (setRc != CURLE_OK) return Error::Of(std::string("cannot set up the request: ") + curl_easy_strerror(setRc));

  if (!req.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, req.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const bool noBody = !req.body || req.body->empty();
  if (req.method == "GET" && noBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = RunTransfer(h, req.cancel);
  Response& resp = t.head.response;
  char* ct = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) resp.content_type = ct;
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    return std::move(resp);
  }
  const bool cancelled = rc == CURLE_ABORTED_BY_CALLBACK && req.cancel && req.cancel->cancelled();
  const std::string cause = t.bodyTooLarge || rc == CURLE_FILESIZE_EXCEEDED
                                ? "response body larger than " + std::to_string(req.max_body) + " bytes" +
                                      (req.max_body_setting.empty() ? "" : " (" + req.max_body_setting + ")")
                            : errbuf[0] != '\0' ? std::string(errbuf)
                                                : std::string(curl_easy_strerror(rc));
  const Error failed = cancelled ? Cancelled()
                       : rc == CURLE_OPERATION_TIMEDOUT ? Error::Coded(ErrorCode::kDeadline, cause)
                                                        : Error::Of(cause);
  if (req.keep_answer_on_body_error && t.head.headersDone) {
    // The answer arrived; only its body is incomplete.
    resp.status = t.head.lastStatus;
    resp.body_error = failed;
    return std::move(resp);
  }
  return failed;
}

}  // namespace tarvex::http
