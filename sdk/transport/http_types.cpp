#include "sdk/transport/http_types.h"

#include "sdk/base/sdk_errors.h"
#include "sdk/base/sdk_text.h"

namespace quorvel {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> CharsetOf(std::string_view contentType) {
  std::size_t pos = contentType.find(';');
  while (pos != std::string_view::npos) {
    std::size_t next = contentType.find(';', pos + 1);
    std::string_view parameter =
        TrimOws(contentType.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1));
    std::size_t eq = parameter.find('=');
    if (eq != std::string_view::npos && text::EqualsIgnoreCase(TrimOws(parameter.substr(0, eq)), "charset")) {
      std::string_view value = TrimOws(parameter.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return text::ToLowerAscii(value);
    }
    pos = next;
  }
  return std::nullopt;
}

std::string AsciiToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80)
      out.push_back(static_cast<char>(c));
    else
      text::AppendUtf8(out, U'\uFFFD');
  }
  return out;
}

}  // namespace

std::string DecodeHttpBody(std::string_view bytes, const std::optional<std::string>& contentType) {
  std::optional<std::string> charset = contentType ? CharsetOf(*contentType) : std::nullopt;
  if (charset) {
    if (*charset == "us-ascii" || *charset == "ascii") return AsciiToUtf8(bytes);
    if (*charset == "iso-8859-1" || *charset == "iso8859-1" || *charset == "iso_8859-1" ||
        *charset == "latin1" || *charset == "latin-1")
      return text::Latin1ToUtf8(bytes);
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return text::SanitizeUtf8(bytes);
}

bool IsHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool IsSafeHeaderValue(std::string_view value) {
  // A line break or NUL would end the header early and let the rest pass as headers of its own.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void ValidateHeader(std::string_view name, std::string_view value) {
  // The value is never quoted in the message: it may be a key.
  if (!IsHttpToken(name)) throw ArgumentError("The header name is not a valid HTTP token.", "name");
  if (!IsSafeHeaderValue(value))
    throw ArgumentError("The header value must not contain carriage returns, line feeds or NUL characters.",
                        "value");
}

void HttpRequest::AddHeader(std::string_view name, std::string_view value) {
  ValidateHeader(name, value);
  headers.push_back({std::string(name), std::string(value)});
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (const auto& header : headers)
    if (text::EqualsIgnoreCase(header.name, name)) return true;
  return false;
}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (text::EqualsIgnoreCase(it->name, name)) return it->value;
  return std::nullopt;
}

}  // namespace quorvel
