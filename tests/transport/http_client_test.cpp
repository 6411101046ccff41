// SPDX-License-Identifier: Apache-2.0
#include "sdk/transport/http_client.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <set>

#include "sdk/base/sdk_errors.h"
#include "tests/reliability/raw_http_server.h"
#include "tests/support/child_process.h"
#include "tests/support/recording_server.h"
#include "tests/support/tls_cert.h"

namespace quorvel {
namespace {

using testing::CannedReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::RecordingServer;

constexpr auto kWait = std::chrono::seconds(60);

HttpRequest Get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

HttpRequest Post(std::string url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.contentType = "application/json; charset=utf-8";
  return request;
}

std::vector<std::string> Names(const std::vector<HttpHeader>& headers) {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.name);
  return names;
}

// The exchange under way; the same cases run on both paths: queued here, on the caller's thread in
// http_client_blocking_test.cpp (a thread of the test's own stands for the caller).
std::future<HttpResponse> Start(HttpClient& client, HttpRequest request, std::stop_token token = {}) {
#ifdef QV_TEST_BLOCKING_PATH
  return std::async(std::launch::async, [&client, request = std::move(request), token]() mutable {
    return client.Exchange(std::move(request), token);
  });
#else
  return client.SendAsync(std::move(request), std::move(token));
#endif
}

// Runs the exchange to its end and hands back the error it ended with (rethrown for EXPECT_THROW).
HttpResponse SendAndWait(HttpClient& client, HttpRequest request, std::stop_token token = {}) {
  auto future = Start(client, std::move(request), std::move(token));
  if (future.wait_for(kWait) != std::future_status::ready)
    throw std::runtime_error("exchange never completed");
  return future.get();
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// --- What goes on the wire ---------------------------------------------------------------------------------

struct WireCase {
  const char* name;
  const char* method;
  std::optional<std::string> body;
  std::vector<std::string> expectedNames;  // in wire order
  friend void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }
};

class WireHeaders : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireHeaders, CarryOnlyTheCallersHeadersInOrder) {
  const WireCase& c = GetParam();
  RecordingServer server;
  HttpClient client;
  HttpRequest request = Get(server.Url("/api/x?from=2024-01-01T00%3A00%3A00Z&to=b"));
  request.method = c.method;
  request.AddHeader("X-License-Key", "lic");
  request.AddHeader("X-Hardware-Id", "hw");
  request.AddHeader("X-API-KEY", " key with spaces ");
  if (c.body) {
    request.body = c.body;
    request.contentType = "application/json; charset=utf-8";
  }
  HttpResponse response = SendAndWait(client, request);
  EXPECT_EQ(response.status, 200);

