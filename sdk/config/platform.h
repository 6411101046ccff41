#pragma once
// Everything that differs between Linux and macOS lives behind this header (platform.cpp).
#include <optional>
#include <string>

namespace quorvel::platform {

std::string ExecutablePath();   // "" when unknown
std::string UserDataFolder();   // macOS ~/Library/Application Support; Linux $XDG_DATA_HOME or ~/.local/share; "" when unknown
std::string TempFolder();       // $TMPDIR, else /tmp
std::string HostName();         // "" when unknown
// A stable identifier of the machine that does not expose the raw system id: 32 lower-case hex digits of an
// application-specific SHA-256 hash; none when the source cannot be read.
std::optional<std::string> DeviceId();

}  // namespace quorvel::platform
