/* SPDX-License-Identifier: Apache-2.0 */
#pragma once
// The process-wide reporter: sends usage events in batches of 100 with bounded attempts and reads totals.
// Operations run on the thread that waits for their future; the shared HTTP client's thread does the I/O.
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "sdk/base/date_time.h"
#include "sdk/base/ilicense_logger.h"
#include "sdk/usage/api_envelope.h"
#include "sdk/usage/license_usage_result.h"
#include "sdk/usage/record_payload.h"
#include "sdk/usage/report_body_events.h"
#include "sdk/usage/usage_event.h"
#include "sdk/usage/usage_payload.h"
#include "sdk/usage/usage_report_event.h"
#include "sdk/usage/usage_report_result.h"

namespace quorvel {

// One batch's exchange as a caller that keeps its own retry schedule needs it.
struct UsageBatchAnswer {
  UsageReportResult Result;
  int Status = 0;                         // 0 when no answer came
  std::optional<std::string> RetryAfter;  // the answer's Retry-After header, as sent
};

class UsageReportManager {
 public:
  static constexpr std::size_t kBatchSize = 100;
  static constexpr int kRetryDelayMilliseconds = 500;

  // None sets the shared null logger. The last caller wins for every operation that starts afterwards.
  static void SetLogger(std::shared_ptr<ILicenseLogger> logger);
  static std::shared_ptr<ILicenseLogger> Logger();

  // Absent entries are dropped. Cancellation (and the HTTP time limit) ends the future with
  // OperationCancelledError / TimeoutError instead of a result.
  static std::future<UsageReportResult> ReportAsync(std::optional<std::string> licenseKey,
                                                    std::vector<std::optional<UsageEvent>> events,
                                                    int32_t maxAttempts, std::stop_token token = {});
  // An unconfigured endpoint ends the future with the configuration error instead of a result.
  static std::future<LicenseUsageResult> GetUsageAsync(std::optional<std::string> licenseKey,
                                                       std::optional<DateTime> from,
                                                       std::optional<DateTime> to,
                                                       std::stop_token token = {});
  // The same work done on the calling thread, for callers that wait anyway: errors are thrown.
  static UsageReportResult Report(const std::optional<std::string>& licenseKey,
                                  const std::vector<std::optional<UsageEvent>>& events, int32_t maxAttempts,
                                  const std::stop_token& token = {});
  // The same report of events already written for their bodies.
  static UsageReportResult Report(const std::optional<std::string>& licenseKey,
                                  const ReportBodyEvents& events, int32_t maxAttempts,
                                  const std::stop_token& token = {});
  static LicenseUsageResult GetUsage(const std::optional<std::string>& licenseKey,
                                     const std::optional<DateTime>& from, const std::optional<DateTime>& to,
                                     const std::stop_token& token = {});
  // What a report of this key answers before anything is sent ("InvalidLicense"); none when it can be sent.
  static std::optional<UsageReportResult> KeyRefusal(const std::optional<std::string>& licenseKey);
  // Makes the process-wide objects of a report exist, on the calling thread: a thread that sends in the
  // background then never holds a first-use initialisation that a fork could catch half done.
  static void WarmUp();
  // One attempt at one batch of at most kBatchSize events to the given endpoint, built, sent and read
  // exactly as a report's batch, never retried; started on the HTTP client's background thread, which
  // builds the request, sends it and reads a success there, so that the caller is free meanwhile. The
  // events must stay as they are while `owner` lives; the post keeps it until it is done.
  class BatchPost {
   public:
    struct State;
    explicit BatchPost(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // The batch's answer. Cancellation throws OperationCancelledError.
    UsageBatchAnswer Wait(const std::stop_token& token);

   private:
    std::shared_ptr<State> state_;
  };
  static BatchPost StartBatch(const std::string& endpoint, const std::string& licenseKey,
                              std::vector<const UsageEvent*> batch, std::shared_ptr<const void> owner,
                              std::stop_token token);
};

}  // namespace quorvel
