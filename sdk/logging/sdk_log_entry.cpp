#include "sdk/logging/sdk_log_entry.h"

namespace quorvel {

namespace {

std::optional<std::string> OptionalText(const JsonElement& object, std::string_view name,
                                        const JsonReadOptions& options) {
  auto member = SdkJson::Member(object, name, options);
  return member ? SdkJson::ReadString(*member) : std::nullopt;
}

}  // namespace

void SdkJsonContext<SdkLogEntry>::Write(JsonWriter& writer, const SdkLogEntry& entry) {
  writer.StartObject();
  writer.Property("TimestampUtc", entry.TimestampUtc);
  writer.Property("Level", entry.Level);
  writer.Property("Message", entry.Message);
  writer.Property("Exception", entry.Exception);
  writer.Property("LicenseKeyMasked", entry.LicenseKeyMasked);
  writer.Property("App", entry.App);
  writer.Property("Device", entry.Device);
  writer.Property("HardwareIdPrefix", entry.HardwareIdPrefix);
  writer.EndObject();
}

SdkLogEntry SdkJsonContext<SdkLogEntry>::Read(const JsonElement& value, const JsonReadOptions& options) {
  SdkJson::RequireObject(value);
  SdkLogEntry entry;
  if (auto timestamp = SdkJson::Member(value, "TimestampUtc", options)) {
    entry.TimestampUtc = SdkJson::ReadOptionalDateTime(*timestamp).value_or(DateTime());
  }
  entry.Level = OptionalText(value, "Level", options).value_or(std::string());
  entry.Message = OptionalText(value, "Message", options);
  entry.Exception = OptionalText(value, "Exception", options);
  entry.LicenseKeyMasked = OptionalText(value, "LicenseKeyMasked", options);
  entry.App = OptionalText(value, "App", options);
  entry.Device = OptionalText(value, "Device", options).value_or(std::string());
  entry.HardwareIdPrefix = OptionalText(value, "HardwareIdPrefix", options);
  return entry;
}

}  // namespace quorvel