  ASSERT_TRUE(server.WaitForRequests(1));
  RecordedRequest seen = server.Requests().at(0);
  EXPECT_EQ(seen.method, c.method);
  EXPECT_EQ(seen.path, "/api/x");
  EXPECT_EQ(seen.query, "from=2024-01-01T00%3A00%3A00Z&to=b");
  EXPECT_EQ(Names(seen.headers), c.expectedNames);
  EXPECT_EQ(seen.Header("X-API-KEY"), " key with spaces ") << "values go out untrimmed";
  if (c.body) {
    EXPECT_EQ(seen.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(seen.body, *c.body);
  }
}

const std::vector<std::string> kBodyless = {"Host", "X-License-Key", "X-Hardware-Id", "X-API-KEY"};
const std::vector<std::string> kWithBody = {"Host",      "X-License-Key", "X-Hardware-Id",
                                            "X-API-KEY", "Content-Type",  "Content-Length"};

INSTANTIATE_TEST_SUITE_P(
    Methods, WireHeaders,
    ::testing::Values(WireCase{"Get", "GET", std::nullopt, kBodyless},
                      WireCase{"PostJson", "POST", std::string(R"({"events":[]})"), kWithBody},
                      // curl would ask "Expect: 100-continue" for a body this large
                      WireCase{"PostLargeBody", "POST", std::string(3u << 20, 'a'), kWithBody},
                      WireCase{"Put", "PUT", std::string("{}"), kWithBody},
                      WireCase{"Delete", "DELETE", std::nullopt, kBodyless}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClientWire, PostWithoutContentTypeSendsNoneOfCurlsOwn) {
  RecordingServer server;
  HttpClient client;
  HttpRequest request = Post(server.Url("/p"), "a=b");
  request.contentType.reset();
  SendAndWait(client, request);
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_THAT(Names(server.Requests()[0].headers), ElementsAre("Host", "Content-Length"));
}

TEST(HttpClientWire, CallersOwnAcceptHeaderIsSentOnce) {
  RecordingServer server;
  HttpClient client;
  HttpRequest request = Get(server.Url("/p"));
  request.AddHeader("Accept", "application/json");
  SendAndWait(client, request);
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ(server.Requests()[0].HeaderCount("Accept"), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Accept"), "application/json");
}

// --- Answers
// -------------------------------------------------------------------------------------------------

TEST(HttpClientAnswer, CarriesStatusHeadersAndWholeBody) {
  RecordingServer server([](const RecordedRequest&) {
    CannedReply reply;
    reply.status = 404;
    reply.headers = {{"X-Reply", "one"}, {"X-Reply", "two"}};
    reply.body = std::string(100'000, 'z');
    return reply;
  });
  HttpClient client;
  HttpResponse response = SendAndWait(client, Get(server.Url("/missing")));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, std::string(100'000, 'z'));
  EXPECT_EQ(response.Header("x-reply"), "two");
  EXPECT_EQ(response.Header("Content-Type"), "application/json");
}

struct CharsetCase {
  const char* name;
  std::optional<std::string> contentType;
  std::string bytes;
  std::string expected;
  friend void PrintTo(const CharsetCase& c, std::ostream* os) { *os << c.name; }
};

class AnswerCharset : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(AnswerCharset, DecodesTheBodyByTheDeclaredCharset) {
  const CharsetCase& c = GetParam();
  RecordingServer server([c](const RecordedRequest&) {
    CannedReply reply;
    reply.contentType = c.contentType;
    reply.body = c.bytes;
    return reply;
  });
  HttpClient client;
  EXPECT_EQ(SendAndWait(client, Get(server.Url("/c"))).body, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Charsets, AnswerCharset,
    ::testing::Values(
        CharsetCase{"NoCharsetIsUtf8", "application/json", "{\"v\":\"caf\xC3\xA9\"}",
                    "{\"v\":\"caf\xC3\xA9\"}"},
        CharsetCase{"NoContentTypeIsUtf8", std::nullopt, "caf\xC3\xA9", "caf\xC3\xA9"},
        CharsetCase{"Latin1", "text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
        CharsetCase{"QuotedUtf8", "text/plain; charset=\"utf-8\"", "caf\xC3\xA9", "caf\xC3\xA9"},
        CharsetCase{"AsciiHighByte", "text/plain; charset=us-ascii", "a\x80z", "a\xEF\xBF\xBDz"},
        CharsetCase{"InvalidUtf8", "application/json; charset=utf-8", "a\xFFz", "a\xEF\xBF\xBDz"},
        CharsetCase{"UnknownCharsetAsUtf8", "text/plain; charset=x-no-such-charset", "caf\xE9",
                    "caf\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LimitCase {
  const char* name;
  std::size_t bytes;
  bool chunked;  // no Content-Length: the limit can only be noticed while reading
  bool fits;
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class AnswerSizeLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(AnswerSizeLimit, EndsTheExchangeBeyondEightMebibytes) {
  const LimitCase& c = GetParam();
  RecordingServer server([c](const RecordedRequest&) {
    CannedReply reply;
    reply.contentType = "application/octet-stream";
    reply.body.assign(c.bytes, 'x');
    reply.chunked = c.chunked;
    return reply;
  });
  HttpClient client;
  if (c.fits) {
    EXPECT_EQ(SendAndWait(client, Get(server.Url("/big"))).body.size(), c.bytes);
  } else {
    try {
      SendAndWait(client, Get(server.Url("/big")));
      ADD_FAILURE() << "an over-long answer was accepted";
    } catch (const HttpRequestError& error) {
      EXPECT_THAT(error.what(), HasSubstr("8388608"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, AnswerSizeLimit,
    ::testing::Values(LimitCase{"ExactlyAtLimit", HttpClient::kMaxBodyBytes, false, true},
                      LimitCase{"OneByteOver", HttpClient::kMaxBodyBytes + 1, false, false},
                      LimitCase{"ChunkedAtLimit", HttpClient::kMaxBodyBytes, true, true},
                      LimitCase{"ChunkedOneByteOver", HttpClient::kMaxBodyBytes + 1, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Connections and threads
// ---------------------------------------------------------------------------------

TEST(HttpClientConnections, SequentialRequestsReuseOneConnection) {
  RecordingServer server;
  HttpClient client;
  for (int i = 0; i < 6; ++i) {
    HttpRequest request = i % 2 ? Post(server.Url("/p"), "{}") : Get(server.Url("/g"));
    EXPECT_EQ(SendAndWait(client, request).status, 200);
  }
  EXPECT_EQ(server.ConnectionCount(), 1u);
  for (const auto& r : server.Requests()) EXPECT_EQ(r.connection, 1u);
}

// The I/O thread reuses curl handles: each request must go out with its own method, headers and body only,
// whatever the request before it set.
TEST(HttpClientConnections, ReusedHandlesCarryNothingOfTheRequestBefore) {
  struct Step {
    const char* method;
    std::optional<std::string> body;
    std::vector<HttpHeader> headers;
    std::vector<std::string> expectedNames;
  };
  const std::vector<Step> steps = {
      {"PUT",
       std::string("{\"a\":1}"),
       {{"X-One", "1"}, {"Accept", "text/plain"}},
       {"Host", "X-One", "Accept", "Content-Type", "Content-Length"}},
      {"GET", std::nullopt, {}, {"Host"}},
      {"POST",
       std::string(3u << 20, 'b'),
       {{"X-Two", "2"}},
       {"Host", "X-Two", "Content-Type", "Content-Length"}},
      {"HEAD", std::nullopt, {{"X-Three", ""}}, {"Host", "X-Three"}},
      {"DELETE", std::nullopt, {}, {"Host"}},
      {"POST", std::string("{}"), {}, {"Host", "Content-Type", "Content-Length"}},
  };
  RecordingServer server;
  HttpClient client;
  for (int round = 0; round < 2; ++round) {
    for (const Step& step : steps) {
      HttpRequest request = Get(server.Url("/reuse"));
      request.method = step.method;
      for (const HttpHeader& header : step.headers) request.AddHeader(header.name, header.value);
      if (step.body) {
        request.body = step.body;
        request.contentType = "application/json; charset=utf-8";
      }
      EXPECT_EQ(SendAndWait(client, request).status, 200) << step.method;
    }
  }
  const std::vector<RecordedRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 2 * steps.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Step& step = steps[i % steps.size()];
    EXPECT_EQ(seen[i].method, step.method) << i;
    EXPECT_EQ(Names(seen[i].headers), step.expectedNames) << i;
    EXPECT_EQ(seen[i].body, step.body.value_or("")) << i;
  }
  EXPECT_EQ(server.ConnectionCount(), 1u);
}

// A handle keeps the header list of its last request for the next one with the same lines: a request whose
// lines differ in a value only, or in one line more or less, must still go out with its own.
TEST(HttpClientConnections, EachRequestCarriesItsOwnHeaderValuesOnAReusedHandle) {
  const std::vector<std::vector<HttpHeader>> steps = {
      {{"X-Key", "first"}, {"X-Other", "1"}},
      {{"X-Key", "first"}, {"X-Other", "1"}},
      {{"X-Key", "second"}, {"X-Other", "1"}},
      {{"X-Key", "second"}},
      {{"X-Key", "second"}, {"X-Other", "1"}, {"X-Third", ""}},
      {{"X-Key", "first"}, {"X-Other", "1"}},
      {},
      {{"X-Key", "first"}, {"X-Other", "1"}},
  };
  RecordingServer server;
  HttpClient client;
  for (const auto& headers : steps) {
    HttpRequest request = Get(server.Url("/values"));
    for (const HttpHeader& header : headers) request.AddHeader(header.name, header.value);
    EXPECT_EQ(SendAndWait(client, request).status, 200);
  }
  const std::vector<RecordedRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::vector<std::string> lines;
    for (const HttpHeader& header : seen[i].headers)
      if (header.name != "Host") lines.push_back(header.name + "=" + header.value);
    std::vector<std::string> expected;
    for (const HttpHeader& header : steps[i]) expected.push_back(header.name + "=" + header.value);
    EXPECT_EQ(lines, expected) << i;
  }
}

#ifndef QV_TEST_BLOCKING_PATH
// Uploads to one host share at most eight connections; that many are on the wire at once.
TEST(HttpClientConnections, CallerIsFreeAndNoThreadIsHeldPerRequestInFlight) {
  constexpr int kInFlight = 8;
  RecordingServer server;
  HttpClient client;
  SendAndWait(client, Get(server.Url("/warm-up")));  // starts the client's thread
  const std::size_t threadsBefore = ThreadCount();

  server.HoldReplies();
  std::mutex mutex;
  std::condition_variable done;
  int completed = 0;
  int succeeded = 0;
  for (int i = 0; i < kInFlight; ++i) {
    // Send returns at once although no answer can come before ReleaseReplies.
    client.Send(Get(server.Url("/held")),
                [&](std::optional<HttpResponse> response, std::exception_ptr error) {
                  std::lock_guard lock(mutex);
                  ++completed;
                  if (!error && response && response->status == 200) ++succeeded;
                  done.notify_all();
                });
  }
  ASSERT_TRUE(server.WaitForRequests(1 + kInFlight)) << "all requests are on the wire at once";
  EXPECT_EQ(ThreadCount(), threadsBefore);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(completed, 0);
  }
  server.ReleaseReplies();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, kWait, [&] { return completed == kInFlight; }));
  EXPECT_EQ(succeeded, kInFlight);
}

std::size_t OpenDescriptorCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A burst queues behind eight connections, and once it is over they close again with the I/O thread.
TEST(HttpClientConnections, BurstUsesAtMostEightConnectionsAndClosesThemWhenIdle) {
  constexpr int kBurst = 200;
  RecordingServer server;
  const std::size_t threadsBefore = ThreadCount();
  const std::size_t descriptorsBefore = OpenDescriptorCount();
  HttpClient client;
  std::mutex mutex;
  std::condition_variable done;
  int completed = 0;
  int succeeded = 0;
  for (int i = 0; i < kBurst; ++i) {
    client.Send(Post(server.Url("/logs"), "{}"),
                [&](std::optional<HttpResponse> response, std::exception_ptr) {
                  std::lock_guard lock(mutex);
                  ++completed;
                  if (response && response->status == 200) ++succeeded;
                  done.notify_all();
                });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, kWait, [&] { return completed == kBurst; }));
  }
  EXPECT_EQ(succeeded, kBurst);
  EXPECT_LE(server.ConnectionCount(), 8u);
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while ((ThreadCount() > threadsBefore || OpenDescriptorCount() > descriptorsBefore) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ThreadCount(), threadsBefore) << "the idle I/O thread ends";
  EXPECT_LE(OpenDescriptorCount(), descriptorsBefore) << "its connections close";

  // The next upload starts it again.
  EXPECT_EQ(SendAndWait(client, Get(server.Url("/again"))).status, 200);
}

TEST(HttpClientConnections, ThreadStartsWithTheFirstRequestNotWithTheClient) {
  RecordingServer server;
  const std::size_t threadsBefore = ThreadCount();
  HttpClient client;
  EXPECT_EQ(ThreadCount(), threadsBefore);
  SendAndWait(client, Get(server.Url("/first")));
  SendAndWait(client, Get(server.Url("/second")));
  EXPECT_EQ(ThreadCount(), threadsBefore + 1);
}
#endif

TEST(HttpClientConnections, RefusedConnectionIsATransportError) {
  int port;
  {
    RecordingServer closed;
    port = closed.Port();
  }
  HttpClient client;
  try {
    SendAndWait(client, Get("http://127.0.0.1:" + std::to_string(port) + "/x"));
    ADD_FAILURE() << "no server, yet the exchange succeeded";
  } catch (const HttpRequestError& error) {
    EXPECT_THAT(error.what(), HasSubstr("connect"));
  }
}

TEST(HttpClientConnections, ConnectionDroppedWithoutAnswerIsATransportError) {
  RecordingServer server([](const RecordedRequest&) {
    CannedReply reply;
    reply.dropConnection = true;
    return reply;
  });
  HttpClient client;
  EXPECT_THROW(SendAndWait(client, Post(server.Url("/x"), "{}")), HttpRequestError);
}

// --- Time limit and cancellation
// ----------------------------------------------------------------------------

TEST(HttpClientTimeLimit, StalledServerEndsInTimeoutError) {
  RecordingServer server([](const RecordedRequest&) {
    CannedReply reply;
    reply.delay = std::chrono::minutes(5);
    return reply;
  });
  HttpClient client(std::chrono::milliseconds(300));
  try {
    SendAndWait(client, Post(server.Url("/slow"), "{}"));
    ADD_FAILURE() << "a stalled exchange succeeded";
  } catch (const TimeoutError& error) {
    EXPECT_THAT(error.what(), HasSubstr("300 milliseconds"));
  }
}

TEST(HttpClientTimeLimit, DefaultsToThirtySecondsAndANewLimitAppliesToLaterSends) {
  RecordingServer server([](const RecordedRequest&) {
    CannedReply reply;
    reply.delay = std::chrono::minutes(5);
    return reply;
  });
  HttpClient client;
  EXPECT_EQ(client.TimeLimit(), std::chrono::seconds(30));
  client.SetTimeLimit(std::chrono::milliseconds(200));
  EXPECT_EQ(client.TimeLimit(), std::chrono::milliseconds(200));
  try {
    SendAndWait(client, Post(server.Url("/slow"), "{}"));
    ADD_FAILURE() << "a stalled exchange succeeded";
  } catch (const TimeoutError& error) {
    EXPECT_THAT(error.what(), HasSubstr("200 milliseconds"));
  }
}

TEST(HttpClientCancellation, StopTokenEndsAnExchangeInFlight) {
  RecordingServer server;
  server.HoldReplies();
  HttpClient client;
  std::stop_source stop;
  auto future = Start(client, Get(server.Url("/held")), stop.get_token());
  ASSERT_TRUE(server.WaitForRequests(1));
  stop.request_stop();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  try {
    future.get();
    ADD_FAILURE() << "a cancelled exchange succeeded";
  } catch (const TimeoutError&) {
    ADD_FAILURE() << "cancellation reported as the time limit";
  } catch (const OperationCancelledError&) {
  }
  server.ReleaseReplies();
}

TEST(HttpClientCancellation, AlreadyStoppedTokenNeverReachesTheServer) {
  RecordingServer server;
  HttpClient client;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(SendAndWait(client, Get(server.Url("/never")), stop.get_token()), OperationCancelledError);
  SendAndWait(client, Get(server.Url("/after")));
  ASSERT_TRUE(server.WaitForRequests(1));
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].path, "/after");
}

// --- Running out of file descriptors
// ---------------------------------------------------------------------------------

// Uses up every file descriptor the process may open, for as long as it lives.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    // Few enough to take them all quickly; the lower limit is what the process runs out of.
    if (lower.rlim_cur > 1024) lower.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &lower);
    for (;;) {
      int fd = ::dup(0);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
  }
  ~DescriptorShortage() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// The first exchange of a client fails while no descriptor is left; once they are free again, exchanges and
// cancellations complete at once, every time (not at a one-second poll of a multi that lost its wake-up).
TEST(HttpClientDescriptors, ShortageAtTheFirstExchangeIsNotFeltLater) {
#ifdef QV_TEST_UNDEFINED_SANITIZER
  GTEST_SKIP() << "UndefinedBehaviorSanitizer needs a descriptor of its own for its vptr checks";
#endif
  constexpr int kRounds = 10;
  RecordingServer server;
  std::optional<HttpClient> made;
  {
    DescriptorShortage shortage;
    made.emplace();  // the shared client is made at the first exchange, too
    EXPECT_THROW(SendAndWait(*made, Get(server.Url("/starved"))), HttpRequestError);
  }
  HttpClient& client = *made;
  auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(SendAndWait(client, Get(server.Url("/quick"))).status, 200);
    server.HoldReplies();
    std::stop_source stop;
    auto future = Start(client, Get(server.Url("/held")), stop.get_token());
    ASSERT_TRUE(server.WaitForRequests(2 * round + 2));
    stop.request_stop();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_THROW(future.get(), OperationCancelledError);
    server.ReleaseReplies();
  }
  // A client that lost its wake-up needs at least a second for each of these 2 x kRounds steps.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(kRounds))
      << "exchanges after the shortage wait for a poll timeout";
}

// An answer nobody asked for, sent on a kept-alive connection with the first answer or after it, is never
// taken for the answer to the next request: each exchange gets the server's answer to its own request.
TEST(HttpClientConnections, AnswerNobodyAskedForIsNeverTakenForTheNextOne) {
  constexpr int kRounds = 20;
  const std::string kStale = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale";
  for (bool together : {true, false}) {
    SCOPED_TRACE(together ? "in the same write" : "after the answer");
    std::mutex mutex;
    std::condition_variable changed;
    int staleDue = 0;  // stale answers the test asked for and the server has not yet sent
    testing::RawHttpServer server(
        [&](const testing::RawRequest& request, testing::RawHttpServer::Connection& c) {
          const std::string target = request.Target();
          const std::string answer =
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" + target;
          if (!target.starts_with("/first")) return c.Send(answer);
          if (together) return c.Send(answer + kStale);
          if (!c.Send(answer)) return false;
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return staleDue > 0 || c.Stopping(); });
          if (staleDue == 0) return false;
          bool sent = c.Send(kStale);
          --staleDue;
          changed.notify_all();
          return sent;
        });
    HttpClient client;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      const std::string first = "/first" + std::to_string(round);
      EXPECT_EQ(SendAndWait(client, Get(server.BaseUrl() + first)).body, first);
      if (!together) {
        std::unique_lock lock(mutex);
        ++staleDue;
        changed.notify_all();
        changed.wait(lock, [&] { return staleDue == 0; });
      }
      const std::string second = "/second" + std::to_string(round);
      EXPECT_EQ(SendAndWait(client, Get(server.BaseUrl() + second)).body, second);
    }
  }
}

// Programs the host starts while exchanges run and after them inherit none of our descriptors: no connection
// socket and no wake-up pair (the test's own server and pipes are close-on-exec, so any socket a child lists
// is one of ours). The children start once each caller's first exchange is done: curl makes a multi handle's
// wake-up pair without close-on-exec, and one started while that handle is being made can still get it.
TEST(HttpClientDescriptors, NoneReachesAProgramTheHostStarts) {
  testing::RawHttpServer server([](const testing::RawRequest&, testing::RawHttpServer::Connection& c) {
    return c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  HttpClient client;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  constexpr int kCallers = 3;
  std::latch warm(kCallers);
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (bool first = true; first || !stop; first = false) {
        if (SendAndWait(client, Post(server.BaseUrl() + "/events", "{}")).status == 200) ++answered;
        if (first) warm.count_down();
      }
    });
  }
  warm.wait();
  int caught = 0;
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE("child " + std::to_string(i));
    std::optional<std::string> inherited = testing::InheritedDescriptors();
    ASSERT_TRUE(inherited) << "the listing program did not run";
    const std::string& listing = *inherited;
    // A socket in the listing is one of ours. One made a moment before the child started may not be marked
    // yet: curl makes a new multi's wake-up pair without close-on-exec and it is marked just after, which
    // a handle made while the children start (in a whole run, after earlier cases emptied the pool) can
    // meet. A fault is a socket still inheritable once the child has listed it.
    const std::vector<std::string> sockets = testing::ListedSockets(listing);
    EXPECT_FALSE(testing::StillInheritable(sockets)) << listing;
    if (!sockets.empty()) ++caught;
    if (i == 40) {
      // The rest start while the connections and pooled handles sit idle.
      stop = true;
      for (auto& caller : callers) caller.join();
      callers.clear();
    }
  }
  stop = true;
  for (auto& caller : callers) caller.join();
  EXPECT_GT(answered.load(), 0);
  // That moment is short: most children see none.
  EXPECT_LE(caught, 6);
}

// --- Bad requests
// --------------------------------------------------------------------------------------------

TEST(HttpClientRequests, HeaderWithLineBreakPushedPastAddHeaderIsRefused) {
  RecordingServer server;
  HttpClient client;
  for (const std::string& value :
       std::vector<std::string>{"a\r\nX-Injected: 1", "a\nX-Injected: 1", std::string("a\0b", 3)}) {
    HttpRequest request = Get(server.Url("/bad"));
    request.headers.push_back({"X-Note", value});
    EXPECT_THROW(SendAndWait(client, request), ArgumentError);
  }
  HttpRequest badType = Post(server.Url("/bad"), "{}");
  badType.contentType = "application/json\r\nX-Injected: 1";
  EXPECT_THROW(SendAndWait(client, badType), ArgumentError);

  SendAndWait(client, Get(server.Url("/good")));
  ASSERT_TRUE(server.WaitForRequests(1));
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].HeaderCount("X-Injected"), 0u);
}

