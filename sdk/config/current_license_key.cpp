#include "sdk/config/current_license_key.h"

#include <atomic>
#include <memory>

namespace quorvel {
namespace {

std::atomic<std::shared_ptr<const std::string>>& Slot() {
  static auto* slot = new std::atomic<std::shared_ptr<const std::string>>();
  return *slot;
}

}  // namespace

void CurrentLicenseKey::Set(const std::string& key) { Slot().store(std::make_shared<const std::string>(key)); }

std::optional<std::string> CurrentLicenseKey::Get() {
  auto key = Slot().load();
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace quorvel
