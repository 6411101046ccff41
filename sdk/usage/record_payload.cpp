#include "sdk/usage/record_payload.h"

#include "sdk/usage/api_envelope.h"

namespace quorvel {

ItemPayload SdkJsonContext<ItemPayload>::Read(const JsonElement& value, const JsonReadOptions& options) {
  ItemPayload item;
  if (value.IsNull()) return item;
  SdkJson::RequireObject(value);
  if (auto v = SdkJson::Member(value, "eventId", options)) item.EventId = SdkJson::ReadString(*v);
  if (auto v = SdkJson::Member(value, "status", options)) item.Status = SdkJson::ReadString(*v);
  if (auto v = SdkJson::Member(value, "code", options)) item.Code = SdkJson::ReadString(*v);
  if (auto v = SdkJson::Member(value, "message", options)) item.Message = SdkJson::ReadString(*v);
  return item;
}

RecordPayload SdkJsonContext<RecordPayload>::Read(const JsonElement& value, const JsonReadOptions& options) {
  SdkJson::RequireObject(value);
  RecordPayload payload;
  if (auto v = SdkJson::Member(value, "accepted", options)) payload.Accepted = SdkJson::ReadInt32(*v);
  if (auto v = SdkJson::Member(value, "duplicates", options)) payload.Duplicates = SdkJson::ReadInt32(*v);
  if (auto v = SdkJson::Member(value, "quarantined", options)) payload.Quarantined = SdkJson::ReadInt32(*v);
  if (auto v = SdkJson::Member(value, "rejected", options)) payload.Rejected = SdkJson::ReadInt32(*v);
  if (auto v = SdkJson::Member(value, "results", options)) {
    payload.Results = json_lists::ReadList<ItemPayload>(
        *v, [&](const JsonElement& item) { return SdkJsonContext<ItemPayload>::Read(item, options); });
  }
  return payload;
}

}  // namespace quorvel