TEST(HttpClientRequests, UrlsOtherThanHttpAreRefused) {
  HttpClient client;
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "127.0.0.1/x", ""})
    EXPECT_THROW(SendAndWait(client, Get(url)), ArgumentError) << url;
}

// --- Redirects
// -----------------------------------------------------------------------------------------------

struct RedirectCase {
  const char* name;
  int status;
  const char* method;
  bool sameOrigin;
  bool followed;
  const char* expectedMethodAfter;
  bool bodyKept;
  friend void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }
};

class Redirects : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(Redirects, AreFollowedOnlyWithinTheSameOrigin) {
  const RedirectCase& c = GetParam();
  RecordingServer other;
  RecordingServer server;
  const std::string target = c.sameOrigin ? "/target" : other.Url("/target");
  server.SetHandler([&](const RecordedRequest& r) {
    CannedReply reply;
    if (r.path == "/start") {
      reply.status = c.status;
      reply.headers = {{"Location", target}};
    }
    return reply;
  });
  HttpClient client;
  HttpRequest request = Get(server.Url("/start"));
  request.method = c.method;
  request.AddHeader("X-API-KEY", "secret");
  if (std::string(c.method) == "POST") {
    request.body = "{\"a\":1}";
    request.contentType = "application/json; charset=utf-8";
  }
  HttpResponse response = SendAndWait(client, request);

