#pragma once
// A platform REST exchange on the process's HTTP client.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/http_transport.hpp"

namespace tarvex::platform {

// The default of the setting rest.maxResponseBytes, the most one answer may
// carry: the configuration document of a million devices is about 160 MB.
inline constexpr std::size_t kDefaultMaxResponseBytes = std::size_t{256} << 20;

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string url;     // fully escaped
  // The address as it may appear in an error text (the token request leaves its
  // credential query out); url when empty.
  std::string url_for_errors;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order, names as given
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{60000};
  // Largest response body taken; a larger one fails the exchange, naming the
  // setting that raises it.
  std::size_t max_body = kDefaultMaxResponseBytes;
};

using HttpResponse = http::Response;

// A transport failure (connect, time limit, protocol) is an error whose text is
// `Method "url": cause`, as the caller's logs show it. http and https are
// spoken, https with TLS 1.2 at least; redirects are not followed.
Result<HttpResponse> Perform(const HttpRequest& request);

// Whether a Content-Type names JSON: "application/" or "text/" followed by "json",
// by anything ending in "+json", or by "json-" and more, then ";" or the end
// (case-insensitive).
bool IsJsonContentType(std::string_view content_type);

}  // namespace tarvex::platform
