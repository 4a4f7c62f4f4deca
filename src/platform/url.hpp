#pragma once
// Address pieces of the platform REST client.
#include <string>
#include <string_view>

#include "platform/client.hpp"

namespace tarvex::platform {

// Percent-escapes a URL path: unreserved bytes and "$&+,/:;=@" stay, "/" stays a
// separator, everything else (space, "?", "%", non-ASCII bytes, ...) becomes %XX.
std::string EscapePath(std::string_view path);

// Form-encodes one query component: unreserved bytes stay, a space becomes "+",
// everything else becomes %XX.
std::string EscapeQueryComponent(std::string_view s);

// key=value pairs joined by "&", keys in byte order.
std::string EncodeForm(const Form& form);

// host + ":" + port, or "[" + host + "]:" + port when host is an IPv6 literal.
std::string JoinHostPort(const std::string& host, int port);

// protocol://authority/escaped-path[?query]
std::string RenderUrl(const std::string& protocol, const std::string& authority, const Url& url);

}  // namespace tarvex::platform
