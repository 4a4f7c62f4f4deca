// The one implementation of Client: token handling, the verbs and the configuration fetch.
#include <spdlog/spdlog.h>

#include <chrono>
#include <limits>
#include <mutex>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/wall_millis.hpp"
#include "platform/client.hpp"
#include "platform/http.hpp"
#include "platform/url.hpp"

namespace tarvex::platform {
namespace {

// The name of the project header, in the capitalisation it is sent in.
constexpr const char* kProjectHeader = "X-Request-Project";

bool Decodable(const HttpResponse& r) {
  return r.status >= 200 && r.status <= 299 && r.status != 204 && IsJsonContentType(r.content_type);
}

// The token answer: {"expiresAt": seconds, "token": text}.
struct AuthToken {
  std::int64_t expires_at = 0;
  std::string token;
};

Error DecodeAuthToken(const nlohmann::json& doc, AuthToken& out) {
  json::Fields f(doc, "AuthToken", json::DecodeOptions{.strict_integers = true});
  f.Int64("expiresAt", out.expires_at).Text("token", out.token);
  return f.error();
}

void ReplaceAll(std::string& s, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

class client final : public Client {
 public:
  client(std::string protocol, std::string host, std::string project_id, std::string ak, std::string sk,
         ClientOptions options)
      : protocol_(std::move(protocol)),
        host_(std::move(host)),
        ak_(std::move(ak)),
        sk_(std::move(sk)),
        project_id_(std::move(project_id)),
        options_(std::move(options)) {
    if (!options_.clock) options_.clock = WallSeconds;
  }

  std::string Host() const override { return host_; }
  std::string AK() const override { return ak_; }
  std::string SK() const override { return sk_; }

  Error Get(const Url& url, ResultRef result) override { return Verb("GET", url, nullptr, result); }
  Error Delete(const Url& url, ResultRef result) override { return Verb("DELETE", url, nullptr, result); }
  Error Post(const Url& url, const Body& data, ResultRef result) override {
    return Verb("POST", url, &data, result);
  }
  Error Put(const Url& url, const Body& data, ResultRef result) override { return Verb("PUT", url, &data, result); }
  Error Patch(const Url& url, const Body& data, ResultRef result) override {
    return Verb("PATCH", url, &data, result);
  }

  Result<std::string> DriverConfig(const std::string& project_id, const std::string& driver_id,
                                   const std::string& service_id) override {
    HttpRequest req;
    req.method = "GET";
    auto url = ItemUrl("driver/driver", {driver_id, service_id}, "config");
    if (!url) return url.error();
    req.url = RenderUrl(protocol_, host_, *url);
    req.headers = {{"Content-Type", "application/json"}, {kProjectHeader, project_id}, {"Accept", "application/json"}};
    req.timeout = options_.request_timeout;
    req.max_body = options_.max_response_bytes;
    auto resp = Perform(req);
    if (!resp) return resp.error();
    if (resp->status != 200) {
      return Error::Of("请求状态:" + std::to_string(resp->status) + ",响应:" + TrimAsciiSpace(resp->body));
    }
    return std::move(resp->body);
  }

 private:
  Error Verb(const char* method, const Url& url, const Body* data, const ResultRef& result) {
    // An unsendable body fails before anything (the token request included) goes out.
    std::optional<std::string> body;
    if (data != nullptr) {
      auto encoded = data->Encode();
      if (!encoded) return encoded.error();
      body = std::move(encoded).value();
    }

    HttpRequest req;
    req.method = method;
    req.url = RenderUrl(protocol_, host_, url);
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", CheckedToken()}};
    if (req.method == "POST") req.headers.emplace_back("Request-Type", "service");
    req.headers.emplace_back(kProjectHeader, project_id_);
    req.headers.emplace_back("Accept", "application/json");
    req.body = std::move(body);
    req.timeout = options_.request_timeout;
    req.max_body = options_.max_response_bytes;

    auto resp = Perform(req);
    if (!resp) return resp.error();
    if (Decodable(*resp)) {
      if (auto err = result.Fill(resp->body)) return err;
    }
    if (resp->status >= 200 && resp->status <= 204) return Error();
    return Error::Of(TrimAsciiSpace(resp->body));
  }

  // The token to send: renewed first when fewer than 5 whole seconds of it remain.
  // Checking, renewing and reading happen under one lock, so a caller that waited
  // for another's renewal sees the fresh token and does not ask again.
  std::string CheckedToken() {
    std::lock_guard<std::mutex> lock(token_mu_);
    std::int64_t now = options_.clock();
    if (expires_at_ < std::numeric_limits<std::int64_t>::min() + 5 || now > expires_at_ - 5) FindToken();
    return token_;
  }

  // Asks for a new token; on any failure logs and keeps the pair as it was. Caller
  // holds token_mu_.
  void FindToken() {
    Url url("core/auth/token", {{"appkey", ak_}, {"appsecret", sk_}});
    HttpRequest req;
    req.method = "GET";
    req.url = RenderUrl(protocol_, host_, url);
    // The query carries the credential pair: it never appears in an error text.
    req.url_for_errors = RenderUrl(protocol_, host_, Url(url.path));
    req.headers = {{"Content-Type", "application/json"}, {kProjectHeader, project_id_}, {"Accept", "application/json"}};
    req.timeout = options_.token_timeout;
    req.max_body = options_.max_response_bytes;

    auto resp = Perform(req);
    if (!resp) return LogFailure(resp.error().message(), url.raw_query);
    AuthToken fresh;
    if (Decodable(*resp)) {
      auto doc = json::Parse(resp->body);
      Error err = doc ? DecodeAuthToken(doc.value(), fresh) : doc.error();
      if (err) return LogFailure(err.message(), url.raw_query);
    }
    if (resp->status != 200) {
      Logger()->warn("token查询错误,状态:{},信息:{}", resp->status, MaskedAnswer(TrimAsciiSpace(resp->body), url.raw_query));
      return;
    }
    token_ = std::move(fresh.token);
    expires_at_ = fresh.expires_at;
  }

  void LogFailure(std::string text, const std::string& raw_query) {
    Logger()->error("token查询错误:{}", Masked(std::move(text), raw_query));
  }

  // Belt and braces: whatever a text derived from the token exchange says, the
  // credentials are cut out.
  std::string Masked(std::string text, const std::string& raw_query) const {
    ReplaceAll(text, raw_query, "");
    if (sk_.size() >= 4) {
      ReplaceAll(text, EscapeQueryComponent(sk_), "***");
      ReplaceAll(text, sk_, "***");
    }
    return text;
  }

  // A refused token answer as it may be logged: the credentials, the token in
  // use and any token the answer itself carries read "***". Caller holds token_mu_.
  std::string MaskedAnswer(std::string text, const std::string& raw_query) const {
    text = Masked(std::move(text), raw_query);
    if (token_.size() >= 4) ReplaceAll(text, token_, "***");
    if (auto doc = json::Parse(text); doc.ok() && doc.value().is_object()) {
      const nlohmann::json* token = json::FindMember(doc.value(), "token");
      if (token && token->is_string() && !token->get_ref<const std::string&>().empty()) {
        const std::string& value = token->get_ref<const std::string&>();
        // As the answer writes it, quotes included, so a short token masks only itself.
        std::string quoted;
        json::AppendString(quoted, value);
        ReplaceAll(text, quoted, "\"***\"");
        if (value.size() >= 4) ReplaceAll(text, value, "***");
      }
    }
    return text;
  }

  std::shared_ptr<spdlog::logger> Logger() const {
    return options_.logger ? options_.logger : spdlog::default_logger();
  }

  const std::string protocol_;
  const std::string host_;  // "host:port" / "[v6]:port"
  const std::string ak_;
  const std::string sk_;
  const std::string project_id_;
  ClientOptions options_;

  std::mutex token_mu_;  // guards token_ and expires_at_
  std::string token_;
  std::int64_t expires_at_ = 0;
};

}  // namespace

std::size_t MaxResponseBytes(std::int64_t setting) {
  return setting > 0 ? static_cast<std::size_t>(setting) : kDefaultMaxResponseBytes;
}

std::unique_ptr<Client> NewClient(const std::string& protocol, const std::string& host, int port,
                                  const std::string& project_id, const std::string& ak, const std::string& sk) {
  return NewClient(protocol, host, port, project_id, ak, sk, ClientOptions{});
}

std::unique_ptr<Client> NewClient(const std::string& protocol, const std::string& host, int port,
                                  const std::string& project_id, const std::string& ak, const std::string& sk,
                                  ClientOptions options) {
  return std::make_unique<client>(protocol, JoinHostPort(host, port), project_id, ak, sk, std::move(options));
}

}  // namespace tarvex::platform
