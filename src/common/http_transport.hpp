#pragma once
// The process's one HTTP client: a single exchange over a fresh libcurl easy
// handle, with the options the platform REST client and the AEP client need.
// The peer is always verified; errors carry the cause only, and the caller
// names the request in its own words.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"

namespace tarvex::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Schemes { kHttpOrHttps, kHttpsOnly };

struct Request {
  std::string method;  // sent as given; "GET" without a body and "HEAD" are sent without one
  std::string url;     // sent as given, dot segments included
  Headers headers;     // sent in this order, names exactly as given; an empty value is sent empty
  // Absent: no body (POST, PUT and PATCH then send an empty one).
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};  // for the whole exchange
  // Largest answer body taken; a larger one fails the exchange. The body is
  // collected in one string, sized at once when the answer announces its length.
  std::size_t max_body = std::size_t{8} << 20;
  // The setting that raises max_body, named in that error (none when empty).
  std::string max_body_setting;
  Schemes schemes = Schemes::kHttpOrHttps;
  // Redirects are followed (to the allowed schemes, at most 10) only when set.
  bool follow_redirects = false;
  // HTTP/1.1 keeps header names as written; HTTP/2 would send them in lower case.
  bool http1_only = false;
  // TLS: the oldest version spoken is 1.2. system_ca_file replaces the library's
  // built-in roots when set; ca_file adds PEM certificates to the roots.
  std::string system_ca_file;
  std::string ca_file;
  // Once cancelled, the exchange ends with an error of code kCancelled.
  std::optional<Cancel> cancel;
  // When set, an answer whose head arrived but whose body could not be read in
  // full is returned with body_error set, not as an error.
  bool keep_answer_on_body_error = false;
  std::string user_agent;  // none sent when empty
};

struct Response {
  long status = 0;
  Headers headers;  // of the final answer, in arrival order, names as sent
  std::string content_type;
  std::string body;
  // Set (with keep_answer_on_body_error) when the body could not be read in full.
  Error body_error;

  // The first header of that name (names compare case-insensitively), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// The status and headers of an answer, read line by line as they arrive (each
// line with or without its CRLF). An interim (1xx) answer's headers are dropped
// when the next status line comes.
struct AnswerHead {
  Response response;         // headers so far; status and body are the caller's
  long lastStatus = 0;       // of the latest status line
  bool headersDone = false;  // the final answer's header block has ended
  void AddLine(std::string_view line);
};

// libcurl's process-wide set-up, done once; Perform calls it too. Call it
// before threads start their first exchange.
void GlobalInit();

// One exchange. Any HTTP status is a response; the error (its text is the cause
// alone) says that no usable answer was obtained or that nothing was sent. Its
// code is kDeadline when the time limit ran out, kCancelled when cancelled.
Result<Response> Perform(const Request& request);

}  // namespace tarvex::http
