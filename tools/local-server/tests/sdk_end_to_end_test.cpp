// The SDK as a host loads it (dlopen of the built library, C interface only) reporting to the local server.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>

#include "test_server.h"
#include "utc_time.h"

namespace quorvel::local_server {
namespace {

class Sdk {
 public:
  Sdk() {
    handle_ = dlopen(QV_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(dlerror());
    create_ = reinterpret_cast<char* (*)(const char*)>(dlsym(handle_, "qv_client_create"));
    report_ =
        reinterpret_cast<char* (*)(std::int64_t, const char*)>(dlsym(handle_, "qv_client_report_usage"));
    usage_ = reinterpret_cast<char* (*)(std::int64_t, const char*)>(dlsym(handle_, "qv_client_usage"));
    dispose_ = reinterpret_cast<char* (*)(std::int64_t)>(dlsym(handle_, "qv_client_dispose"));
    free_ = reinterpret_cast<void (*)(void*)>(dlsym(handle_, "qv_free"));
    if (!create_ || !report_ || !usage_ || !dispose_ || !free_)
      throw std::runtime_error("missing qv_* symbol");
  }

  std::string Create(const std::string& options) { return Take(create_(options.c_str())); }
  std::string Report(std::int64_t client, const std::string& events) {
    return Take(report_(client, events.c_str()));
  }
  std::string Usage(std::int64_t client) { return Take(usage_(client, nullptr)); }
  std::string Dispose(std::int64_t client) { return Take(dispose_(client)); }

 private:
  std::string Take(char* reply) {
    std::string text = reply ? reply : "";
    free_(reply);
    return text;
  }

  void* handle_ = nullptr;  // never closed: the SDK is not made to be unloaded
  char* (*create_)(const char*) = nullptr;
  char* (*report_)(std::int64_t, const char*) = nullptr;
  char* (*usage_)(std::int64_t, const char*) = nullptr;
  char* (*dispose_)(std::int64_t) = nullptr;
  void (*free_)(void*) = nullptr;
};

std::int64_t Number(simdjson::dom::element e, std::string_view pointer) {
  return e.at_pointer(pointer).get_int64().value();
}

TEST(SdkEndToEnd, ThousandEventsAreCountedExactlyOnceAcrossTwoReports) {
  testing::TempFolder folder;
  ServerOptions options;
  options.port = 0;
  options.databasePath = (folder.path() / "usage.db").string();
  options.fixedNow = UtcTime::Parse("2025-03-15T12:00:00Z");
  testing::TestServer server(options);

  const char* models[] = {"m-large", "m-small", "m-reasoning", "m-tiny"};
  struct Sums {
    std::int64_t events = 0, input = 0, output = 0, cached = 0, write = 0, reasoning = 0;
  } total, perModel[4];
  std::string events = R"({"events":[)";
  for (int i = 0; i < 1000; ++i) {
    const int m = i % 4;
    const std::int64_t in = 1000 + i, out = 3 * i, cached = i % 3, write = i % 5,
                       reasoning = m == 2 ? 7 * i : 0;
    char event[400];
    std::snprintf(event, sizeof event,
                  R"(%s{"eventId":"e2e-%04d","model":"%s","inputTokens":%lld,"outputTokens":%lld,)"
                  R"("cachedInputTokens":%lld,"cacheWriteTokens":%lld,"reasoningTokens":%lld,)"
                  R"("occurredAt":"2025-03-%02dT%02d:%02d:00Z"})",
                  i ? "," : "", i, models[m], static_cast<long long>(in), static_cast<long long>(out),
                  static_cast<long long>(cached), static_cast<long long>(write),
                  static_cast<long long>(reasoning), 1 + i % 28, i % 24, i % 60);
    events += event;
    for (Sums* s : {&total, &perModel[m]}) {
      ++s->events;
      s->input += in;
      s->output += out;
      s->cached += cached;
      s->write += write;
      s->reasoning += reasoning;
    }
  }
  events += "]}";

  Sdk sdk;
  simdjson::dom::parser parser;
  const std::string created =
      sdk.Create(R"({"serverEndpoint":")" + server.BaseUrl() + R"(","licenseKey":"e2e-license-0001"})");
  const std::int64_t client = Number(parser.parse(created).value(), "/handle");

  for (const char* status : {"accepted", "duplicate"}) {
    SCOPED_TRACE(status);
    const std::string reply = sdk.Report(client, events);
    simdjson::dom::element r = parser.parse(reply).value();
    ASSERT_TRUE(r.at_pointer("/ok").get_bool().value()) << reply.substr(0, 300);
    EXPECT_EQ(Number(r, "/result/accepted"), std::string_view(status) == "accepted" ? 1000 : 0);
    EXPECT_EQ(Number(r, "/result/duplicates"), std::string_view(status) == "duplicate" ? 1000 : 0);
    simdjson::dom::array results = r.at_pointer("/result/results").get_array().value();
    ASSERT_EQ(results.size(), 1000u);
    int i = 0;
    for (simdjson::dom::element item : results) {
      char id[16];
      std::snprintf(id, sizeof id, "e2e-%04d", i++);
      EXPECT_EQ(item["eventId"].get_string().value(), id);
      EXPECT_EQ(item["status"].get_string().value(), status);
    }

    const std::string usage = sdk.Usage(client);
    simdjson::dom::element u = parser.parse(usage).value();
    ASSERT_TRUE(u.at_pointer("/ok").get_bool().value()) << usage;
    EXPECT_EQ(u.at_pointer("/usage/from").get_string().value(), "2025-03-01T00:00:00.0000000Z");
    EXPECT_EQ(u.at_pointer("/usage/to").get_string().value(), "2025-04-01T00:00:00.0000000Z");
    const auto expectTotals = [](simdjson::dom::element t, const Sums& s) {
      EXPECT_EQ(Number(t, "/eventCount"), s.events);
      EXPECT_EQ(Number(t, "/inputTokens"), s.input);
      EXPECT_EQ(Number(t, "/outputTokens"), s.output);
      EXPECT_EQ(Number(t, "/cachedInputTokens"), s.cached);
      EXPECT_EQ(Number(t, "/cacheWriteTokens"), s.write);
      EXPECT_EQ(Number(t, "/reasoningTokens"), s.reasoning);
      EXPECT_EQ(Number(t, "/totalTokens"), s.input + s.output + s.cached + s.write + s.reasoning);
    };
    expectTotals(u.at_pointer("/usage/total").value(), total);
    simdjson::dom::array byModel = u.at_pointer("/usage/byModel").get_array().value();
    ASSERT_EQ(byModel.size(), 4u);
    // The server lists models in name order: m-large, m-reasoning, m-small, m-tiny.
    const int order[] = {0, 2, 1, 3};
    int k = 0;
    for (simdjson::dom::element row : byModel) {
      EXPECT_EQ(row["model"].get_string().value(), models[order[k]]);
      expectTotals(row, perModel[order[k++]]);
    }
  }
  sdk.Dispose(client);

  server.Stop();
  const std::string log = server.requestLog();
  std::size_t posts = 0;
  for (std::size_t at = 0; (at = log.find("POST /api/usage/v1/app/events 200 ", at)) != std::string::npos;
       ++at)
    ++posts;
  EXPECT_EQ(posts, 20u);  // two reports of ten batches of 100
}

}  // namespace
}  // namespace quorvel::local_server
