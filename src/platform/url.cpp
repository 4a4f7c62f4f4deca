#include "platform/url.hpp"

namespace tarvex::platform {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    switch (c) {
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        out += static_cast<char>(c);
        continue;
      default:
        break;
    }
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EscapeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeForm(const Form& form) {
  // std::map<std::string, ...> orders keys by unsigned byte value already.
  std::string out;
  for (const auto& [key, value] : form) {
    if (!out.empty()) out += '&';
    out += EscapeQueryComponent(key);
    out += '=';
    out += EscapeQueryComponent(value);
  }
  return out;
}

std::string JoinHostPort(const std::string& host, int port) {
  // A literal already in brackets is not wrapped a second time.
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (!bracketed && host.find(':') != std::string::npos) {
    return "[" + host + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}

std::string RenderUrl(const std::string& protocol, const std::string& authority, const Url& url) {
  std::string out = protocol + "://" + authority + "/" + EscapePath(url.path);
  if (!url.raw_query.empty()) {
    out += '?';
    out += url.raw_query;
  }
  return out;
}

Url::Url(std::string p, const Form& query) : path(std::move(p)), raw_query(EncodeForm(query)) {}

}  // namespace tarvex::platform
