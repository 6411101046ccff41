#include "sdk/config/test_hooks.h"

#include <mutex>

namespace quorvel::test_hooks {
namespace {

struct Hooks {
  std::mutex mutex;
  std::optional<std::string> applicationBaseDirectory;
  std::optional<std::string> userDataFolder;
  std::optional<std::chrono::milliseconds> httpTimeout;
};

Hooks& State() {
  static auto* hooks = new Hooks;
  return *hooks;
}

}  // namespace

void SetApplicationBaseDirectory(const std::optional<std::string>& folderWithTrailingSlash) {
  std::lock_guard lock(State().mutex);
  State().applicationBaseDirectory = folderWithTrailingSlash;
}

std::optional<std::string> ApplicationBaseDirectory() {
  std::lock_guard lock(State().mutex);
  return State().applicationBaseDirectory;
}

void SetUserDataFolder(const std::optional<std::string>& folder) {
  std::lock_guard lock(State().mutex);
  State().userDataFolder = folder;
}

std::optional<std::string> UserDataFolder() {
  std::lock_guard lock(State().mutex);
  return State().userDataFolder;
}

void SetHttpTimeout(std::optional<std::chrono::milliseconds> timeout) {
  std::lock_guard lock(State().mutex);
  State().httpTimeout = timeout;
}

std::optional<std::chrono::milliseconds> HttpTimeout() {
  std::lock_guard lock(State().mutex);
  return State().httpTimeout;
}

}  // namespace quorvel::test_hooks
