#include "sdk/base/log_line_formatter.h"

#include <gtest/gtest.h>

#include <string>

#include "sdk/base/sdk_errors.h"

namespace quorvel {
namespace {

const DateTime kAt = DateTime::FromParts(2025, 1, 2, 3, 4, 5, 60'000, DateTimeKind::Utc);

TEST(LogLineFormatter, LineHasTimestampPaddedLevelAndMessage) {
  EXPECT_EQ(LogLineFormatter::Lines(kAt, LicenseLogLevel::Warning, "hello"),
            "[2025-01-02 03:04:05.006] [WARNING    ] Quorvel: hello\n");
  EXPECT_EQ(LogLineFormatter::Lines(kAt, LicenseLogLevel::Information, ""),
            "[2025-01-02 03:04:05.006] [INFORMATION] Quorvel: \n");
  EXPECT_EQ(LogLineFormatter::Lines(kAt, static_cast<LicenseLogLevel>(42), "x"),
            "[2025-01-02 03:04:05.006] [42         ] Quorvel: x\n");
}

TEST(LogLineFormatter, ErrorTextAddsASecondLineWithTheSameStamp) {
  EXPECT_EQ(LogLineFormatter::Lines(kAt, LicenseLogLevel::Error, "failed", FullTextForm(FormatError("bad"))),
            "[2025-01-02 03:04:05.006] [ERROR      ] Quorvel: failed\n"
            "[2025-01-02 03:04:05.006] [ERROR      ] Exception: quorvel::FormatError: bad\n");
}

struct EscapeCase {
  const char* name;
  std::string text;
  std::string written;
};

TEST(LogLineFormatter, ControlCharactersAreWrittenAsVisibleEscapes) {
  const EscapeCase cases[] = {
      {"plain text and non-ASCII letters stay", "caf\xC3\xA9 \xE2\x82\xAC {0} \"q\"",
       "caf\xC3\xA9 \xE2\x82\xAC {0} \"q\""},
      {"line feed", "a\nb", "a\\nb"},
      {"carriage return", "a\rb", "a\\rb"},
      {"tab", "a\tb", "a\\tb"},
      {"backslash, so an escape cannot be faked", "C:\\new", "C:\\\\new"},
      {"NUL", std::string("a\0b", 3), "a\\u0000b"},
      {"bell and escape", "\x07\x1B[31m", "\\u0007\\u001B[31m"},
      {"unit separator", "\x1F", "\\u001F"},
      {"DEL", "\x7F", "\\u007F"},
      {"C1 next line",
       "a\xC2\x85"
       "b",
       "a\\u0085b"},
      {"C1 last control", "\xC2\x9F", "\\u009F"},
      {"U+00A0 is no control", "\xC2\xA0", "\xC2\xA0"},
      {"a lone lead byte at the end", "x\xC2", "x\xC2"},
      {"a forged entry stays inside its line",
       "refused\n[2026-01-01 00:00:00.000] [CRITICAL   ] Quorvel: forged",
       "refused\\n[2026-01-01 00:00:00.000] [CRITICAL   ] Quorvel: forged"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    LogLineFormatter::AppendEscaped(out, c.text);
    EXPECT_EQ(out, c.written);
    EXPECT_EQ(LogLineFormatter::Lines(kAt, LicenseLogLevel::Warning, c.text, c.text),
              "[2025-01-02 03:04:05.006] [WARNING    ] Quorvel: " + c.written +
                  "\n[2025-01-02 03:04:05.006] [WARNING    ] Exception: " + c.written + "\n");
  }
}

}  // namespace
}  // namespace quorvel
