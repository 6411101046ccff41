// SPDX-License-Identifier: Apache-2.0
#include "sdk/usage/usage_report_manager.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <utility>

#include "sdk/base/error_code_text.h"
#include "sdk/base/null_license_logger.h"
#include "sdk/base/process_wide.h"
#include "sdk/base/sdk_error_code.h"
#include "sdk/base/sdk_errors.h"
#include "sdk/base/sdk_json.h"
#include "sdk/base/sdk_text.h"
#include "sdk/base/shared_slot.h"
#include "sdk/config/platform.h"
#include "sdk/config/sdk_configuration.h"
#include "sdk/transport/http_client.h"
#include "sdk/transport/http_types.h"
#include "sdk/transport/sdk_http_helper.h"
#include "sdk/usage/usage_report_event.h"
#include "sdk/usage/usage_report_manager_detail.h"

namespace quorvel {
namespace {

constexpr std::string_view kReportPath = "/usage/v1/app/events";
constexpr std::string_view kUsagePath = "/usage/v1/app/usage";
constexpr std::string_view kLicenseKeyHeader = "X-License-Key";
constexpr std::string_view kHardwareIdHeader = "X-Hardware-Id";
constexpr std::string_view kDefaultMeter = "llm";
constexpr std::string_view kUnexpectedResponse = "The server returned an unexpected usage response.";
// A refusal's texts go into the reply and the log on every call: a server's megabytes are cut to this.
constexpr std::size_t kRefusalTextLimit = 4096;
constexpr std::size_t kServerCodeLimit = 64;
constexpr std::string_view kUnsendableKey =
    "The license key holds characters that cannot be sent in a request header.";

// A key no request can carry is refused before the first attempt: sending again cannot help.
bool IsSendableKey(const std::string& licenseKey) { return IsFieldValue(text::Trim(licenseKey)); }

// The events of one batch: some of the application's events, or a range of events already written.
struct Batch {
  std::span<const UsageEvent* const> events;
  const ReportBodyEvents* written = nullptr;
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return written ? end - begin : events.size(); }
};

SharedSlot<ILicenseLogger>& CurrentLogger() {
  static constinit ProcessWide<SharedSlot<ILicenseLogger>> logger;
  return logger.Get([] { return new SharedSlot<ILicenseLogger>(NullLicenseLogger::Instance()); });
}

// Read once: the identifier does not change while the process lives.
const std::optional<std::string>& DeviceIdentifier() {
  static constinit ProcessWide<const std::optional<std::string>> id;
  return id.Get([] { return new std::optional<std::string>(platform::DeviceId()); });
}

bool IsSuccessStatus(int status) { return status >= 200 && status <= 299; }

// The server's own counts are not trusted: a report's counts always match the per-event results it returns.
void CountResults(UsageReportResult& result) {
  result.Accepted = result.Duplicates = result.Quarantined = result.Rejected = 0;
  for (const UsageEventResult& item : result.Results) {
    if (item.Status == "accepted")
      ++result.Accepted;
    else if (item.Status == "duplicate")
      ++result.Duplicates;
    else if (item.Status == "quarantined")
      ++result.Quarantined;
    else if (item.Status == "rejected")
      ++result.Rejected;
  }
}

void ThrowIfCancelled(const std::stop_token& token) {
  if (token.stop_requested()) throw OperationCancelledError();
}

void WaitBeforeRetry(std::chrono::milliseconds delay, const std::stop_token& token) {
  std::mutex mutex;
  std::condition_variable_any wakeUp;
  std::unique_lock lock(mutex);
  wakeUp.wait_for(lock, token, delay, [] { return false; });
  ThrowIfCancelled(token);
}

// Percent-encodes everything but the unreserved characters, upper-case hex.
std::string EscapeDataString(std::string_view value) {
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      text::AppendHex(out, c, 2, text::HexCase::Upper);
    }
  }
  return out;
}

// The one place where an exchange with the server happens; the caller waits for the answer anyway, so it
// runs on the caller's thread, which may do work of its own while the answer is on its way.
HttpResponse Exchange(HttpRequest request, const std::stop_token& token,
                      const HttpClient::WhileWaiting& whileWaiting = {}) {
  return SdkHttpHelper::Client().Exchange(std::move(request), token, whileWaiting);
}

// Both exchanges in three steps: build the request, send it (Exchange), read the answer. They differ in the
// request and in the payload read from a success; a refusal is mapped the same way for both.

