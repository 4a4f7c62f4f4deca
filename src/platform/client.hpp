#pragma once
// The platform REST client: token handling, the five generic verbs, the
// configuration fetch and every resource operation of the platform's REST API.
//
// One client is made at start-up and lives as long as the process; the verbs may be
// called from any number of threads at once.
//
//   platform::Client& api = app.ApiClient();
//   nlohmann::json node;
//   if (auto err = api.FindNodeById(id, &node)) ...            // GET core/node/_id/<id>
//   if (auto err = api.UpdateNodeById(id, patch)) ...          // PATCH core/node/<id>
//   auto latest = api.GetLatest({{"uids", {"n1"}}});           // Result<std::vector<RealTimeData>>
//   api.Get(platform::Url("core/custom/thing", {{"k", "v"}}), &answer);
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "common/error.hpp"
#include "platform/http.hpp"
#include "platform/types.hpp"

namespace tarvex::platform {

// A query: keys and values, rendered form-encoded with the keys in byte order.
using Form = std::map<std::string, std::string>;

// A request address relative to the platform. The client puts its own scheme and
// authority in front, so a token is only ever sent to the configured platform.
struct Url {
  Url() = default;
  Url(std::string path, const Form& query = {});  // NOLINT: a bare path is an address
  Url(const char* path) : Url(std::string(path)) {}  // NOLINT
  std::string path;       // relative, unescaped; "/" separates segments
  std::string raw_query;  // form-encoded, or empty
  // The path as sent, already escaped (ItemUrl); when empty, path is escaped as a whole.
  std::string escaped_path;
};

// base + "/" + each id as one path segment + ("/" + tail when tail is given):
// every byte of an id that is not unreserved is escaped, "/" included. An empty
// id and the dot segments "." and ".." are refused: no escaping keeps a server
// from reading them as a step up or across the path.
Result<Url> ItemUrl(std::string_view base, std::initializer_list<std::string_view> ids, std::string_view tail = {},
                    const Form& query = {});

namespace detail {
// Types that go into a JSON value through nlohmann's conversions (records with
// to_json, maps, lists, ...), other than those Body and Query take directly.
template <class T>
concept JsonConvertible =
    !std::is_pointer_v<std::decay_t<T>> && !std::is_same_v<std::decay_t<T>, nlohmann::json> &&
    !std::is_same_v<std::decay_t<T>, nlohmann::ordered_json> && !std::is_convertible_v<T, std::string_view> &&
    !std::is_same_v<std::decay_t<T>, std::vector<std::uint8_t>> && std::is_constructible_v<nlohmann::json, T>;
using JsonInit = std::initializer_list<nlohmann::detail::json_ref<nlohmann::json>>;
}  // namespace detail

// What Post, Put and Patch send, by the kind of value handed in:
//   text or bytes               sent unchanged
//   a JSON object or array      (or anything convertible to one) encoded as JSON;
//                               an ordered_json record keeps its member order
//   a JSON text                 sent unchanged, as text
//   nothing / null              no body
//   a bare number or boolean    the call fails before anything is sent
// A braced list builds a JSON value as nlohmann does: SaveModel({{"name", "m1"}}).
class Body {
 public:
  Body() = default;
  Body(std::nullptr_t) {}                                          // NOLINT
  Body(std::string text) : v_(std::move(text)) {}                  // NOLINT
  Body(const char* text) : v_(std::string(text)) {}                // NOLINT
  Body(std::string_view text) : v_(std::string(text)) {}           // NOLINT
  Body(std::vector<std::uint8_t> bytes) : v_(std::move(bytes)) {}  // NOLINT
  Body(nlohmann::json value);                                      // NOLINT
  Body(nlohmann::ordered_json value);                              // NOLINT
  Body(detail::JsonInit init) : Body(nlohmann::json(init)) {}      // NOLINT
  template <detail::JsonConvertible T>
    requires(!std::is_same_v<std::decay_t<T>, Body>)
  Body(T&& value) : Body(nlohmann::json(std::forward<T>(value))) {}  // NOLINT

  // The bytes to send: nullopt for no body, or an error for a value that has no body form.
  Result<std::optional<std::string>> Encode() const;

