#include "platform/otel/endpoint_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "platform/base/ascii.h"

namespace vorlap::otel {
namespace {

enum class Part { kHost, kPath, kFragment, kUserinfo };

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// Characters a host may hold unescaped (sub-delims, ":" and brackets for
// ports and IP literals, unreserved).
bool HostCharAllowed(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || IsAlnum(c) ||
         std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

struct ParseFailure {
  std::string reason;
};

// Percent-decodes one part; nullopt with `failure` set on a bad escape or a
// character a host may not hold.
std::optional<std::string> Unescape(std::string_view s, Part part, ParseFailure& failure) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        failure.reason = fmt::format("invalid URL escape {:?}", s.substr(i, 3));
        return std::nullopt;
      }
      // In a host, an escape may only stand for a non-ASCII byte or "%".
      if (part == Part::kHost && HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        failure.reason = fmt::format("invalid URL escape {:?}", s.substr(i, 3));
        return std::nullopt;
      }
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
      continue;
    }
    if (part == Part::kHost && !HostCharAllowed(c)) {
      failure.reason = fmt::format("invalid character {:?} in host name", std::string_view(&s[i], 1));
      return std::nullopt;
    }
    out.push_back(c);
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (!IsAlnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<std::string> ParseHost(std::string_view host, ParseFailure& failure) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      failure.reason = "missing ']' in host";
      return std::nullopt;
    }
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      failure.reason = fmt::format("invalid port {:?} after host", port);
      return std::nullopt;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      failure.reason = fmt::format("invalid port {:?} after host", port);
      return std::nullopt;
    }
  }
  return Unescape(host, Part::kHost, failure);
}

// Splits "scheme:rest"; no scheme when the text does not start with a letter
// followed by letters, digits, "+", "-" or "." up to a ":".
std::optional<std::pair<std::string, std::string_view>> SplitScheme(std::string_view text, ParseFailure& failure) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", text};
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        failure.reason = "missing protocol scheme";
        return std::nullopt;
      }
      return std::pair<std::string, std::string_view>{AsciiStrToLower(text.substr(0, i)), text.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", text};
  }
  return std::pair<std::string, std::string_view>{"", text};
}

std::optional<EndpointUrl> Parse(std::string_view text, ParseFailure& failure) {
  EndpointUrl url;
  std::string_view rest = text;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = Unescape(rest.substr(hash + 1), Part::kFragment, failure);
    if (!fragment) return std::nullopt;
    url.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      failure.reason = "net/url: invalid control character in URL";
      return std::nullopt;
    }
  }
  auto scheme = SplitScheme(rest, failure);
  if (!scheme) return std::nullopt;
  url.scheme = std::move(scheme->first);
  rest = scheme->second;

  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // "host:port" without a scheme would read as a scheme; refuse it.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      failure.reason = "first path segment in URL cannot contain colon";
      return std::nullopt;
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) {
        failure.reason = "net/url: invalid userinfo";
        return std::nullopt;
      }
      url.userinfo = std::string(userinfo);
      host = authority.substr(at + 1);
    }
    auto parsed_host = ParseHost(host, failure);
    if (!parsed_host) return std::nullopt;
    url.host = std::move(*parsed_host);
  }
  auto path = Unescape(rest, Part::kPath, failure);
  if (!path) return std::nullopt;
  url.path = std::move(*path);
  return url;
}

}  // namespace

std::string RedactEndpoint(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::string_view rest = text;
  if (const size_t at = text.rfind('@'); at != std::string_view::npos) {
    size_t start = text.find("//");
    start = start == std::string_view::npos || start > at ? 0 : start + 2;
    out.append(text.substr(0, start)).append("REDACTED");
    rest = text.substr(at);
  }
  const size_t hash = rest.find('#');
  const size_t q = rest.substr(0, hash).find('?');
  out.append(rest.substr(0, std::min(q, hash)));
  if (q != std::string_view::npos) {
    out.append(q + 1 == std::min(hash, rest.size()) ? "?" : "?REDACTED");
  }
  if (hash != std::string_view::npos) out.append(hash + 1 == rest.size() ? "#" : "#REDACTED");
  return out;
}

Result<EndpointUrl> ParseEndpointUrl(std::string_view text) {
  ParseFailure failure;
  std::optional<EndpointUrl> url = Parse(text, failure);
  if (url) return std::move(*url);
  const std::string redacted = RedactEndpoint(text);
  if (redacted != text && failure.reason.find('"') != std::string::npos) {
    // The reason quotes a piece of the text, which may lie in a hidden part
    // (a "/" in a password ends the authority early; a bad escape in the
    // fragment): give the redacted text's reason, or name the hidden part.
    ParseFailure again;
    if (Parse(redacted, again)) {
      const size_t hash = text.find('#');
      ParseFailure fragment;
      const bool bad_fragment =
          hash != std::string_view::npos && !Unescape(text.substr(hash + 1), Part::kFragment, fragment);
      failure.reason = bad_fragment ? "invalid URL escape in the fragment" : "net/url: invalid userinfo";
    } else {
      failure.reason = again.reason;
    }
  }
  return Error(fmt::format("parse {:?}: {}", redacted, failure.reason));
}

}  // namespace vorlap::otel