struct Refusal {
  std::string code;
  std::string message;
};

Refusal ReadRefusal(const HttpResponse& response) {
  std::string code = detail::UsageReportSteps::ErrorCode(response.status, response.body);
  std::string message = detail::UsageReportSteps::Message(response.status, response.body, code);
  return Refusal{std::move(code), std::move(message)};
}

UsageReportRequest NormaliseBatch(std::span<const UsageEvent* const> events) {
  UsageReportRequest body;
  body.Events.reserve(events.size());
  for (const UsageEvent* event : events) body.Events.push_back(detail::UsageReportSteps::Normalise(*event));
  return body;
}

JsonContent BuildReportBody(const Batch& batch) {
  if (batch.written)
    return JsonContent{batch.written->Body(batch.begin, batch.end), std::string(SdkJson::kContentType)};
  return SdkJson::Content(NormaliseBatch(batch.events));
}

HttpRequest BuildReportRequest(const std::string& endpoint, const std::string& licenseKey,
                               JsonContent content) {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint + std::string(kReportPath);
  request.body = std::move(content.body);
  request.contentType = std::move(content.contentType);
  request.AddHeader(kLicenseKeyHeader, text::Trim(licenseKey));
  if (const auto& deviceId = DeviceIdentifier(); deviceId && !deviceId->empty()) {
    request.AddHeader(kHardwareIdHeader, *deviceId);
  }
  SdkHttpHelper::AddAuthHeader(request);
  return request;
}

HttpRequest BuildUsageRequest(const std::string& licenseKey, std::string url) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.AddHeader(kLicenseKeyHeader, text::Trim(licenseKey));
  SdkHttpHelper::AddAuthHeader(request);
  return request;
}

UsageReportResult ReadReportAnswer(const HttpResponse& response, ILicenseLogger& logger) {
  if (!IsSuccessStatus(response.status)) {
    Refusal refusal = ReadRefusal(response);
    logger.Log(LicenseLogLevel::Warning, "UsageReportManager.ReportAsync failed: {0} ({1})",
               {refusal.message, refusal.code});
    return UsageReportResult::Failure(std::move(refusal.message), ErrorCodeText(std::move(refusal.code)));
  }
  auto envelope = detail::UsageReportSteps::TryDeserializeRecord(response.body);
  if (!envelope || !envelope->Data) {
    return UsageReportResult::Failure(std::string(kUnexpectedResponse), SdkErrorCode::InvalidResponse);
  }
  RecordPayload& payload = *envelope->Data;
  UsageReportResult result;
  result.Success = true;
  result.Accepted = payload.Accepted;
  result.Duplicates = payload.Duplicates;
  result.Quarantined = payload.Quarantined;
  result.Rejected = payload.Rejected;
  if (payload.Results) {
    result.Results.reserve(payload.Results->size());
    for (ItemPayload& item : *payload.Results)
      result.Results.push_back(UsageEventResult::From(std::move(item)));
  }
  return result;
}

LicenseUsageResult ReadUsageAnswer(const HttpResponse& response) {
  if (!IsSuccessStatus(response.status)) {
    Refusal refusal = ReadRefusal(response);
    return LicenseUsageResult::Failure(std::move(refusal.message), ErrorCodeText(std::move(refusal.code)));
  }
  auto envelope = detail::UsageReportSteps::TryDeserializeUsage(response.body);
  if (!envelope || !envelope->Data) {
    return LicenseUsageResult::Failure(std::string(kUnexpectedResponse), SdkErrorCode::InvalidResponse);
  }
  const UsagePayload& payload = *envelope->Data;
  LicenseUsageResult result;
  result.Success = true;
  result.From = payload.From;
  result.To = payload.To;
  result.LastEventAt = payload.LastEventAt;
  result.AppReportingAllowed = payload.AppReportingAllowed;
  result.Totals = detail::UsageReportSteps::ToTotals(payload.Total);
  if (payload.ByModel) {
    result.ByModel.reserve(payload.ByModel->size());
    for (const auto& totals : *payload.ByModel)
      result.ByModel.push_back(detail::UsageReportSteps::ToTotals(totals));
  }
  return result;
}

// What an exchange that ended in an error (not a cancellation) answers.
UsageReportResult Unreachable(const std::exception& error, ILicenseLogger& logger) {
  logger.Log(LicenseLogLevel::Error, "UsageReportManager.ReportAsync error: {0}",
             {std::string(error.what())});
  return UsageReportResult::Failure(
      "Could not reach the licensing server to report usage. Send the same reports again.",
      SdkErrorCode::NetworkError);
}

