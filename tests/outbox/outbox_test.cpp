// SPDX-License-Identifier: Apache-2.0
// The outbox through the C interface against a loopback server that counts like the real one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sdk/outbox/outbox_clock.h"
#include "sdk/outbox/outbox_clock_detail.h"
#include "sdk/outbox/outbox_error.h"
#include "sdk/outbox/outbox_store.h"
#include "tests/outbox/outbox_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/recording_logger.h"
#include "tests/support/temp_folder.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::CreateClient;
using testing::Enqueue;
using testing::Events;
using testing::Flush;
using testing::LedgerServer;
using testing::Number;
using testing::Rejected;
using testing::Status;
using testing::TempFolder;

constexpr const char* kKey = "outbox-account-0001";

std::string Options(const std::string& endpoint, const std::string& folder, const std::string& extra = "",
                    const std::string& key = kKey) {
  return R"({"licenseKey":")" + key + R"(","serverEndpoint":")" + endpoint + R"(","outboxFolder":")" +
         folder + "\"" + extra + "}";
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Waits (a condition checked every few milliseconds, up to a generous limit) for what the delivery thread
// does in the background.
template <class Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 6000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// One number read from the file by a connection of the test's own.
std::int64_t FileNumber(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  std::int64_t value = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

bool HasCode(const std::string& reply, const std::string& code) {
  return reply.find(R"("ok":false,"error":{"code":")" + code + "\"") != std::string::npos;
}

