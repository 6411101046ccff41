#pragma once
// Test-only switches. Never called by shipped code paths and hidden from the shared library's exports;
// they exist so tests can point process-wide decisions at temporary folders and short limits.
#include <chrono>
#include <optional>
#include <string>

namespace quorvel::test_hooks {

void SetApplicationBaseDirectory(const std::optional<std::string>& folderWithTrailingSlash);
std::optional<std::string> ApplicationBaseDirectory();
void SetUserDataFolder(const std::optional<std::string>& folder);
std::optional<std::string> UserDataFolder();
void SetHttpTimeout(std::optional<std::chrono::milliseconds> timeout);
std::optional<std::chrono::milliseconds> HttpTimeout();

}  // namespace quorvel::test_hooks