// A batch's body built ahead, while the batch before it waits for its answer; taken by its first attempt.
struct PreparedBody {
  std::optional<JsonContent> content;

  JsonContent Take(Batch batch) {
    if (!content) return BuildReportBody(batch);
    JsonContent taken = std::move(*content);
    content.reset();
    return taken;
  }
};

// next, when given, is the batch after this one: its body is built while this one's answer is awaited.
// Building it never throws here; a body that could not be built is built again when its batch is due.
UsageReportResult SendAsync(const std::string& licenseKey, Batch batch, PreparedBody& body,
                            std::optional<Batch> next, PreparedBody& nextBody, const std::stop_token& token) {
  std::shared_ptr<ILicenseLogger> logger = UsageReportManager::Logger();
  // The body of a batch is made only shortly before the batch is sent, so a large report never holds all
  // of them.
  JsonContent content = body.Take(batch);
  logger->Log(LicenseLogLevel::Debug, "UsageReportManager.ReportAsync: license={0} items={1}",
              {SdkHttpHelper::MaskKey(licenseKey), batch.size()});
  HttpClient::WhileWaiting prepareNext;
  if (next && !nextBody.content) {
    prepareNext = [&nextBody, next] {
      try {
        nextBody.content = BuildReportBody(*next);
      } catch (...) {
        nextBody.content.reset();
      }
    };
  }
  try {
    HttpRequest request =
        BuildReportRequest(SdkConfiguration::ServerBaseEndpoint(), licenseKey, std::move(content));
    ThrowIfCancelled(token);
    const HttpResponse response = Exchange(std::move(request), token, prepareNext);
    return ReadReportAnswer(response, *logger);
  } catch (const OperationCancelledError&) {
    throw;
  } catch (const std::exception& error) {
    return Unreachable(error, *logger);
  }
}

UsageReportResult SendWithRetryAsync(const std::string& licenseKey, Batch batch, PreparedBody& body,
                                     std::optional<Batch> next, PreparedBody& nextBody, int32_t maxAttempts,
                                     const std::stop_token& token) {
  std::shared_ptr<ILicenseLogger> logger = UsageReportManager::Logger();
  for (int32_t attempt = 1;; ++attempt) {
    UsageReportResult result = SendAsync(licenseKey, batch, body, next, nextBody, token);
    if (result.Success || !result.IsRetryable() || attempt >= maxAttempts) return result;
    logger->Log(LicenseLogLevel::Warning,
                "UsageReportManager: attempt {0}/{1} failed with {2}; re-sending the same event ids.",
                {attempt, maxAttempts, result.ErrorCode});
    WaitBeforeRetry(std::chrono::milliseconds(int64_t{attempt} * UsageReportManager::kRetryDelayMilliseconds),
                    token);
  }
}

template <class T>
std::optional<ApiEnvelope<T>> TryDeserialize(const std::optional<std::string>& body) {
  if (text::IsNullOrWhiteSpace(body)) return std::nullopt;
  try {
    return SdkJson::Deserialize<ApiEnvelope<T>>(*body, &SdkJson::ReadOptions());
  } catch (...) {
    return std::nullopt;  // an unreadable answer is the same as one without data
  }
}

}  // namespace

void UsageReportManager::SetLogger(std::shared_ptr<ILicenseLogger> logger) {
  CurrentLogger().Store(logger ? std::move(logger) : NullLicenseLogger::Instance());
}

std::shared_ptr<ILicenseLogger> UsageReportManager::Logger() { return CurrentLogger().Load(); }

std::optional<UsageReportResult> UsageReportManager::KeyRefusal(
    const std::optional<std::string>& licenseKey) {
  if (text::IsNullOrWhiteSpace(licenseKey)) {
    return UsageReportResult::Failure("A license key is required to report usage.",
                                      SdkErrorCode::InvalidLicense);
  }
  if (!IsSendableKey(*licenseKey))
    return UsageReportResult::Failure(std::string(kUnsendableKey), SdkErrorCode::InvalidLicense);
  return std::nullopt;
}