TEST(OutboxOptions, OutOfRangeNumbersAreRefusedAndOtherTypesCountAsAbsent) {
  TempFolder folder;
  struct Case {
    std::string extra;
    bool created;
  };
  const Case cases[] = {
      {R"(,"outboxMaxEvents":0)", false},
      {R"(,"outboxMaxEvents":-4)", false},
      {R"(,"outboxMaxAgeHours":0)", false},
      {R"(,"outboxMaxAgeHours":876001)", false},
      {R"(,"outboxMaxEvents":"12")", true},
      {R"(,"outboxMaxAgeHours":1.5)", true},
      {R"(,"outboxMaxEvents":1,"outboxMaxAgeHours":876000)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    std::string reply =
        testing::Take(qv_client_create(Options("http://127.0.0.1:9/api", folder.Path(), c.extra).c_str()));
    if (c.created) {
      EXPECT_TRUE(reply.starts_with(R"({"ok":true,"handle":)")) << reply;
    } else {
      EXPECT_TRUE(reply.starts_with(
          R"({"ok":false,"error":{"code":"InvalidArgument","message":"Invalid client options: )"))
          << reply;
    }
  }
}

TEST(OutboxOptions, WithoutAFolderEveryOutboxCallAnswersNotConfiguredAndNothingIsMade) {
  TempFolder folder;
  const std::string before = fs::current_path();
  // Outbox numbers out of range are not even read without a folder.
  for (const char* options : {R"({"licenseKey":"k-1"})", R"({"licenseKey":"k-1","outboxFolder":"  "})",
                              R"({"licenseKey":"k-1","outboxFolder":7,"outboxMaxEvents":0})"}) {
    SCOPED_TRACE(options);
    const int64_t handle = CreateClient(options);
    for (const std::string& reply :
         {Enqueue(handle, Events("e", 0, 1)), Flush(handle), Status(handle), Rejected(handle)}) {
      EXPECT_EQ(
          reply,
          R"({"ok":false,"error":{"code":"OutboxNotConfigured","message":"This client has no outbox: give \u0022outboxFolder\u0022 in its options to turn it on."}})");
    }
  }
  EXPECT_FALSE(fs::exists(fs::path(before) / OutboxStore::kFileName));
}

TEST(OutboxDelivery, EnqueueStoresWithoutTheNetworkAndFlushDeliversWithTheReportExchange) {
  LedgerServer ledger;
  TempFolder folder;
  const std::string box = folder.File("box");
  const int64_t handle = CreateClient(Options(ledger.Endpoint(), box, R"(,"apiKey":"api-key-1")"));
  // Held replies: a caller that waited on the network would never get its answer.
  ledger.Server().HoldReplies();
  EXPECT_EQ(Enqueue(handle, Events("a", 0, 150)),
            R"({"ok":true,"queued":{"events":150,"alreadyPending":0}})");
  EXPECT_EQ(Enqueue(handle, Events("a", 140, 20)),
            R"({"ok":true,"queued":{"events":10,"alreadyPending":10}})");
  EXPECT_EQ(Enqueue(handle, R"({"events":[{"eventId":" a-0 "},{"eventId":"b"}]})"),
            R"({"ok":true,"queued":{"events":1,"alreadyPending":1}})");
  ledger.Server().ReleaseReplies();
  const std::string flushed = Flush(handle);
  EXPECT_NE(flushed.find(R"("drained":true,"outbox":{"pending":0,"oldestPendingAt":null,"delivered":161,)"),
            std::string::npos)
      << flushed;
  EXPECT_EQ(ledger.Accepted(kKey).size(), 161u);

  const auto requests = ledger.Server().Requests();
  // The oldest batch first; the next one may overtake it on the wire, as it is posted while the first is out.
  auto oldest = std::find_if(requests.begin(), requests.end(), [](const testing::RecordedRequest& request) {
    return request.body.find(R"("eventId":"a-0")") != std::string::npos;
  });
  ASSERT_NE(oldest, requests.end());
  const testing::RecordedRequest& first = *oldest;
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/api/usage/v1/app/events");
  EXPECT_EQ(first.Header("X-License-Key"), kKey);
  EXPECT_EQ(first.Header("X-API-KEY"), "api-key-1");
  // Oldest first, 100 at most, each with the instant of its enqueue when it had none.
  EXPECT_TRUE(
      first.body.starts_with(R"({"events":[{"eventId":"a-0","meter":"llm","model":"m","inputTokens":1,)"))
      << first.body;
  EXPECT_NE(first.body.find(R"("occurredAt":")"), std::string::npos);
  for (const auto& request : requests) {
    std::size_t events = 0;
    for (std::size_t at = 0; (at = request.body.find("\"eventId\"", at)) != std::string::npos; ++at) ++events;
    EXPECT_LE(events, 100u);
  }
  for (const auto& [id, times] : ledger.Posts()) EXPECT_EQ(times, 1) << id;
  // Delivered rows leave the file once the delivery has nothing else to do.
  const std::string file = box + "/quorvel-outbox.db";
  EXPECT_TRUE(Eventually([&] { return FileNumber(file, "SELECT COUNT(*) FROM outbox_events") == 0; }));
  EXPECT_EQ(FileNumber(file, "SELECT COUNT(*) FROM outbox_batches"), 0);

  struct stat info {};
  ASSERT_EQ(::stat(box.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_EQ(::stat((box + "/quorvel-outbox.db" + suffix).c_str(), &info), 0) << suffix;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << suffix;
  }
}

TEST(OutboxDelivery, RejectedEventsAreDeadLettersWithTheServersReasonNewestFirst) {
  LedgerServer ledger;
  ledger.Reject("r-1");
  ledger.Reject("r-3");
  TempFolder folder;
  const int64_t handle = CreateClient(Options(ledger.Endpoint(), folder.File("box")));
  ASSERT_EQ(Number(Enqueue(handle, Events("r", 0, 5)), "queued", "events"), 5);
  const std::string flushed = Flush(handle);
  EXPECT_EQ(Number(flushed, "outbox", "delivered"), 3) << flushed;
  EXPECT_EQ(Number(flushed, "outbox", "rejected"), 2);
  const std::string letters = Rejected(handle);
  EXPECT_TRUE(letters.starts_with(
      R"({"ok":true,"rejected":[{"eventId":"r-3","code":"NegativeCount","message":"no","at":")"))
      << letters;
  EXPECT_NE(letters.find(R"({"eventId":"r-1","code":"NegativeCount")"), std::string::npos);
  EXPECT_TRUE(Rejected(handle, R"({"limit":1})").find("r-1") == std::string::npos);
  EXPECT_TRUE(HasCode(Rejected(handle, R"({"limit":0})"), "InvalidArgument"));
  EXPECT_TRUE(HasCode(Flush(handle, R"({"timeoutMs":300001})"), "InvalidArgument"));
  EXPECT_TRUE(HasCode(Flush(handle, "{nope"), "InvalidArgument"));
}

TEST(OutboxDelivery, RetryAfterIsHonouredAndEverythingArrivesOnceTheServerIsBack) {
  LedgerServer ledger;
  TempFolder folder;
  const int64_t handle = CreateClient(Options(ledger.Endpoint(), folder.File("box")));
  ledger.FailNext({429, R"({"errorCode":"RateLimited"})", {{"Retry-After", "2"}}}, 1);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Number(Enqueue(handle, Events("t", 0, 3)), "queued", "events"), 3);
  ASSERT_TRUE(ledger.Server().WaitForRequests(1));
  std::string status;
  ASSERT_TRUE(Eventually([&] {
    status = Status(handle);
    return status.find(R"("code":"RateLimited")") != std::string::npos;
  }));
  EXPECT_EQ(Number(status, "outbox", "pending"), 3) << status;
  EXPECT_EQ(status.find(R"("nextAttemptAt":null)"), std::string::npos) << status;
  ASSERT_TRUE(Eventually([&] { return ledger.Accepted(kKey).size() == 3; }));
  // Measured loosely: the second post came no sooner than the server asked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_EQ(ledger.ReportPosts(), 2);

  // A server that is down for several attempts: the backoff keeps trying until it is back.
  ledger.FailNext({503, R"({"errorCode":"ServerError"})", {}}, 3);
  ASSERT_EQ(Number(Enqueue(handle, Events("u", 0, 2)), "queued", "events"), 2);
  ASSERT_TRUE(Eventually([&] { return ledger.Accepted(kKey).size() == 5; }));
  EXPECT_EQ(ledger.ReportPosts(), 6);
  // The server counts before the answer reaches the outbox: its own count follows a moment later.
  std::string after;
  EXPECT_TRUE(Eventually([&] {
    after = Status(handle);
    return Number(after, "outbox", "delivered") == 5;
  })) << after;
}

TEST(OutboxDelivery, ARefusedAccountPausesUntilFlushOrANewClient) {
  LedgerServer ledger;
  TempFolder folder;
  const int64_t handle = CreateClient(Options(ledger.Endpoint(), folder.File("box")));
  for (const char* code : {"Unauthorized", "InvalidLicense"}) {
    SCOPED_TRACE(code);
    ledger.FailNext({401, std::string(R"({"errorCode":")") + code + "\"}", {}}, -1);
    const int posts = ledger.ReportPosts();
    ASSERT_EQ(Number(Enqueue(handle, Events(code, 0, 2)), "queued", "events"), 2);
    ASSERT_TRUE(Eventually([&] {
      return Status(handle).find(std::string("\"paused\":\"") + code + "\"") != std::string::npos;
    }));
    EXPECT_EQ(ledger.ReportPosts(), posts + 1) << "a paused account is not tried again by itself";
    ledger.FailNext({}, 0);
    if (std::string(code) == "Unauthorized") {
      const std::string flushed = Flush(handle);
      EXPECT_NE(flushed.find(R"("drained":true)"), std::string::npos) << flushed;
      EXPECT_NE(flushed.find(R"("paused":null)"), std::string::npos) << flushed;
    } else {
      CreateClient(Options(ledger.Endpoint(), folder.File("box")));
      ASSERT_TRUE(Eventually([&] { return ledger.Accepted(kKey).size() == 4; }));
    }
  }
  EXPECT_EQ(ledger.Accepted(kKey).size(), 4u);
}

TEST(OutboxDelivery, EventsPastTheirAgeExpireAsDeadLetters) {
  LedgerServer ledger;
  TempFolder folder;
  const int64_t handle =
      CreateClient(Options(ledger.Endpoint(), folder.File("box"), R"(,"outboxMaxAgeHours":2)"));
  ledger.FailNext({503, "{}", {}}, -1);
  ASSERT_EQ(Number(Enqueue(handle, Events("x", 0, 4)), "queued", "events"), 4);
  detail::SetOutboxClockOffset(std::chrono::hours(1));
  EXPECT_NE(Flush(handle, R"({"timeoutMs":300})").find(R"("drained":false)"), std::string::npos);
  detail::SetOutboxClockOffset(std::chrono::hours(2) + std::chrono::minutes(1));
  const std::string flushed = Flush(handle);
  detail::SetOutboxClockOffset(std::chrono::milliseconds(0));
  EXPECT_NE(flushed.find(R"("drained":true,"outbox":{"pending":0,)"), std::string::npos) << flushed;
  EXPECT_EQ(Number(flushed, "outbox", "expired"), 4);
  EXPECT_EQ(Number(flushed, "outbox", "delivered"), 0);
  const std::string letters = Rejected(handle);
  EXPECT_NE(letters.find(
                R"({"eventId":"x-3","code":"Expired","message":"The event was not delivered within 2 hours)"),
            std::string::npos)
      << letters;
  EXPECT_TRUE(ledger.Accepted(kKey).empty());
}

TEST(OutboxStorage, AFullOutboxWritesNothing) {
  TempFolder folder;
  const int64_t handle =
      CreateClient(Options("http://127.0.0.1:9/api", folder.File("box"), R"(,"outboxMaxEvents":5)"));
  EXPECT_EQ(Number(Enqueue(handle, Events("f", 0, 3)), "queued", "events"), 3);
  const std::string full = Enqueue(handle, Events("f", 2, 4));
  EXPECT_EQ(
      full,
      R"({"ok":false,"error":{"code":"OutboxFull","message":"The outbox holds 3 pending events; 3 more would pass its limit of 5 (\u0022outboxMaxEvents\u0022). Nothing was written."}})");
  EXPECT_EQ(Number(Status(handle), "outbox", "pending"), 3);
  EXPECT_EQ(Enqueue(handle, Events("f", 2, 3)), R"({"ok":true,"queued":{"events":2,"alreadyPending":1}})");

  // Callers sharing commits: each request is stored whole, under numbers of its own, or not at all.
  TempFolder crowdFolder;
  const int64_t crowd =
      CreateClient(Options("http://127.0.0.1:9/api", crowdFolder.File("box"), R"(,"outboxMaxEvents":40)"));
  std::atomic<int> stored{0}, refused{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int call = 0; call < 5; ++call) {
        const std::string reply =
            Enqueue(crowd, Events("c" + std::to_string(t) + "-" + std::to_string(call), 0, 3));
        if (reply == R"({"ok":true,"queued":{"events":3,"alreadyPending":0}})")
          stored += 3;
        else if (HasCode(reply, "OutboxFull"))
          ++refused;
        else
          ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(stored.load(), 39) << "13 requests of 3 fit in 40";
  EXPECT_EQ(refused.load(), 80 - 13);
  EXPECT_EQ(Number(Status(crowd), "outbox", "pending"), 39);
}

TEST(OutboxStorage, AnotherAccountOrEndpointNeitherSeesNorDeliversTheEvents) {
  LedgerServer ledger;
  LedgerServer other;
  TempFolder folder;
  const std::string box = folder.File("box");
  const int64_t owner = CreateClient(Options(ledger.Endpoint(), box));
  ledger.FailNext({503, "{}", {}}, -1);
  ASSERT_EQ(Number(Enqueue(owner, Events("o", 0, 5)), "queued", "events"), 5);
  const int64_t otherKey = CreateClient(Options(ledger.Endpoint(), box, "", "outbox-account-0002"));
  const int64_t otherEndpoint = CreateClient(Options(other.Endpoint(), box));
  for (int64_t handle : {otherKey, otherEndpoint}) {
    EXPECT_NE(
        Flush(handle).find(R"("drained":true,"outbox":{"pending":0,"oldestPendingAt":null,"delivered":0,)"),
        std::string::npos);
    EXPECT_EQ(Rejected(handle), R"({"ok":true,"rejected":[]})");
  }
  EXPECT_EQ(other.ReportPosts(), 0);
  EXPECT_EQ(Number(Status(owner), "outbox", "pending"), 5);
  ledger.FailNext({}, 0);
  EXPECT_NE(Flush(owner).find(R"("drained":true)"), std::string::npos);
  EXPECT_EQ(ledger.Accepted(kKey).size(), 5u);
  EXPECT_TRUE(ledger.Accepted("outbox-account-0002").empty());
}

TEST(OutboxStorage, TheFileHoldsNoKeyNorPassword) {
  LedgerServer ledger;
  TempFolder folder;
  const std::string box = folder.File("box");
  const std::string endpoint =
      "http://tenant:endpoint-pass-77@127.0.0.1:" + std::to_string(ledger.Server().Port()) + "/api";
  const std::string key = "account-key-secret-4242";
  const int64_t handle = CreateClient(Options(endpoint, box, R"(,"apiKey":"api-key-secret-9191")", key));
  ledger.FailNext({503, "{}", {}}, 2);
  ASSERT_EQ(Number(Enqueue(handle, Events("s", 0, 20)), "queued", "events"), 20);
  Flush(handle);
  ASSERT_EQ(Number(Enqueue(handle, Events("s", 20, 5)), "queued", "events"), 5);
  std::string bytes;
  for (const auto& entry : fs::directory_iterator(box)) bytes += ReadBytes(entry.path());
  ASSERT_NE(bytes.find("s-24"), std::string::npos) << "the search looks at the stored bytes";
  for (const char* secret :
       {"account-key-secret-4242", "api-key-secret-9191", "endpoint-pass-77", "tenant"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
}

// Processes that start together on a folder without an outbox all get it: the first makes it, the others
// wait for it instead of failing.
TEST(OutboxStorage, ProcessesOpeningANewOutboxAtOnceAllGetIt) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "fork() with threads is not supported by the sanitizer runtime";
#endif
  constexpr int kRounds = 20, kProcesses = 4;
  TempFolder folder;
  int failed = 0;
  std::string reason;
  for (int round = 0; round < kRounds; ++round) {
    const std::string box = folder.File("box" + std::to_string(round));
    int go[2], why[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(why, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int n = 0; n < kProcesses; ++n) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(go[1]);
        char start;
        if (::read(go[0], &start, 1) < 0) ::_exit(2);
        testing::RecordingLogger logger;
        try {
          OutboxStore::Open(box, logger);
        } catch (const std::exception& error) {
          const std::string text = std::string(error.what()) + "\n";
          (void)!::write(why[1], text.data(), text.size());
          ::_exit(1);
        }
        ::_exit(logger.Messages(LicenseLogLevel::Error).empty() ? 0 : 3);
      }
      if (child > 0) children.push_back(child);
    }
    ::close(go[0]);
    ::close(go[1]);  // every child starts now
    ::close(why[1]);
    for (pid_t child : children) failed += testing::DescribeStatus(testing::WaitForExit(child)) != "exit 0";
    char buffer[512];
    const ssize_t n = ::read(why[0], buffer, sizeof buffer);
    if (n > 0 && reason.empty()) reason.assign(buffer, static_cast<std::size_t>(n));
    ::close(why[0]);
    ASSERT_EQ(children.size(), static_cast<std::size_t>(kProcesses));
  }
  EXPECT_EQ(failed, 0) << reason;
}

TEST(OutboxStorage, LinksAndForeignPlacesAreRefused) {
  TempFolder folder;
  const std::string real = folder.File("real");
  fs::create_directory(real);
  ::chmod(real.c_str(), 0700);
  fs::create_directory_symlink(real, folder.File("linked"));
  fs::create_directory(folder.File("open"));
  ::chmod(folder.File("open").c_str(), 0777);
  fs::create_directory(folder.File("filelink"));
  ::chmod(folder.File("filelink").c_str(), 0700);
  fs::create_symlink(folder.File("elsewhere.db"), folder.File("filelink/quorvel-outbox.db"));
  for (const char* name : {"linked", "open", "filelink"}) {
    SCOPED_TRACE(name);
    const int64_t handle = CreateClient(Options("http://127.0.0.1:9/api", folder.File(name)));
    const std::string reply = Enqueue(handle, Events("l", 0, 1));
    EXPECT_TRUE(HasCode(reply, "OutboxUnavailable")) << reply;
  }
  EXPECT_FALSE(fs::exists(folder.File("elsewhere.db")));
  EXPECT_TRUE(fs::is_empty(real));
}

TEST(OutboxStorage, AFileThatIsNotAnOutboxIsSetAsideWithAnErrorLine) {
  TempFolder folder;
  const std::string box = folder.File("box");
  fs::create_directory(box);
  ::chmod(box.c_str(), 0700);
  const std::string garbage(8192, 'G');
  std::ofstream(box + "/quorvel-outbox.db", std::ios::binary) << garbage;
  testing::RecordingLogger logger;
  std::shared_ptr<OutboxStore> store = OutboxStore::Open(box, logger);
  const auto errors = logger.Messages(LicenseLogLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("The outbox file " + box +
                                    "/quorvel-outbox.db is not a valid outbox: it was moved aside as " + box +
                                    "/quorvel-outbox.db.corrupt-"))
      << errors[0];
  int asides = 0;
  for (const auto& entry : fs::directory_iterator(box)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("quorvel-outbox.db.corrupt-")) {
      ++asides;
      EXPECT_EQ(ReadBytes(entry.path()), garbage);
    }
  }
  EXPECT_EQ(asides, 1);
  UsageEvent event;
  event.EventId = "c-1";
  EXPECT_EQ(store->Enqueue("tag", {&event}, 10).Stored, 1);

  // Another database that is not ours is not taken over either.
  TempFolder second;
  const std::string foreign = second.File("box");
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0700);
  ASSERT_EQ(
      std::system(("sqlite3 '" + foreign + "/quorvel-outbox.db' 'CREATE TABLE theirs(x)' 2>/dev/null || true")
                      .c_str()),
      0);
  if (fs::exists(foreign + "/quorvel-outbox.db")) {
    testing::RecordingLogger quiet;
    OutboxStore::Open(foreign, quiet);
    EXPECT_EQ(quiet.Messages(LicenseLogLevel::Error).size(), 1u);
  }
}

// A file as the first version wrote it: leases on the rows, accounts by their tag.
constexpr const char* kFirstLayoutFile = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE outbox_meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO outbox_meta VALUES('format', 'quorvel-outbox 1');
CREATE TABLE outbox_events(row INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL,
  event_id TEXT NOT NULL, meter TEXT NOT NULL, model TEXT NOT NULL, input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL, cached_input_tokens INTEGER NOT NULL, cache_write_tokens INTEGER NOT NULL,
  reasoning_tokens INTEGER NOT NULL, quantity INTEGER NOT NULL, occurred_at INTEGER NOT NULL,
  enqueued_at INTEGER NOT NULL, lease_owner TEXT, lease_until INTEGER);
CREATE UNIQUE INDEX outbox_events_pending_id ON outbox_events(account, event_id) WHERE event_id <> '';
CREATE INDEX outbox_events_account ON outbox_events(account, row);
CREATE INDEX outbox_events_age ON outbox_events(account, enqueued_at);
CREATE INDEX outbox_events_leased ON outbox_events(account, lease_owner) WHERE lease_owner IS NOT NULL;
CREATE TABLE outbox_accounts(account TEXT PRIMARY KEY, pending INTEGER NOT NULL DEFAULT 0,
  delivered INTEGER NOT NULL DEFAULT 0, duplicates INTEGER NOT NULL DEFAULT 0,
  rejected INTEGER NOT NULL DEFAULT 0, expired INTEGER NOT NULL DEFAULT 0, last_error_code TEXT,
  last_error_message TEXT, last_error_at INTEGER);
CREATE TABLE outbox_dead_letters(id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL,
  event_id TEXT NOT NULL, code TEXT NOT NULL, message TEXT NOT NULL, at INTEGER NOT NULL);
CREATE INDEX outbox_dead_letters_account ON outbox_dead_letters(account, id);
INSERT INTO outbox_events VALUES(5, 'tag', 'm-1', 'llm', 'model-a', 11, 2, 3, 4, 5, 0, 630000000000000000,
  1700000000000, 'elsewhere:1', 9999999999999);
INSERT INTO outbox_events VALUES(7, 'other', 'o-1', 'llm', 'model-b', 1, 1, 0, 0, 0, 0, 630000000000000000,
  1700000000500, NULL, NULL);
INSERT INTO outbox_events VALUES(9, 'tag', 'm-2', 'seats', '', 0, 0, 0, 0, 0, 6, 630000000000000001,
  1700000001000, NULL, NULL);
INSERT INTO outbox_accounts VALUES('tag', 2, 10, 1, 3, 4, 'ServerError', 'The server failed.', 1700000002000);
INSERT INTO outbox_accounts VALUES('other', 1, 0, 0, 0, 0, NULL, NULL, NULL);
INSERT INTO outbox_dead_letters VALUES(3, 'tag', 'd-1', 'Rejected', 'Unknown meter.', 1700000003000);
)sql";

// The same file as the second version wrote it: events by account number and row, a lease per batch.
constexpr const char* kSecondLayoutFile = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE outbox_meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO outbox_meta VALUES('format', 'quorvel-outbox 2');
CREATE TABLE outbox_accounts(id INTEGER PRIMARY KEY, account TEXT NOT NULL UNIQUE,
  pending INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0,
  duplicates INTEGER NOT NULL DEFAULT 0, rejected INTEGER NOT NULL DEFAULT 0,
  expired INTEGER NOT NULL DEFAULT 0, last_error_code TEXT, last_error_message TEXT, last_error_at INTEGER,
  next_row INTEGER NOT NULL DEFAULT 1);
CREATE TABLE outbox_events(account INTEGER NOT NULL, row INTEGER NOT NULL, event_id TEXT NOT NULL,
  meter TEXT NOT NULL, model TEXT NOT NULL, input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL,
  cached_input_tokens INTEGER NOT NULL, cache_write_tokens INTEGER NOT NULL,
  reasoning_tokens INTEGER NOT NULL, quantity INTEGER NOT NULL, occurred_at INTEGER NOT NULL,
  enqueued_at INTEGER NOT NULL, PRIMARY KEY(account, row)) WITHOUT ROWID;
CREATE UNIQUE INDEX outbox_events_pending_id ON outbox_events(account, event_id) WHERE event_id <> '';
CREATE TABLE outbox_leases(id INTEGER PRIMARY KEY, account INTEGER NOT NULL, owner TEXT NOT NULL,
  first_row INTEGER NOT NULL, last_row INTEGER NOT NULL, until INTEGER NOT NULL);
CREATE TABLE outbox_dead_letters(id INTEGER PRIMARY KEY AUTOINCREMENT, account INTEGER NOT NULL,
  event_id TEXT NOT NULL, code TEXT NOT NULL, message TEXT NOT NULL, at INTEGER NOT NULL);
CREATE INDEX outbox_dead_letters_account ON outbox_dead_letters(account, id);
INSERT INTO outbox_accounts VALUES(1, 'tag', 2, 10, 1, 3, 4, 'ServerError', 'The server failed.',
  1700000002000, 10);
INSERT INTO outbox_accounts VALUES(2, 'other', 1, 0, 0, 0, 0, NULL, NULL, NULL, 8);
INSERT INTO outbox_events VALUES(1, 5, 'm-1', 'llm', 'model-a', 11, 2, 3, 4, 5, 0, 630000000000000000,
  1700000000000);
INSERT INTO outbox_events VALUES(2, 7, 'o-1', 'llm', 'model-b', 1, 1, 0, 0, 0, 0, 630000000000000000,
  1700000000500);
INSERT INTO outbox_events VALUES(1, 9, 'm-2', 'seats', '', 0, 0, 0, 0, 0, 6, 630000000000000001,
  1700000001000);
INSERT INTO outbox_leases VALUES(4, 1, 'elsewhere:1', 5, 5, 9999999999999);
INSERT INTO outbox_dead_letters VALUES(3, 1, 'd-1', 'Rejected', 'Unknown meter.', 1700000003000);
)sql";

// Opening moves it to the current layout with every pending event (in order, without its old lease), count
// and dead letter; a file of a later layout is an outbox all the same, so it is neither changed nor set
// aside.
TEST(OutboxStorage, AFileOfAnEarlierLayoutKeepsEveryEventCountAndDeadLetterAndALaterOneIsLeftAlone) {
  testing::RecordingLogger logger;
  for (const char* layout : {kFirstLayoutFile, kSecondLayoutFile}) {
    SCOPED_TRACE(layout == kFirstLayoutFile ? "first layout" : "second layout");
    TempFolder folder;
    const std::string box = folder.File("box");
    fs::create_directory(box);
    ::chmod(box.c_str(), 0700);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((box + "/quorvel-outbox.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, layout, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    for (int opening = 0; opening < 2; ++opening) {
      std::shared_ptr<OutboxStore> store = OutboxStore::Open(box, logger);
      const OutboxCounts counts = store->Counts("tag");
      EXPECT_EQ(counts.Pending, 2);
      EXPECT_EQ(counts.Delivered, 10);
      EXPECT_EQ(counts.Duplicates, 1);
      EXPECT_EQ(counts.Rejected, 3);
      EXPECT_EQ(counts.Expired, 4);
      ASSERT_TRUE(counts.LastError);
      EXPECT_EQ(counts.LastError->Code, "ServerError");
      EXPECT_EQ(counts.LastError->AtMs, 1700000002000);
      EXPECT_EQ(counts.OldestPendingAtMs, 1700000000000);
      const std::vector<OutboxDeadLetter> letters = store->DeadLetters("tag", 10);
      ASSERT_EQ(letters.size(), 1u);
      EXPECT_EQ(letters[0].EventId, "d-1");
      EXPECT_EQ(letters[0].Message, "Unknown meter.");
      EXPECT_EQ(store->NewestPending("tag"), 9);
      EXPECT_EQ(store->PendingCount("other"), 1);
    }
    EXPECT_TRUE(logger.Messages(LicenseLogLevel::Error).empty());

    std::shared_ptr<OutboxStore> store = OutboxStore::Open(box, logger);
    const std::int64_t now = OutboxClock::NowMs();
    const OutboxClaim claim = store->Claim("tag", "me", 10, now, now + 60'000);
    ASSERT_EQ(claim.Events.size(), 2u) << "the earlier layout's lease is not carried over";
    EXPECT_EQ(claim.Events[0].Event.EventId, "m-1");
    EXPECT_EQ(claim.Events[0].Event.Model, "model-a");
    EXPECT_EQ(claim.Events[0].Event.InputTokens, 11);
    EXPECT_EQ(claim.Events[0].Event.ReasoningTokens, 5);
    EXPECT_EQ(claim.Events[0].Event.OccurredAt->Ticks(), 630000000000000000);
    EXPECT_EQ(claim.Events[1].Event.EventId, "m-2");
    EXPECT_EQ(claim.Events[1].Event.Meter, "seats");
    EXPECT_EQ(claim.Events[1].Event.Quantity, 6);

    UsageEvent again, fresh;
    again.EventId = "m-1";
    fresh.EventId = "m-3";
    const OutboxEnqueueOutcome outcome = store->Enqueue("tag", {&again, &fresh}, 100);
    EXPECT_EQ(outcome.Stored, 1);
    EXPECT_EQ(outcome.AlreadyPending, 1);
    EXPECT_GT(store->NewestPending("tag").value_or(0), 9) << "numbered after the rows moved over";
    store->Settle("tag", "me", claim, {{"m-1", "accepted", {}, {}}, {"m-2", "duplicate", {}, {}}}, now);
    const OutboxCounts settled = store->Counts("tag");
    EXPECT_EQ(settled.Pending, 1);
    EXPECT_EQ(settled.Delivered, 11);
    EXPECT_EQ(settled.Duplicates, 2);
    const OutboxClaim other = store->Claim("other", "me", 10, now, now + 60'000);
    ASSERT_EQ(other.Events.size(), 1u);
    EXPECT_EQ(other.Events[0].Event.EventId, "o-1");
    EXPECT_EQ(FileNumber(box + "/quorvel-outbox.db",
                         "SELECT COUNT(*) FROM outbox_meta WHERE value = 'quorvel-outbox 3'"),
              1);
  }

  sqlite3* db = nullptr;
  TempFolder later;
  const std::string newer = later.File("box");
  fs::create_directory(newer);
  ::chmod(newer.c_str(), 0700);
  ASSERT_EQ(sqlite3_open((newer + "/quorvel-outbox.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE outbox_meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);"
                         "INSERT INTO outbox_meta VALUES('format', 'quorvel-outbox 9');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const std::string before = ReadBytes(newer + "/quorvel-outbox.db");
  try {
    OutboxStore::Open(newer, logger);
    ADD_FAILURE() << "a later layout was opened";
  } catch (const OutboxError& error) {
    EXPECT_EQ(error.Code(), SdkErrorCode::OutboxUnavailable);
    EXPECT_NE(std::string(error.what()).find("later version"), std::string::npos) << error.what();
  }
  EXPECT_EQ(ReadBytes(newer + "/quorvel-outbox.db"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(newer), fs::directory_iterator()), 1);
  EXPECT_TRUE(logger.Messages(LicenseLogLevel::Error).empty());
}

// Commits never copy the write-ahead log back into the file; the store does it when asked, and the
// delivery thread asks once the log has grown, also while the server is down.
TEST(OutboxStorage, TheLogIsCopiedBackIntoTheFileSoItStaysBounded) {
  TempFolder folder;
  const std::string box = folder.File("box");
  testing::RecordingLogger logger;
  std::shared_ptr<OutboxStore> store = OutboxStore::Open(box, logger);
  const std::string file = box + "/quorvel-outbox.db";
  int enqueued = 0;
  for (; store->LogFrames() < OutboxStore::kCheckpointFrames && enqueued < 5000; ++enqueued) {
    UsageEvent event;
    event.EventId = "w-" + std::to_string(enqueued);
    ASSERT_EQ(store->Enqueue("tag", {&event}, 1'000'000).Stored, 1);
  }
  ASSERT_GE(store->LogFrames(), OutboxStore::kCheckpointFrames);
  const auto before = fs::file_size(file);
  store->Checkpoint();
  EXPECT_EQ(store->LogFrames(), 0);
  EXPECT_GT(fs::file_size(file), before);
  EXPECT_EQ(store->PendingCount("tag"), enqueued);
  store.reset();

  // Port 9 of the loopback: nothing listens there, so every post fails at once.
  TempFolder second;
  const std::string other = second.File("box");
  const int64_t handle = CreateClient(Options("http://127.0.0.1:9/api", other));
  const std::string otherFile = other + "/quorvel-outbox.db";
  const auto start = fs::file_size(otherFile);
  for (int n = 0; n < 5000 && fs::file_size(otherFile) <= start; ++n)
    ASSERT_EQ(Number(Enqueue(handle, Events("v" + std::to_string(n) + "-", 0, 1)), "queued", "events"), 1);
  EXPECT_TRUE(Eventually([&] { return fs::file_size(otherFile) > start; }))
      << "nothing was copied back into the file";
}

TEST(OutboxStorage, AFileSizeLimitGivesUnavailableAndTheNextEnqueueWorksOnceThereIsRoom) {
  TempFolder folder;
  const std::string box = folder.File("box");
  const int64_t handle = CreateClient(Options("http://127.0.0.1:9/api", box));
  ASSERT_EQ(Number(Enqueue(handle, Events("d", 0, 1)), "queued", "events"), 1);
  // The default action of SIGXFSZ would end this test if the outbox let the signal through.
  struct sigaction previous {};
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(SIGXFSZ, &byDefault, &previous);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit original = limit;
  limit.rlim_cur = fs::file_size(box + "/quorvel-outbox.db-wal") + 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string big =
      Enqueue(handle, Events("d", 1, 2000, R"(,"model":")" + std::string(200, 'm') + "\""));
  ::setrlimit(RLIMIT_FSIZE, &original);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_TRUE(big.starts_with(
      R"({"ok":false,"error":{"code":"OutboxUnavailable","message":"The outbox could not be used: )"))
      << big;
  EXPECT_EQ(Number(Status(handle), "outbox", "pending"), 1);
  EXPECT_EQ(Number(Enqueue(handle, Events("d", 1, 2000)), "queued", "events"), 2000);
  EXPECT_EQ(Number(Status(handle), "outbox", "pending"), 2001);
}

// Events `prefix`0 to `prefix`(count - 1) of the account "tag", in one enqueue; how many were stored.
std::int64_t EnqueueNumbered(OutboxStore& store, const std::string& prefix, std::size_t count) {
  std::vector<UsageEvent> events(count);
  std::vector<const UsageEvent*> pointers;
  for (std::size_t n = 0; n < count; ++n) {
    events[n].EventId = prefix + std::to_string(n);
    pointers.push_back(&events[n]);
  }
  return store.Enqueue("tag", pointers, 1'000'000).Stored;
}

// A lease that ran out (a post stalled past it) passes to the next claimer; the late outcome of the first
// holder then neither gives the row back while the new holder posts it nor counts it a second time.
TEST(OutboxLeases, ALateOutcomeLeavesARowWhoseLeasePassedOnToItsNewHolder) {
  TempFolder folder;
  testing::RecordingLogger logger;
  std::shared_ptr<OutboxStore> store = OutboxStore::Open(folder.File("box"), logger);
  UsageEvent first, second;
  first.EventId = "l-1";
  second.EventId = "l-2";
  ASSERT_EQ(store->Enqueue("tag", {&first, &second}, 10).Stored, 2);
  // Owners whose end cannot be told count as live.
  const std::int64_t now = OutboxClock::NowMs();
  const auto stalled = store->Claim("tag", "stalled", 10, now, now + 1);
  ASSERT_EQ(stalled.Events.size(), 2u);
  EXPECT_TRUE(store->Claim("tag", "other", 10, now, now + 60'000).Events.empty());
  const auto taken = store->Claim("tag", "taker", 10, now + 2, now + 60'000);
  ASSERT_EQ(taken.Events.size(), 2u);

  // The stalled post's answer at last: no result for the first event, the second accepted.
  store->Settle("tag", "stalled", stalled, {UsageEventResult{"l-1", "", {}, {}}, {"l-2", "accepted", {}, {}}},
                now + 3);
  store->Release("stalled", stalled);
  EXPECT_TRUE(store->Claim("tag", "other", 10, now + 4, now + 60'000).Events.empty())
      << "l-1 is still the taker's";

  store->Settle("tag", "taker", taken, {{"l-1", "accepted", {}, {}}, {"l-2", "duplicate", {}, {}}}, now + 5);
  const OutboxCounts counts = store->Counts("tag");
  EXPECT_EQ(counts.Pending, 0);
  EXPECT_EQ(counts.Delivered, 2);
  EXPECT_EQ(counts.Duplicates, 0);
  EXPECT_FALSE(store->NewestPending("tag"));
}

// A claim is one run of rows that no other live lease covers, so a batch settled whole by its range never
// takes rows of another holder's batch.
TEST(OutboxLeases, AClaimStopsAtAnotherHoldersBatchAndSettlingItsRangeLeavesThatBatchAlone) {
  TempFolder folder;
  testing::RecordingLogger logger;
  std::shared_ptr<OutboxStore> store = OutboxStore::Open(folder.File("box"), logger);
  ASSERT_EQ(EnqueueNumbered(*store, "r-", 6), 6);
  const std::int64_t now = OutboxClock::NowMs();
  const OutboxClaim first = store->Claim("tag", "first", 2, now, now + 60'000);
  const OutboxClaim second = store->Claim("tag", "second", 2, now, now + 60'000);
  ASSERT_EQ(first.Events.size(), 2u);
  ASSERT_EQ(second.Events.size(), 2u);
  EXPECT_EQ(second.Events[0].Event.EventId, "r-2");
  // r-1 comes back without a result; the next claimer gets it alone, not r-4 and r-5 beyond "second"'s rows.
  store->Settle("tag", "first", first, {{"r-0", "accepted", {}, {}}, {"r-1", "", {}, {}}}, now);
  const OutboxClaim third = store->Claim("tag", "third", 10, now, now + 60'000);
  ASSERT_EQ(third.Events.size(), 1u);
  EXPECT_EQ(third.Events[0].Event.EventId, "r-1");
  store->Settle("tag", "third", third, {{"r-1", "accepted", {}, {}}}, now);
  EXPECT_EQ(store->Counts("tag").Pending, 4) << "r-2 to r-5";
  const OutboxClaim rest = store->Claim("tag", "third", 10, now, now + 60'000);
  ASSERT_EQ(rest.Events.size(), 2u);
  EXPECT_EQ(rest.Events[0].Event.EventId, "r-4");
  store->Settle("tag", "second", second, {{"r-2", "accepted", {}, {}}, {"r-3", "rejected", {}, {}}}, now);
  store->Settle("tag", "third", rest, {{"r-4", "accepted", {}, {}}, {"r-5", "quarantined", {}, {}}}, now);
  const OutboxCounts counts = store->Counts("tag");
  EXPECT_EQ(counts.Pending, 0);
  EXPECT_EQ(counts.Delivered, 5);
  EXPECT_EQ(counts.Rejected, 1);
  EXPECT_FALSE(store->NewestPending("tag"));
}

// A batch answered whole is settled at once and its rows removed later: until then they are in no pending
// view, their ids may come again, and a late outcome of an earlier holder counts none of them twice.
TEST(OutboxLeases, ASettledBatchLeavesEveryPendingViewAtOnceAndItsRowsGoWhenPurged) {
  TempFolder folder;
  testing::RecordingLogger logger;
  const std::string box = folder.File("box");
  const std::string file = box + "/quorvel-outbox.db";
  std::shared_ptr<OutboxStore> store = OutboxStore::Open(box, logger);
  ASSERT_EQ(EnqueueNumbered(*store, "s-", 300), 300);
  const std::int64_t now = OutboxClock::NowMs();
  const OutboxClaim stalled = store->Claim("tag", "stalled", 100, now, now + 1);
  ASSERT_EQ(stalled.Events.size(), 100u);
  // Three batches in turn, each settled whole while the next is out.
  std::vector<OutboxClaim> batches{store->Claim("tag", "taker", 100, now + 2, now + 60'000)};
  for (int n = 0; n < 3; ++n) {
    const std::int64_t out[] = {batches.back().Lease};
    if (n < 2) batches.push_back(store->Claim("tag", "taker", 100, now + 2, now + 60'000, out));
    const OutboxClaim& batch = batches[static_cast<std::size_t>(n)];
    ASSERT_EQ(batch.Events.size(), 100u);
    std::vector<UsageEventResult> results;
    for (const auto& item : batch.Events) results.push_back({item.Event.EventId, "accepted", {}, {}});
    store->Settle("tag", "taker", batch, results, now + 3);
  }
  EXPECT_EQ(batches[0].Events[0].Event.EventId, "s-0") << "the stalled lease ran out";
  EXPECT_EQ(FileNumber(file, "SELECT COUNT(*) FROM outbox_events"), 300) << "removed later, not now";
  EXPECT_EQ(FileNumber(file, "SELECT COUNT(*) FROM outbox_batches WHERE settled = 1"), 1)
      << "batches settled in turn are one run";
  OutboxCounts counts = store->Counts("tag");
  EXPECT_EQ(counts.Pending, 0);
  EXPECT_EQ(counts.Delivered, 300);
  EXPECT_FALSE(counts.OldestPendingAtMs);
  EXPECT_FALSE(store->NewestPending("tag"));
  EXPECT_FALSE(store->AnyPending());
  EXPECT_TRUE(store->Claim("tag", "other", 100, now + 4, now + 60'000).Events.empty());

  // The stalled holder's late answer, then its giving up on the batch: neither counts a row again.
  std::vector<UsageEventResult> late;
  for (const auto& item : stalled.Events) late.push_back({item.Event.EventId, "accepted", {}, {}});
  store->Settle("tag", "stalled", stalled, late, now + 5);
  store->DeadLetter("tag", "stalled", stalled, "Rejected", "Too late.", now + 5);
  store->Settle("tag", "taker", batches[0], late, now + 5);
  counts = store->Counts("tag");
  EXPECT_EQ(counts.Delivered, 300);
  EXPECT_EQ(counts.Rejected, 0);
  EXPECT_TRUE(store->DeadLetters("tag", 10).empty());

  // A delivered id may come again: it is a new event for the server to judge, not a pending one.
  UsageEvent again, fresh;
  again.EventId = "s-1";
  fresh.EventId = "s-new";
  const OutboxEnqueueOutcome outcome = store->Enqueue("tag", {&again, &fresh}, 1000);
  EXPECT_EQ(outcome.Stored, 2);
  EXPECT_EQ(outcome.AlreadyPending, 0);
  EXPECT_EQ(store->Counts("tag").Pending, 2);
  const std::int64_t newest = store->NewestPending("tag").value_or(0);
  EXPECT_GT(newest, batches[2].LastRow);

  while (store->Purge(64)) {
  }
  EXPECT_EQ(FileNumber(file, "SELECT COUNT(*) FROM outbox_events"), 2);
  EXPECT_EQ(FileNumber(file, "SELECT COUNT(*) FROM outbox_batches"), 0);
  EXPECT_EQ(store->NewestPending("tag"), newest);
  const OutboxClaim rest = store->Claim("tag", "taker", 100, now + 6, now + 60'000);
  ASSERT_EQ(rest.Events.size(), 2u);
  EXPECT_EQ(rest.Events[0].Event.EventId, "s-1");
  EXPECT_EQ(rest.Events[1].Event.EventId, "s-new");

  // Once every row is gone, the next event still takes a number of its own and counts as the one pending.
  store->Settle("tag", "taker", rest, {{"s-1", "duplicate", {}, {}}, {"s-new", "accepted", {}, {}}}, now + 7);
  while (store->Purge(1000)) {
  }
  EXPECT_EQ(FileNumber(file, "SELECT COUNT(*) FROM outbox_events"), 0);
  EXPECT_EQ(store->Counts("tag").Pending, 0);
  UsageEvent last;
  last.EventId = "s-last";
  ASSERT_EQ(store->Enqueue("tag", {&last}, 1000).Stored, 1);
  EXPECT_GT(store->NewestPending("tag").value_or(0), newest);
  counts = store->Counts("tag");
  EXPECT_EQ(counts.Pending, 1);
  EXPECT_EQ(counts.Delivered, 301);
  EXPECT_EQ(counts.Duplicates, 1);
  EXPECT_EQ(store->PendingCount("tag"), 1);
}

// Every event reaches the server and counts once, and no event is posted by both while both live.
// A host's standard output up to its flush reply (the line that is an object), or to its end.
std::string ReadUpToFlushReply(int fd) {
  std::string out;
  std::size_t lineStart = 0;
  for (char c; ::read(fd, &c, 1) == 1;) {
    out += c;
    if (c != '\n') continue;
    if (out[lineStart] == '{') break;
    lineStart = out.size();
  }
  return out;
}

TEST(OutboxProcesses, TwoProcessesOnOneOutboxDeliverEveryEventAndCountNoneTwice) {
  LedgerServer ledger;
  ledger.SetDelay(std::chrono::milliseconds(20));  // both processes then deliver at the same time
  TempFolder folder;
  const std::string box = folder.File("box");
  struct Host {
    pid_t pid;
    int in;   // closed: the host may exit
    int out;  // its lines
  };
  std::vector<Host> hosts;
  for (const char* prefix : {"p1", "p2"}) {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t pid = testing::Spawn(
        {QV_TEST_OUTBOX_HOST, "enqueue", ledger.Endpoint(), box, prefix, "150", "hold"}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    hosts.push_back(Host{pid, in[1], out[0]});
  }
  // Both stay until both have flushed, so every post until then was made while both lived. A process that
  // exits with a post in flight leaves those events to the other, which sends them again: that resend the
  // server's duplicate detection absorbs, and it is not what is counted here.
  std::vector<std::string> outputs;
  for (const Host& host : hosts) outputs.push_back(ReadUpToFlushReply(host.out));
  const std::map<std::string, int> postsWhileBothLived = ledger.Posts();
  for (const Host& host : hosts) ::close(host.in);
  for (const Host& host : hosts) {
    EXPECT_GT(host.pid, 0);
    if (host.pid > 0) {
      EXPECT_EQ(testing::DescribeStatus(testing::WaitForExit(host.pid)), "exit 0");
    }
    ::close(host.out);
  }
  for (const std::string& output : outputs)
    EXPECT_NE(output.find("\"drained\":true"), std::string::npos) << output;
  // 150 batches of 1..7 events each process: 594 events each, every one accepted once.
  EXPECT_EQ(ledger.Accepted(kKey).size(), 2u * 594u);
  EXPECT_EQ(postsWhileBothLived.size(), 2u * 594u);
  int postedAgain = 0;
  std::string firstAgain;
  for (const auto& [id, times] : postsWhileBothLived) {
    if (times > 1 && postedAgain++ == 0) firstAgain = id;
  }
  RecordProperty("events_posted_more_than_once", postedAgain);
  EXPECT_EQ(postedAgain, 0) << "posted twice while both processes lived, " << firstAgain << " the first";
  // Nothing was pending when they exited: their exit sent nothing again.
  EXPECT_EQ(ledger.Posts(), postsWhileBothLived);
}

TEST(OutboxProcesses, AForkedChildDeliversThroughItsOwnConnectionAndThread) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "fork() with threads is not supported by the sanitizer runtime";
#endif
  LedgerServer ledger;
  TempFolder folder;
  pid_t host = testing::Spawn({QV_TEST_OUTBOX_HOST, "fork", ledger.Endpoint(), folder.File("box")}, -1,
                              ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(testing::DescribeStatus(testing::WaitForExit(host)), "exit 0");
  EXPECT_EQ(ledger.Accepted(kKey).size(), 5u * 7u);
  for (const auto& [id, times] : ledger.Posts()) EXPECT_EQ(times, 1) << id;
}

}  // namespace
}  // namespace quorvel
