#include "sdk/usage/usage_payload.h"

#include "sdk/usage/api_envelope.h"

namespace quorvel {

TotalsPayload SdkJsonContext<TotalsPayload>::Read(const JsonElement& value, const JsonReadOptions& options) {
  SdkJson::RequireObject(value);
  TotalsPayload totals;
  if (auto v = SdkJson::Member(value, "meter", options)) totals.Meter = SdkJson::ReadString(*v);
  if (auto v = SdkJson::Member(value, "model", options)) totals.Model = SdkJson::ReadString(*v);
  struct Count {
    const char* name;
    int64_t TotalsPayload::*member;
  };
  static constexpr Count kCounts[] = {
      {"eventCount", &TotalsPayload::EventCount},
      {"inputTokens", &TotalsPayload::InputTokens},
      {"outputTokens", &TotalsPayload::OutputTokens},
      {"cachedInputTokens", &TotalsPayload::CachedInputTokens},
      {"cacheWriteTokens", &TotalsPayload::CacheWriteTokens},
      {"reasoningTokens", &TotalsPayload::ReasoningTokens},
      {"quantity", &TotalsPayload::Quantity},
  };
  for (const Count& count : kCounts) {
    if (auto v = SdkJson::Member(value, count.name, options)) totals.*count.member = SdkJson::ReadInt64(*v);
  }
  return totals;
}

UsagePayload SdkJsonContext<UsagePayload>::Read(const JsonElement& value, const JsonReadOptions& options) {
  SdkJson::RequireObject(value);
  UsagePayload payload;
  auto readTotals = [&](const JsonElement& item) -> std::optional<TotalsPayload> {
    if (item.IsNull()) return std::nullopt;
    return SdkJsonContext<TotalsPayload>::Read(item, options);
  };
  if (auto v = SdkJson::Member(value, "from", options)) payload.From = SdkJson::ReadDateTime(*v);
  if (auto v = SdkJson::Member(value, "to", options)) payload.To = SdkJson::ReadDateTime(*v);
  if (auto v = SdkJson::Member(value, "total", options)) payload.Total = readTotals(*v);
  if (auto v = SdkJson::Member(value, "byModel", options)) {
    payload.ByModel = json_lists::ReadList<std::optional<TotalsPayload>>(*v, readTotals);
  }
  if (auto v = SdkJson::Member(value, "lastEventAt", options)) payload.LastEventAt = SdkJson::ReadOptionalDateTime(*v);
  if (auto v = SdkJson::Member(value, "appReportingAllowed", options)) {
    payload.AppReportingAllowed = SdkJson::ReadBool(*v);
  }
  return payload;
}

}  // namespace quorvel
