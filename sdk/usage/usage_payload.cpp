#include "sdk/usage/usage_payload.h"

#include <iterator>
#include <string_view>

#include "sdk/usage/api_envelope.h"

namespace quorvel {

namespace {

constexpr std::string_view kTotalsNames[] = {"meter",
                                             "model",
                                             "eventCount",
                                             "inputTokens",
                                             "outputTokens",
                                             "cachedInputTokens",
                                             "cacheWriteTokens",
                                             "reasoningTokens",
                                             "quantity"};
constexpr int64_t TotalsPayload::*kCounts[] = {
    &TotalsPayload::EventCount,        &TotalsPayload::InputTokens,      &TotalsPayload::OutputTokens,
    &TotalsPayload::CachedInputTokens, &TotalsPayload::CacheWriteTokens, &TotalsPayload::ReasoningTokens,
    &TotalsPayload::Quantity};
static_assert(std::size(kCounts) + 2 == std::size(kTotalsNames), "every count has its name");

constexpr std::string_view kUsageNames[] = {"from",    "to",          "total",
                                            "byModel", "lastEventAt", "appReportingAllowed"};

}  // namespace

// Members are found in one pass and read in declaration order.
TotalsPayload SdkJsonContext<TotalsPayload>::Read(const JsonElement& value, const JsonReadOptions& options) {
  SdkJson::RequireObject(value);
  TotalsPayload totals;
  std::optional<JsonElement> found[std::size(kTotalsNames)];
  value.FindMembers(kTotalsNames, found, options.caseInsensitiveNames);
  if (const auto& v = found[0]) totals.Meter = SdkJson::ReadString(*v);
  if (const auto& v = found[1]) totals.Model = SdkJson::ReadString(*v);
  for (std::size_t i = 0; i < std::size(kCounts); ++i) {
    if (const auto& v = found[i + 2]) totals.*kCounts[i] = SdkJson::ReadInt64(*v);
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
  std::optional<JsonElement> found[std::size(kUsageNames)];
  value.FindMembers(kUsageNames, found, options.caseInsensitiveNames);
  if (const auto& v = found[0]) payload.From = SdkJson::ReadDateTime(*v);
  if (const auto& v = found[1]) payload.To = SdkJson::ReadDateTime(*v);
  if (const auto& v = found[2]) payload.Total = readTotals(*v);
  if (const auto& v = found[3]) {
    payload.ByModel = json_lists::ReadList<std::optional<TotalsPayload>>(*v, readTotals);
  }
  if (const auto& v = found[4]) payload.LastEventAt = SdkJson::ReadOptionalDateTime(*v);
  if (const auto& v = found[5]) payload.AppReportingAllowed = SdkJson::ReadBool(*v);
  return payload;
}

}  // namespace quorvel
