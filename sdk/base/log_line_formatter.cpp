#include "sdk/base/log_line_formatter.h"

#include "sdk/base/sdk_text.h"

namespace quorvel {

namespace {

constexpr std::string_view kTimestampPattern = "yyyy-MM-dd HH:mm:ss.fff";

// Bytes that may start something to escape: C0, backslash, DEL, and 0xC2 (the lead byte of U+0080-U+00BF).
bool MayNeedEscape(unsigned char c) { return c < 0x20 || c == '\\' || c == 0x7F || c == 0xC2; }

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  text::AppendHex(out, code, 4, text::HexCase::Upper);
}

}  // namespace

void LogLineFormatter::AppendEscaped(std::string& out, std::string_view text) {
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!MayNeedEscape(c)) continue;
    if (c == 0xC2) {
      // Only U+0080-U+009F are controls; other characters after 0xC2 stay as they are.
      if (i + 1 >= text.size()) continue;
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next < 0x80 || next > 0x9F) continue;
      out.append(text, plain, i - plain);
      AppendUnicodeEscape(out, next);
      plain = ++i + 1;
      continue;
    }
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        AppendUnicodeEscape(out, c);
    }
  }
  out.append(text, plain, std::string_view::npos);
}

std::string LogLineFormatter::Lines(const DateTime& utcNow, LicenseLogLevel level, std::string_view message,
                                    std::optional<std::string_view> errorText) {
  std::string prefix = "[";
  prefix += utcNow.Format(kTimestampPattern);
  prefix += "] [";
  prefix += LevelLineText(level);
  prefix += "] ";
  std::string lines;
  lines.reserve(2 * prefix.size() + message.size() + (errorText ? errorText->size() : 0) + 24);
  lines += prefix;
  lines += "Quorvel: ";
  AppendEscaped(lines, message);
  lines += '\n';
  if (errorText) {
    lines += prefix;
    lines += "Exception: ";
    AppendEscaped(lines, *errorText);
    lines += '\n';
  }
  return lines;
}

}  // namespace quorvel