namespace {

// A report of count events, batchAt(start) giving the batch that begins at start.
template <class BatchAt>
UsageReportResult ReportBatches(const std::string& licenseKey, std::size_t count, const BatchAt& batchAt,
                                int32_t maxAttempts, const std::stop_token& token) {
  if (count == 0)
    return UsageReportResult::Failure("There is no usage to report.", SdkErrorCode::InvalidBatch);

  const int32_t attempts = std::max<int32_t>(1, maxAttempts);
  std::vector<UsageEventResult> collected;
  collected.reserve(count);
  PreparedBody body, nextBody;
  for (std::size_t start = 0; start < count; start += UsageReportManager::kBatchSize) {
    const Batch batch = batchAt(start);
    const std::size_t nextStart = start + UsageReportManager::kBatchSize;
    const std::optional<Batch> next =
        nextStart < count ? std::optional<Batch>(batchAt(nextStart)) : std::nullopt;
    UsageReportResult batchResult =
        SendWithRetryAsync(licenseKey, batch, body, next, nextBody, attempts, token);
    std::swap(body, nextBody);
    if (batchResult.Success) {
      std::move(batchResult.Results.begin(), batchResult.Results.end(), std::back_inserter(collected));
      continue;
    }
    // Later batches are not sent; what already reached the server is returned so the caller can tell
    // which events to send again.
    if (collected.empty()) return batchResult;
    UsageReportResult partial;
    partial.ErrorCode = std::move(batchResult.ErrorCode);
    partial.Message = std::move(batchResult.Message);
    partial.Results = std::move(collected);
    CountResults(partial);
    return partial;
  }
  UsageReportResult result;
  result.Success = true;
  result.Results = std::move(collected);
  CountResults(result);
  return result;
}

}  // namespace

UsageReportResult UsageReportManager::Report(const std::optional<std::string>& licenseKey,
                                             const std::vector<std::optional<UsageEvent>>& events,
                                             int32_t maxAttempts, const std::stop_token& token) {
  if (auto refusal = KeyRefusal(licenseKey)) return std::move(*refusal);
  std::vector<const UsageEvent*> present;
  present.reserve(events.size());
  for (const auto& event : events) {
    if (event) present.push_back(&*event);
  }
  return ReportBatches(
      *licenseKey, present.size(),
      [&present](std::size_t start) {
        return Batch{{present.data() + start, std::min(kBatchSize, present.size() - start)}};
      },
      maxAttempts, token);
}

UsageReportResult UsageReportManager::Report(const std::optional<std::string>& licenseKey,
                                             const ReportBodyEvents& events, int32_t maxAttempts,
                                             const std::stop_token& token) {
  if (auto refusal = KeyRefusal(licenseKey)) return std::move(*refusal);
  return ReportBatches(
      *licenseKey, events.Size(),
      [&events](std::size_t start) {
        return Batch{{}, &events, start, std::min(start + kBatchSize, events.Size())};
      },
      maxAttempts, token);
}

LicenseUsageResult UsageReportManager::GetUsage(const std::optional<std::string>& licenseKey,
                                                const std::optional<DateTime>& from,
                                                const std::optional<DateTime>& to,
                                                const std::stop_token& token) {
  if (text::IsNullOrWhiteSpace(licenseKey)) {
    return LicenseUsageResult::Failure("A license key is required to read usage.",
                                       SdkErrorCode::InvalidLicense);
  }
  if (!IsSendableKey(*licenseKey))
    return LicenseUsageResult::Failure(std::string(kUnsendableKey), SdkErrorCode::InvalidLicense);
  std::shared_ptr<ILicenseLogger> logger = UsageReportManager::Logger();
  // An unconfigured endpoint is a configuration error of the caller, not an answer: it is not caught.
  std::string url = SdkConfiguration::ServerBaseEndpoint() + std::string(kUsagePath);
  char separator = '?';
  for (const auto& [name, bound] : {std::pair{"from=", &from}, std::pair{"to=", &to}}) {
    if (!*bound) continue;
    url += separator;
    url += name;
    url += detail::UsageReportSteps::QueryInstant(**bound);
    separator = '&';
  }

  try {
    HttpRequest request = BuildUsageRequest(*licenseKey, std::move(url));
    ThrowIfCancelled(token);
    const HttpResponse response = Exchange(std::move(request), token);
    return ReadUsageAnswer(response);
  } catch (const OperationCancelledError&) {
    throw;
  } catch (const std::exception& error) {
    logger->Log(LicenseLogLevel::Error, "UsageReportManager.GetUsageAsync error: {0}",
                {std::string(error.what())});
    return LicenseUsageResult::Failure("Could not reach the licensing server to read usage.",
                                       SdkErrorCode::NetworkError);
  }
}

