#include "sdk/base/console_license_logger.h"

#include <cstdio>

#include "sdk/base/license_log_message_formatter.h"
#include "sdk/base/sdk_errors.h"

namespace quorvel {

namespace {

constexpr std::string_view kTimestampPattern = "yyyy-MM-dd HH:mm:ss.fff";

std::string LinePrefix(const DateTime& utcNow, LicenseLogLevel level) {
  std::string line = "[";
  line += utcNow.Format(kTimestampPattern);
  line += "] [";
  line += LevelLineText(level);
  line += "] ";
  return line;
}

// One fwrite per line: stdio locks the stream per call, so lines of different threads never mix.
void WriteLine(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stdout); }

}  // namespace

std::string ConsoleLicenseLogger::FormatLine(const DateTime& utcNow, LicenseLogLevel level,
                                             std::string_view message) {
  std::string line = LinePrefix(utcNow, level);
  line += "Quorvel: ";
  line += message;
  line += '\n';
  return line;
}

std::string ConsoleLicenseLogger::FormatErrorLine(const DateTime& utcNow, LicenseLogLevel level,
                                                  const std::exception& error) {
  std::string line = LinePrefix(utcNow, level);
  line += "Exception: ";
  line += FullTextForm(error);
  line += '\n';
  return line;
}

void ConsoleLicenseLogger::Log(LicenseLogLevel level, const std::optional<std::string>& message,
                               const std::exception* error) {
  if (level < minimumLevel_) return;
  DateTime now = DateTime::UtcNow();
  WriteLine(FormatLine(now, level, message ? std::string_view(*message) : std::string_view()));
  if (error) WriteLine(FormatErrorLine(now, level, *error));
  std::fflush(stdout);
}

void ConsoleLicenseLogger::Log(LicenseLogLevel level, std::string_view messageTemplate,
                               const std::vector<LogArg>& args) {
  if (level < minimumLevel_) return;
  Log(level, LicenseLogMessageFormatter::Format(std::string(messageTemplate), args), nullptr);
}

}  // namespace quorvel
