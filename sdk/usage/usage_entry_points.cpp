#include "sdk/usage/usage_entry_points.h"

#include <string_view>

#include "sdk/base/json_arguments.h"
#include "sdk/base/json_reader.h"
#include "sdk/base/sdk_errors.h"
#include "sdk/base/sdk_text.h"

namespace quorvel {
namespace {

// Syntax errors are input errors like every other: one error type for the handlers to answer.
JsonDocument ParseInput(const std::optional<std::string>& text) {
  try {
    return JsonDocument::Parse(text::IsNullOrWhiteSpace(text) ? std::string_view("{}")
                                                              : std::string_view(*text));
  } catch (const JsonError& error) {
    throw FormatError(error.what());
  }
}

int64_t ReadCount(const std::optional<JsonElement>& value, std::string_view name, std::size_t index) {
  if (!value || !value->IsNumber()) return 0;  // "12", null or true count as missing
  if (value->IsInteger()) {
    try {
      return value->GetInt64();
    } catch (const JsonError&) {
    }
  }
  std::string message(name);
  message += " of the event at index ";
  message += std::to_string(index);
  message += " must be a whole number in the signed 64-bit range, without fraction or exponent";
  throw FormatError(message);
}

enum EventMember : std::size_t {
  kEventId,
  kMeter,
  kModel,
  kInputTokens,
  kOutputTokens,
  kCachedInputTokens,
  kCacheWriteTokens,
  kReasoningTokens,
  kQuantity,
  kOccurredAt,
  kEventMemberCount
};

constexpr std::string_view kEventMemberNames[kEventMemberCount] = {
    "eventId",          "meter",           "model",    "inputTokens", "outputTokens", "cachedInputTokens",
    "cacheWriteTokens", "reasoningTokens", "quantity", "occurredAt"};

// One pass over the event's members; then read in a fixed order, so the first bad count reported is the same.
UsageEvent ReadEvent(const JsonElement& element, std::size_t index) {
  std::optional<JsonElement> found[kEventMemberCount];
  element.FindMembers(kEventMemberNames, found, false);
  UsageEvent event;
  if (auto v = JsonArguments::Text(found[kEventId])) event.EventId = std::move(*v);
  if (auto v = JsonArguments::Text(found[kMeter])) event.Meter = std::move(*v);
  if (auto v = JsonArguments::Text(found[kModel])) event.Model = std::move(*v);
  event.InputTokens = ReadCount(found[kInputTokens], kEventMemberNames[kInputTokens], index);
  event.OutputTokens = ReadCount(found[kOutputTokens], kEventMemberNames[kOutputTokens], index);
  event.CachedInputTokens =
      ReadCount(found[kCachedInputTokens], kEventMemberNames[kCachedInputTokens], index);
  event.CacheWriteTokens = ReadCount(found[kCacheWriteTokens], kEventMemberNames[kCacheWriteTokens], index);
  event.ReasoningTokens = ReadCount(found[kReasoningTokens], kEventMemberNames[kReasoningTokens], index);
  event.Quantity = ReadCount(found[kQuantity], kEventMemberNames[kQuantity], index);
  event.OccurredAt = JsonArguments::Date(found[kOccurredAt], kEventMemberNames[kOccurredAt]);
  return event;
}

}  // namespace

std::vector<UsageEvent> ParseUsageEvents(const std::optional<std::string>& eventsJson) {
  JsonDocument document = ParseInput(eventsJson);
  JsonElement root = document.Root();
  std::optional<JsonElement> array;
  if (root.IsArray()) {
    array = root;
  } else if (auto events = root.Get("events"); events && events->IsArray()) {
    array = events;
  }
  if (!array) throw FormatError("expected an object with an events array");

  std::vector<JsonElement> items = array->Items();
  std::vector<UsageEvent> events;
  events.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].IsObject()) throw FormatError("each event must be an object");
    events.push_back(ReadEvent(items[i], i));
  }
  return events;
}

UsageQuery ParseUsageQuery(const std::optional<std::string>& queryJson) {
  JsonDocument document = ParseInput(queryJson);
  JsonElement root = document.Root();
  return UsageQuery{JsonArguments::Date(root, "from"), JsonArguments::Date(root, "to")};
}

void WriteReportResult(JsonWriter& writer, const UsageReportResult& result) {
  writer.Reserve(256 + result.Results.size() * 96);
  writer.StartObject();
  writer.Property("success", result.Success);
  writer.Property("errorCode", result.ErrorCode);
  writer.Property("message", result.Message);
  writer.Property("accepted", result.Accepted);
  writer.Property("duplicates", result.Duplicates);
  writer.Property("quarantined", result.Quarantined);
  writer.Property("rejected", result.Rejected);
  writer.Name("results");
  writer.StartArray();
  for (const UsageEventResult& item : result.Results) {
    writer.StartObject();
    writer.Property("eventId", item.EventId);
    writer.Property("status", item.Status);
    writer.Property("code", item.Code);
    writer.Property("message", item.Message);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
}

void WriteUsage(JsonWriter& writer, const LicenseUsageResult& result) {
  writer.StartObject();
  writer.Property("from", result.From.ToReplyString());
  writer.Property("to", result.To.ToReplyString());
  if (result.LastEventAt) {
    writer.Property("lastEventAt", result.LastEventAt->ToReplyString());
  } else {
    writer.Name("lastEventAt");
    writer.Null();
  }
  writer.Property("appReportingAllowed", result.AppReportingAllowed);
  writer.Name("total");
  WriteTotals(writer, result.Totals);
  writer.Name("byModel");
  writer.StartArray();
  for (const UsageTotals& totals : result.ByModel) WriteTotals(writer, totals);
  writer.EndArray();
  writer.EndObject();
}

void WriteTotals(JsonWriter& writer, const UsageTotals& totals) {
  writer.StartObject();
  writer.Property("meter", totals.Meter);
  writer.Property("model", totals.Model);
  writer.Property("eventCount", totals.EventCount);
  writer.Property("inputTokens", totals.InputTokens);
  writer.Property("outputTokens", totals.OutputTokens);
  writer.Property("cachedInputTokens", totals.CachedInputTokens);
  writer.Property("cacheWriteTokens", totals.CacheWriteTokens);
  writer.Property("reasoningTokens", totals.ReasoningTokens);
  writer.Property("quantity", totals.Quantity);
  writer.Property("totalTokens", totals.TotalTokens());
  writer.EndObject();
}

}  // namespace quorvel