std::future<UsageReportResult> UsageReportManager::ReportAsync(std::optional<std::string> licenseKey,
                                                               std::vector<std::optional<UsageEvent>> events,
                                                               int32_t maxAttempts, std::stop_token token) {
  return std::async(std::launch::deferred,
                    [licenseKey = std::move(licenseKey), events = std::move(events), maxAttempts,
                     token = std::move(token)] { return Report(licenseKey, events, maxAttempts, token); });
}

std::future<LicenseUsageResult> UsageReportManager::GetUsageAsync(std::optional<std::string> licenseKey,
                                                                  std::optional<DateTime> from,
                                                                  std::optional<DateTime> to,
                                                                  std::stop_token token) {
  return std::async(std::launch::deferred,
                    [licenseKey = std::move(licenseKey), from, to, token = std::move(token)] {
                      return GetUsage(licenseKey, from, to, token);
                    });
}

void UsageReportManager::WarmUp() {
  (void)DeviceIdentifier();
  (void)Logger();
  (void)SdkHttpHelper::Client();
}

struct UsageReportManager::BatchPost::State {
  std::mutex mutex;
  std::condition_variable_any answered;
  bool done = false;
  std::optional<HttpResponse> response;
  std::exception_ptr error;
  std::optional<UsageReportResult> read;  // a success, read on the client's thread
  std::shared_ptr<ILicenseLogger> logger;
};

UsageReportManager::BatchPost UsageReportManager::StartBatch(const std::string& endpoint,
                                                             const std::string& licenseKey,
                                                             std::vector<const UsageEvent*> batch,
                                                             std::shared_ptr<const void> owner,
                                                             std::stop_token token) {
  auto state = std::make_shared<BatchPost::State>();
  state->logger = Logger();
  if (!IsSendableKey(licenseKey)) {
    state->read = UsageReportResult::Failure(std::string(kUnsendableKey), SdkErrorCode::InvalidLicense);
    state->done = true;
    return BatchPost(state);
  }
  state->logger->Log(LicenseLogLevel::Debug, "UsageReportManager.ReportAsync: license={0} items={1}",
                     {SdkHttpHelper::MaskKey(licenseKey), batch.size()});
  auto build = [endpoint, licenseKey, batch = std::move(batch), owner = std::move(owner)] {
    return BuildReportRequest(endpoint, licenseKey, BuildReportBody(Batch{batch}));
  };
  // Only a success is read here: it logs nothing. A refusal or an error is read by the waiter, whose thread
  // may log and upload.
  auto completion = [state](std::optional<HttpResponse> response, std::exception_ptr error) {
    std::optional<UsageReportResult> read;
    if (!error && response && IsSuccessStatus(response->status)) {
      try {
        read = ReadReportAnswer(*response, *NullLicenseLogger::Instance());
      } catch (...) {
        read.reset();
      }
    }
    std::lock_guard lock(state->mutex);
    state->response = std::move(response);
    state->error = error;
    state->read = std::move(read);
    state->done = true;
    state->answered.notify_all();
  };
  try {
    SdkHttpHelper::Client().Send(std::move(build), std::move(completion), std::move(token));
  } catch (...) {
    std::lock_guard lock(state->mutex);
    if (!state->done) {
      state->error = std::current_exception();
      state->done = true;
    }
  }
  return BatchPost(state);
}

UsageBatchAnswer UsageReportManager::BatchPost::Wait(const std::stop_token& token) {
  std::unique_lock lock(state_->mutex);
  if (!state_->answered.wait(lock, token, [&] { return state_->done; })) throw OperationCancelledError();
  UsageBatchAnswer answer;
  if (state_->response) {
    answer.Status = state_->response->status;
    answer.RetryAfter = state_->response->Header("Retry-After");
  }
  if (state_->read) {
    answer.Result = *state_->read;
    return answer;
  }
  try {
    if (state_->error) std::rethrow_exception(state_->error);
    answer.Result = ReadReportAnswer(*state_->response, *state_->logger);
  } catch (const OperationCancelledError&) {
    throw;
  } catch (const std::exception& error) {
    answer.Result = Unreachable(error, *state_->logger);
  }
  return answer;
}

