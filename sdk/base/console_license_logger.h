#pragma once
#include "sdk/base/ilicense_logger.h"

namespace quorvel {

// One line per entry on standard output: "[yyyy-MM-dd HH:mm:ss.fff] [LEVEL      ] Quorvel: message".
class ConsoleLicenseLogger final : public ILicenseLogger {
 public:
  explicit ConsoleLicenseLogger(LicenseLogLevel minimumLevel = LicenseLogLevel::Information)
      : minimumLevel_(minimumLevel) {}
  LicenseLogLevel MinimumLevel() const { return minimumLevel_; }

  void Log(LicenseLogLevel level, const std::optional<std::string>& message,
           const std::exception* error = nullptr) override;
  void Log(LicenseLogLevel level, std::string_view messageTemplate, const std::vector<LogArg>& args) override;

  // The line the console and the log file share (with "\n"); also the "] Exception: " line.
  static std::string FormatLine(const DateTime& utcNow, LicenseLogLevel level, std::string_view message);
  static std::string FormatErrorLine(const DateTime& utcNow, LicenseLogLevel level,
                                     const std::exception& error);

 private:
  const LicenseLogLevel minimumLevel_;
};

}  // namespace quorvel