  if (!c.followed) {
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.Header("Location"), target);
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(other.RequestCount(), 0u) << "the key must not reach another origin";
    return;
  }
  EXPECT_EQ(response.status, 200);
  ASSERT_TRUE(server.WaitForRequests(2));
  RecordedRequest second = server.Requests().at(1);
  EXPECT_EQ(second.path, "/target");
  EXPECT_EQ(second.method, c.expectedMethodAfter);
  EXPECT_EQ(second.Header("X-API-KEY"), "secret");
  if (c.bodyKept) {
    EXPECT_EQ(second.body, "{\"a\":1}");
    EXPECT_EQ(second.Header("Content-Type"), "application/json; charset=utf-8");
  } else {
    EXPECT_EQ(second.body, "");
    EXPECT_EQ(second.HeaderCount("Content-Type"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Redirects,
    ::testing::Values(RedirectCase{"Get302SameOrigin", 302, "GET", true, true, "GET", false},
                      RedirectCase{"Post302BecomesGet", 302, "POST", true, true, "GET", false},
                      RedirectCase{"Post301BecomesGet", 301, "POST", true, true, "GET", false},
                      RedirectCase{"Post303BecomesGet", 303, "POST", true, true, "GET", false},
                      RedirectCase{"Post300BecomesGet", 300, "POST", true, true, "GET", false},
                      RedirectCase{"Post307KeepsMethodAndBody", 307, "POST", true, true, "POST", true},
                      RedirectCase{"Post308KeepsMethodAndBody", 308, "POST", true, true, "POST", true},
                      RedirectCase{"OtherPortNotFollowed", 302, "GET", false, false, "", false},
                      RedirectCase{"PostToOtherPortNotFollowed", 307, "POST", false, false, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClientRedirects, OtherHostNameOnTheSamePortIsNotFollowed) {
  RecordingServer server;
  server.SetHandler([&](const RecordedRequest&) {
    CannedReply reply;
    reply.status = 302;
    reply.headers = {{"Location", "http://localhost:" + std::to_string(server.Port()) + "/target"}};
    return reply;
  });
  HttpClient client;
  EXPECT_EQ(SendAndWait(client, Get(server.Url("/start"))).status, 302);
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(HttpClientRedirects, LoopEndsAfterTenHopsAsATransportError) {
  RecordingServer server([](const RecordedRequest&) {
    CannedReply reply;
    reply.status = 302;
    reply.headers = {{"Location", "/loop"}};
    return reply;
  });
  HttpClient client;
  EXPECT_THROW(SendAndWait(client, Get(server.Url("/loop"))), HttpRequestError);
  EXPECT_EQ(server.RequestCount(), 11u) << "the first request and ten redirects";
}

// --- TLS
// -----------------------------------------------------------------------------------------------------

// Each case makes its own client, which reads the trust store named here when it is created.
class Tls : public ::testing::Test {
 protected:
  testing::TlsCertificate trusted;
  testing::TlsCertificate untrusted;
  void SetUp() override { ::setenv("SSL_CERT_FILE", trusted.CertificateFile().c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

TEST_F(Tls, TrustedCertificateCompletesAndUntrustedOneFails) {
  testing::RecordingServerOptions good;
  good.certificateFile = trusted.CertificateFile();
  good.privateKeyFile = trusted.PrivateKeyFile();
  RecordingServer goodServer(good);
  testing::RecordingServerOptions bad;
  bad.certificateFile = untrusted.CertificateFile();
  bad.privateKeyFile = untrusted.PrivateKeyFile();
  RecordingServer badServer(bad);

  HttpClient client;
  HttpResponse response = SendAndWait(client, Post(goodServer.Url("/api/usage"), "{}"));
  EXPECT_EQ(response.status, 200);
  ASSERT_TRUE(goodServer.WaitForRequests(1));
  EXPECT_EQ(goodServer.Requests()[0].body, "{}");

  EXPECT_THROW(SendAndWait(client, Post(badServer.Url("/api/usage"), "{}")), HttpRequestError);
  EXPECT_EQ(badServer.RequestCount(), 0u);
}

TEST_F(Tls, RedirectFromHttpsToHttpIsNotFollowed) {
  RecordingServer plain;
  testing::RecordingServerOptions options;
  options.certificateFile = trusted.CertificateFile();
  options.privateKeyFile = trusted.PrivateKeyFile();
  RecordingServer secure(options);
  secure.SetHandler([&](const RecordedRequest&) {
    CannedReply reply;
    reply.status = 307;
    reply.headers = {{"Location", plain.Url("/target")}};
    return reply;
  });
  HttpClient client;
  EXPECT_EQ(SendAndWait(client, Get(secure.Url("/start"))).status, 307);
  EXPECT_EQ(plain.RequestCount(), 0u);
}

}  // namespace
}  // namespace quorvel
