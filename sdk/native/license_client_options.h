#pragma once
#include <memory>
#include <optional>
#include <string>

#include "sdk/base/ilicense_logger.h"

namespace quorvel {

struct LicenseClientOptions {
  std::string LicenseKey;                     // the account key, passed on untrimmed
  std::optional<std::string> ServerEndpoint;  // overrides the settings' endpoint
  std::optional<std::string> ApiKey;          // overrides the settings files' API key
  std::optional<std::string> ProductId;       // kept with the options; nothing reads it
  std::shared_ptr<ILicenseLogger> Logger;     // none: the client builds its own combined logger
};

}  // namespace quorvel
