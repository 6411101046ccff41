#include "sdk/usage/record_payload.h"

#include <iterator>
#include <string_view>

#include "sdk/usage/api_envelope.h"

namespace quorvel {

namespace {

constexpr std::string_view kItemNames[] = {"eventId", "status", "code", "message"};
constexpr std::string_view kRecordNames[] = {"accepted", "duplicates", "quarantined", "rejected", "results"};

}  // namespace

// Members are found in one pass and read in declaration order.
ItemPayload SdkJsonContext<ItemPayload>::Read(const JsonElement& value, const JsonReadOptions& options) {
  ItemPayload item;
  if (value.IsNull()) return item;
  SdkJson::RequireObject(value);
  std::optional<JsonElement> found[std::size(kItemNames)];
  value.FindMembers(kItemNames, found, options.caseInsensitiveNames);
  if (const auto& v = found[0]) item.EventId = SdkJson::ReadString(*v);
  if (const auto& v = found[1]) item.Status = SdkJson::ReadString(*v);
  if (const auto& v = found[2]) item.Code = SdkJson::ReadString(*v);
  if (const auto& v = found[3]) item.Message = SdkJson::ReadString(*v);
  return item;
}

RecordPayload SdkJsonContext<RecordPayload>::Read(const JsonElement& value, const JsonReadOptions& options) {
  SdkJson::RequireObject(value);
  RecordPayload payload;
  std::optional<JsonElement> found[std::size(kRecordNames)];
  value.FindMembers(kRecordNames, found, options.caseInsensitiveNames);
  if (const auto& v = found[0]) payload.Accepted = SdkJson::ReadInt32(*v);
  if (const auto& v = found[1]) payload.Duplicates = SdkJson::ReadInt32(*v);
  if (const auto& v = found[2]) payload.Quarantined = SdkJson::ReadInt32(*v);
  if (const auto& v = found[3]) payload.Rejected = SdkJson::ReadInt32(*v);
  if (const auto& v = found[4]) {
    payload.Results = json_lists::ReadList<ItemPayload>(
        *v, [&](const JsonElement& item) { return SdkJsonContext<ItemPayload>::Read(item, options); });
  }
  return payload;
}

}  // namespace quorvel
