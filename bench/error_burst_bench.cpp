// Error burst: 1,000 Error entries (file + one upload each) against the same 1,000 entries that only go to
// the file, measured on the caller's thread. Afterwards every upload must have reached the server and
// written its outcome line, and the process must have no more threads than before the burst.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench/support/bench_support.h"
#include "sdk/config/sdk_configuration.h"
#include "sdk/logging/combined_license_logger.h"
#include "tests/support/test_hooks.h"

namespace qb = quorvel::bench;
using quorvel::LicenseLogLevel;

namespace {

constexpr int kEntries = 1'000;
constexpr const char* kSent = "Log successfully sent to dashboard server.";

long long CountOccurrences(const std::string& path, const std::string& needle) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  long long count = 0;
  while (std::getline(in, line)) count += line.find(needle) != std::string::npos;
  return count;
}

// Uploads finish on the HTTP client's thread; waits (bounded) until the server and the file both show them.
bool AwaitUploads(const std::string& path, long long logRequests, long long sentLines) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (qb::FetchStats().logRequests >= logRequests && CountOccurrences(path, kSent) >= sentLines)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr,
               "check failed: uploads: server %lld of %lld, outcome lines %lld of %lld, failures %lld\n",
               qb::FetchStats().logRequests, logRequests, CountOccurrences(path, kSent), sentLines,
               CountOccurrences(path, "dashboard server"));
  std::ifstream in(path, std::ios::binary);
  std::string line;
  int shown = 0;
  while (std::getline(in, line) && shown < 4) {
    if (line.find("Exception") != std::string::npos || line.find("Failed to send") != std::string::npos) {
      std::fprintf(stderr, "  %s\n", line.c_str());
      ++shown;
    }
  }
  return false;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/qv-bench-burst-XXXXXX";
  if (!mkdtemp(pattern)) qb::Fail("mkdtemp failed");
  const std::string folder = pattern;
  quorvel::test_hooks::SetApplicationBaseDirectory(folder + "/");
  quorvel::SdkConfiguration::Settings()->SetServerBaseEndpoint(qb::ApiEndpoint());
  const int reps = qb::Repetitions(7);

  auto logger = std::make_shared<quorvel::CombinedLicenseLogger>(LicenseLogLevel::Debug,
                                                                 LicenseLogLevel::Error, std::nullopt);
  const std::string path = logger->LogFilePath();
  const std::optional<std::string> message =
      "UsageReportManager.ReportAsync error: Couldn't connect to server (the bench's burst)";

  // Warm-up: the HTTP client and its thread exist from now on.
  const qb::ServerStats start = qb::FetchStats();
  logger->Log(LicenseLogLevel::Error, message);
  bool ok = AwaitUploads(path, start.logRequests + 1, 1);
  const int threadsBefore = qb::ThreadCount();

  std::vector<double> oursTimes, rawTimes;
  long long uploads = 1;
  int maxThreadsAfterBurst = threadsBefore, maxThreadsSettled = threadsBefore;
  for (int r = 0; r < reps && ok; ++r) {
    int64_t begin = qb::NowNs();
    for (int i = 0; i < kEntries; ++i) logger->Log(LicenseLogLevel::Warning, message);
    rawTimes.push_back(static_cast<double>(qb::NowNs() - begin));

    begin = qb::NowNs();
    for (int i = 0; i < kEntries; ++i) logger->Log(LicenseLogLevel::Error, message);
    oursTimes.push_back(static_cast<double>(qb::NowNs() - begin));
    maxThreadsAfterBurst = std::max(maxThreadsAfterBurst, qb::ThreadCount());

    uploads += kEntries;
    ok = AwaitUploads(path, start.logRequests + uploads, uploads);
    maxThreadsSettled = std::max(maxThreadsSettled, qb::ThreadCount());
  }

  const qb::ServerStats delta = qb::FetchStats() - start;
  const long long sent = CountOccurrences(path, kSent);
  const long long warnings = CountOccurrences(path, "[WARNING    ] Quorvel: UsageReportManager");
  const long long errors = CountOccurrences(path, "[ERROR      ] Quorvel: UsageReportManager");
  const bool linesOk = warnings == static_cast<long long>(reps) * kEntries && errors == uploads;
  const bool threadsFlat = maxThreadsAfterBurst == threadsBefore && maxThreadsSettled == threadsBefore;
  char note[240];
  std::snprintf(note, sizeof note,
                "%lld uploads counted by the server, %lld outcome lines; threads %d before, at most %d after",
                delta.logRequests, sent, threadsBefore, std::max(maxThreadsAfterBurst, maxThreadsSettled));
  qb::Row row =
      qb::TimedRow("error burst (1,000 Error entries, caller time)", qb::Median(oursTimes),
                   qb::Median(rawTimes), 1.5, false, ok && linesOk && delta.logRequests == uploads, note);
  if (row.verdict == "met" && !threadsFlat) row.verdict = "MISSED";
  if (!linesOk)
    row.note = "file holds " + std::to_string(warnings) + " file-only and " + std::to_string(errors) +
               " Error lines";
  qb::EmitRow(row);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
