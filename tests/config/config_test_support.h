#pragma once
// Helpers shared by the configuration tests: a real temporary folder, file writing, and a logger that keeps
// what it was given.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/base/ilicense_logger.h"
#include "sdk/base/license_log_message_formatter.h"
#include "sdk/base/sdk_errors.h"

namespace quorvel::config_test {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-config-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string WithSlash() const { return path_ + "/"; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

struct LogEntry {
  LicenseLogLevel level;
  std::string message;
  std::string errorText;  // full text form of the attached error, "" when none
};

class RecordingLogger final : public ILicenseLogger {
 public:
  void Log(LicenseLogLevel level, const std::optional<std::string>& message,
           const std::exception* error) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({level, message.value_or(""), error ? FullTextForm(*error) : ""});
  }
  void Log(LicenseLogLevel level, std::string_view messageTemplate,
           const std::vector<LogArg>& args) override {
    std::string message = LicenseLogMessageFormatter::Format(std::string(messageTemplate), args);
    std::lock_guard lock(mutex_);
    entries_.push_back({level, message, ""});
  }

  std::vector<LogEntry> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& entry : Entries()) messages.push_back(entry.message);
    return messages;
  }
  bool Has(LicenseLogLevel level, const std::string& message) const {
    for (const auto& entry : Entries()) {
      if (entry.level == level && entry.message == message) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
};

}  // namespace quorvel::config_test