 private:
  struct Invalid {
    std::string kind;
  };
  std::variant<std::monostate, std::string, std::vector<std::uint8_t>, nlohmann::json, nlohmann::ordered_json,
               Invalid>
      v_;
};

// The query of a find or data-query operation: any JSON value (null when absent),
// sent as its JSON text. A braced list builds it as nlohmann does:
// FindModelQuery({{"name", "m1"}}).
class Query {
 public:
  Query() = default;
  Query(nlohmann::json value) : v_(std::move(value)) {}          // NOLINT
  Query(nlohmann::ordered_json value) : v_(std::move(value)) {}  // NOLINT
  Query(detail::JsonInit init) : v_(nlohmann::json(init)) {}     // NOLINT
  template <class T>
    requires(detail::JsonConvertible<T> || std::is_convertible_v<T, std::string_view>) &&
            (!std::is_same_v<std::decay_t<T>, Query>)
  Query(T&& value) : v_(nlohmann::json(std::forward<T>(value))) {}  // NOLINT

  // The JSON text; fails for a value JSON cannot carry (NaN, infinity).
  Result<std::string> Encode() const;

 private:
  std::variant<nlohmann::json, nlohmann::ordered_json> v_;
};

// Where a verb decodes a JSON answer; empty: the answer is not decoded.
class ResultRef {
 public:
  using Decoder = std::function<Error(const nlohmann::json&)>;
  ResultRef() = default;
  ResultRef(std::nullptr_t) {}          // NOLINT
  ResultRef(nlohmann::json* target);    // NOLINT: the whole answer replaces *target
  ResultRef(std::vector<RealTimeData>* target);  // NOLINT: a JSON array of RealTimeData
  ResultRef(QueryData* target);                  // NOLINT: a QueryData object
  explicit ResultRef(Decoder decode) : decode_(std::move(decode)) {}

  bool empty() const { return !decode_; }
  // Parses body and hands it to the target.
  Error Fill(std::string_view body) const;

 private:
  Decoder decode_;
};

// The platform's REST API. NewClient makes the one real implementation; tests of other
// modules fake the verbs (every resource operation is built on them) or override any
// operation directly.
class Client {
 public:
  virtual ~Client() = default;

  // "host:port", or "[host]:port" for an IPv6 literal.
  virtual std::string Host() const = 0;
  virtual std::string AK() const = 0;
  virtual std::string SK() const = 0;

  // The generic verbs: token check, then one request. Success for status 200 to 204;
  // any other status fails with the answer's body (trimmed) as the error text. A JSON
  // answer with status 2xx other than 204 is decoded into result, even when the status
  // then fails the call.
  virtual Error Get(const Url& url, ResultRef result = {}) = 0;
  virtual Error Delete(const Url& url, ResultRef result = {}) = 0;
  virtual Error Post(const Url& url, const Body& data, ResultRef result = {}) = 0;
  virtual Error Put(const Url& url, const Body& data, ResultRef result = {}) = 0;
  virtual Error Patch(const Url& url, const Body& data, ResultRef result = {}) = 0;

  // The driver configuration document, as raw bytes. No token is used.
  virtual Result<std::string> DriverConfig(const std::string& project_id, const std::string& driver_id,
                                           const std::string& service_id) = 0;

  // ---- resource operations ----------------------------------------------------------
  // Each builds an address (and a query or body) and hands it to one verb.
  //
  // Seven families follow one pattern, told on Model (collection "core/model"):
  //   FindModelQuery(query, result)          GET    core/model?query=<JSON of query>
  //   FindModelById(id, result)              GET    core/model/<id>
  //   SaveModel(data, result)                POST   core/model
  //   DelModelById(id, result)               DELETE core/model/<id>
  //   UpdateModelById(id, data, result)      PATCH  core/model/<id>
  //   ReplaceModelById(id, data, result)     PUT    core/model/<id>
  // FindNodeById alone looks up "core/node/_id/<id>". The table below is the list.
#define TARVEX_PLATFORM_FAMILIES(X)                            \
  X(Event, "event/event", "event/event")                       \
  X(Handler, "event/eventHandler", "event/eventHandler")       \
  X(Model, "core/model", "core/model")                         \
  X(Node, "core/node", "core/node/_id")                        \
  X(Setting, "core/setting", "core/setting")                   \
  X(Table, "core/table", "core/table")                         \
  X(User, "core/user", "core/user")

#define TARVEX_PLATFORM_DECLARE_FAMILY(Name, collection, lookup)                                      \
  virtual Error Find##Name##Query(const Query& query, ResultRef result = {});                 \
  virtual Error Find##Name##ById(const std::string& id, ResultRef result = {});                        \
  virtual Error Save##Name(const Body& data, ResultRef result = {});                                   \
  virtual Error Del##Name##ById(const std::string& id, ResultRef result = {});                         \
  virtual Error Update##Name##ById(const std::string& id, const Body& data, ResultRef result = {});    \
  virtual Error Replace##Name##ById(const std::string& id, const Body& data, ResultRef result = {});
  TARVEX_PLATFORM_FAMILIES(TARVEX_PLATFORM_DECLARE_FAMILY)
#undef TARVEX_PLATFORM_DECLARE_FAMILY