namespace {

SdkErrorCode StatusErrorCode(int status) {
  switch (status) {
    case 401:
      return SdkErrorCode::Unauthorized;
    case 403:
      return SdkErrorCode::AccessDenied;
    case 404:
      return SdkErrorCode::NotFound;
    case 408:
      return SdkErrorCode::NetworkError;
    case 429:
      return SdkErrorCode::RateLimited;
    default:
      return status >= 500 ? SdkErrorCode::ServerError : SdkErrorCode::RequestFailed;
  }
}

// A server's code is passed on only when it reads as one: short, visible ASCII only.
bool IsPlausibleCode(std::string_view code) {
  if (code.empty() || code.size() > kServerCodeLimit) return false;
  return std::all_of(code.begin(), code.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// The server's own codes that may come without a message of theirs.
struct ServerCodeMessage {
  std::string_view code;
  std::string_view message;
};
constexpr ServerCodeMessage kServerCodeMessages[] = {
    {"UsageDisabled", "The usage counter is turned off for this product."},
    {"ApiKeyNotForProduct", "This API key does not belong to the product of this license."},
    {"AppReportingDisabled", "This product does not accept usage reported by the app."},
};

}  // namespace

std::string detail::UsageReportSteps::ErrorCode(int status, const std::optional<std::string>& body) {
  if (auto serverCode = ServerErrorCode(body); serverCode && IsPlausibleCode(*serverCode)) return *serverCode;
  return std::string(ErrorCodeName(StatusErrorCode(status)));
}

std::string detail::UsageReportSteps::Message(int status, const std::optional<std::string>& body,
                                              const std::string& code) {
  std::string friendly = SdkHttpHelper::GetFriendlyError(status, body);
  if (!text::EqualsIgnoreCase(friendly, code)) return text::Cut(friendly, kRefusalTextLimit);
  // The server sent nothing but its code: say what the well-known codes mean.
  if (code == ErrorCodeName(SdkErrorCode::RateLimited)) return "Too many usage reports; try again shortly.";
  for (const ServerCodeMessage& known : kServerCodeMessages) {
    if (code == known.code) return std::string(known.message);
  }
  return text::Cut(friendly, kRefusalTextLimit);
}

std::optional<std::string> detail::UsageReportSteps::ServerErrorCode(const std::optional<std::string>& body) {
  if (text::IsNullOrWhiteSpace(body)) return std::nullopt;
  try {
    JsonDocument document = JsonDocument::Parse(*body);
    std::optional<JsonElement> code = document.Root().Get("errorCode");
    if (!code || !code->IsString()) return std::nullopt;
    return std::string(code->GetString());
  } catch (...) {
    return std::nullopt;  // a refusal whose body is not JSON simply carries no code
  }
}

UsageReportEvent detail::UsageReportSteps::Normalise(const UsageEvent& event) {
  std::string meter = text::Trim(event.Meter);
  if (meter.empty()) meter = kDefaultMeter;
  std::optional<DateTime> occurredAt;
  if (event.OccurredAt) occurredAt = event.OccurredAt->ToUtcUnzonedAsUtc();
  return UsageReportEvent(text::Trim(event.EventId), std::move(meter), text::Trim(event.Model),
                          event.InputTokens, event.OutputTokens, event.CachedInputTokens,
                          event.CacheWriteTokens, event.ReasoningTokens, event.Quantity, occurredAt);
}

UsageTotals detail::UsageReportSteps::ToTotals(const std::optional<TotalsPayload>& payload) {
  if (!payload) return UsageTotals{};
  return UsageTotals{payload->Meter,
                     payload->Model,
                     payload->EventCount,
                     payload->InputTokens,
                     payload->OutputTokens,
                     payload->CachedInputTokens,
                     payload->CacheWriteTokens,
                     payload->ReasoningTokens,
                     payload->Quantity};
}

std::optional<ApiEnvelope<RecordPayload>> detail::UsageReportSteps::TryDeserializeRecord(
    const std::optional<std::string>& body) {
  return TryDeserialize<RecordPayload>(body);
}

std::optional<ApiEnvelope<UsagePayload>> detail::UsageReportSteps::TryDeserializeUsage(
    const std::optional<std::string>& body) {
  return TryDeserialize<UsagePayload>(body);
}

std::string detail::UsageReportSteps::QueryInstant(const DateTime& value) {
  return EscapeDataString(value.ToUtcUnzonedAsUtc().ToReplyString());
}

}  // namespace quorvel