  // Rows of a named table: collection "core/ext/<tableName>", items "core/ext/<tableName>/<id>".
  virtual Error FindExtQuery(const std::string& table_name, const Query& query, ResultRef result = {});
  virtual Error FindExtById(const std::string& table_name, const std::string& id, ResultRef result = {});
  virtual Error SaveExt(const std::string& table_name, const Body& data, ResultRef result = {});
  // POST core/ext/<tableName>/many
  virtual Error SaveManyExt(const std::string& table_name, const Body& data, ResultRef result = {});
  virtual Error DelExtById(const std::string& table_name, const std::string& id, ResultRef result = {});
  virtual Error UpdateExtById(const std::string& table_name, const std::string& id, const Body& data,
                              ResultRef result = {});
  virtual Error ReplaceExtById(const std::string& table_name, const std::string& id, const Body& data,
                               ResultRef result = {});

  // Warnings: collection "warning/warning", items "warning/warning/<id>"; every call
  // sends archive as the query key "archive" ("true" or "false").
  virtual Error FindWarnQuery(bool archive, const Query& query, ResultRef result = {});
  virtual Error FindWarnById(const std::string& id, bool archive, ResultRef result = {});
  virtual Error SaveWarn(const Body& data, bool archive, ResultRef result = {});
  virtual Error DelWarnById(const std::string& id, bool archive, ResultRef result = {});
  virtual Error UpdateWarnById(const std::string& id, bool archive, const Body& data, ResultRef result = {});
  virtual Error ReplaceWarnById(const std::string& id, bool archive, const Body& data, ResultRef result = {});

  // Latest values: GET core/data/latest?query=<JSON>, or POST with query as the body.
  virtual Result<std::vector<RealTimeData>> GetLatest(const Query& query);
  virtual Result<std::vector<RealTimeData>> PostLatest(const Body& query);
  // Data queries: GET core/data/query?query=<JSON>, or POST with query as the body.
  virtual Result<QueryData> GetQuery(const Query& query);
  virtual Result<QueryData> PostQuery(const Body& query);
  // POST driver/driver/<id>/command
  virtual Error ChangeCommand(const std::string& id, const Body& data, ResultRef result = {});
};

// Knobs of the real client that only tests and embedders change.
struct ClientOptions {
  // Whole seconds since the Unix epoch; the system clock when empty.
  std::function<std::int64_t()> clock;
  // Where the two token log lines go; the process-wide default logger (looked up at
  // the time of logging) when null.
  std::shared_ptr<spdlog::logger> logger;
  std::chrono::milliseconds token_timeout{30000};
  std::chrono::milliseconds request_timeout{60000};
  // The most one answer may carry (the setting rest.maxResponseBytes); a larger
  // one fails its request, the configuration fetch included.
  std::size_t max_response_bytes = kDefaultMaxResponseBytes;
};

// The cap rest.maxResponseBytes sets, as the client takes it: a value that is
// not a positive count of bytes (0 is also what text that does not parse
// reads as) keeps the default rather than refusing every answer.
std::size_t MaxResponseBytes(std::int64_t setting);

// Only fills the client: no request is made until the first call.
std::unique_ptr<Client> NewClient(const std::string& protocol, const std::string& host, int port,
                                  const std::string& project_id, const std::string& ak, const std::string& sk);
std::unique_ptr<Client> NewClient(const std::string& protocol, const std::string& host, int port,
                                  const std::string& project_id, const std::string& ak, const std::string& sk,
                                  ClientOptions options);

}  // namespace tarvex::platform
