// SPDX-License-Identifier: Apache-2.0
// The outbox's enqueue against a raw SQLite insert-and-commit of the same rows with the same settings, the
// group commit of 16 threads against one, the caller's enqueue time with the server down against up, and a
// drain of queued events once the server comes up against a report of the same events.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "sdk/native/quorvel.h"

namespace quorvel::bench {
namespace {

namespace fs = std::filesystem;

std::string Take(char* reply) {
  std::string text = reply ? reply : "";
  qv_free(reply);
  return text;
}

std::string Events(const std::string& prefix, int count) {
  std::string out = "[";
  for (int n = 0; n < count; ++n) {
    if (n) out += ",";
    out += R"({"eventId":")" + prefix + "-" + std::to_string(n) +
           R"(","model":"m","inputTokens":12,"outputTokens":3,"occurredAt":"2026-01-01T00:00:00Z"})";
  }
  return out + "]";
}

int64_t Client(const std::string& endpoint, const std::string& folder) {
  std::string reply = Take(qv_client_create((R"({"licenseKey":"bench-outbox-0001","serverEndpoint":")" +
                                             endpoint + R"(","outboxFolder":")" + folder + "\"}")
                                                .c_str()));
  return std::stoll(reply.substr(reply.find(':', 10) + 1));
}

// Nanoseconds per call of `calls` enqueues of `events` events each; false when one did not answer ok.
bool TimeEnqueues(int64_t handle, int events, int calls, const std::string& prefix, double& ns) {
  std::vector<std::string> texts;
  for (int c = 0; c < calls; ++c) texts.push_back(Events(prefix + std::to_string(c), events));
  const int64_t start = NowNs();
  bool ok = true;
  for (const std::string& text : texts)
    ok &= Take(qv_client_enqueue_usage(handle, text.c_str())).starts_with(R"({"ok":true)");
  ns = static_cast<double>(NowNs() - start) / calls;
  return ok;
}

// The same rows in a table of the same shape and index (one tree by account and row, the pending-id index),
// one transaction each, WAL and full syncs.
double TimeRawInserts(const std::string& path, int rows, int calls) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(
      db,
      "CREATE TABLE e(account INT, row INT, event_id TEXT, meter TEXT, model TEXT, a INT, b INT, c INT, "
      "d INT, f INT, q INT, occurred INT, enqueued INT, PRIMARY KEY(account, row)) WITHOUT ROWID; "
      "CREATE UNIQUE INDEX e_id ON e(account, event_id) WHERE event_id <> '';",
      nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT OR IGNORE INTO e VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                     -1, &insert, nullptr);
  int64_t row = 1;
  const int64_t start = NowNs();
  for (int c = 0; c < calls; ++c) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int r = 0; r < rows; ++r) {
      const std::string id = "raw-" + std::to_string(c) + "-" + std::to_string(r);
      // Every value bound, as an insert of these rows would.
      sqlite3_bind_int64(insert, 1, 1);
      sqlite3_bind_int64(insert, 2, row++);
      sqlite3_bind_text(insert, 3, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, "llm", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, "m", -1, SQLITE_TRANSIENT);
      const int64_t values[] = {12, 3, 0, 0, 0, 0, 1, 2};
      for (int v = 0; v < 8; ++v) sqlite3_bind_int64(insert, 6 + v, values[v]);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double ns = static_cast<double>(NowNs() - start) / calls;
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return ns;
}

int FreePort() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

std::string ClosedEndpoint() { return "http://127.0.0.1:" + std::to_string(FreePort()) + "/api"; }

// A loopback server of our own on a port that was down until now; killed by Stop.
struct OwnServer {
  pid_t pid = -1;
  std::string controlUrl;
  bool Start(int port) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string portText = std::to_string(port);
    char lifetime[] = "900";
    char* argv[] = {const_cast<char*>(QV_BENCH_SERVER_PATH), lifetime, const_cast<char*>(portText.c_str()),
                    nullptr};
    const int spawned = posix_spawn(&pid, QV_BENCH_SERVER_PATH, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (spawned == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (spawned != 0) pid = -1;
    int data = 0, control = 0;
    if (std::sscanf(line.c_str(), "PORTS %d %d", &data, &control) != 2 || data != port) return false;
    controlUrl = "http://127.0.0.1:" + std::to_string(control);
    return true;
  }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

}  // namespace
}  // namespace quorvel::bench

// With a part's name (enqueue, group, updown, drain [events]) only that part runs, for a profiler.
int main(int argc, char** argv) {
  using namespace quorvel::bench;
  const std::string work = fs::temp_directory_path() / ("qv-bench-outbox-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const int reps = Repetitions(5);
  const std::string down = ClosedEndpoint();

  const std::string only = argc > 1 ? argv[1] : "";
  auto runs = [&](const char* part) { return only.empty() || only == part; };
  const bool drainOnly = only == "drain";
  for (int events : {1, 100}) {
    if (!runs("enqueue")) break;
    std::vector<double> ours, raw;
    bool ok = true;
    for (int r = 0; r < reps; ++r) {
      const std::string folder = work + "/e" + std::to_string(events) + "-" + std::to_string(r);
      double ns = 0;
      ok &= TimeEnqueues(Client(down, folder), events, 50, "o", ns);
      ours.push_back(ns);
      raw.push_back(TimeRawInserts(work + "/raw" + std::to_string(events) + "-" + std::to_string(r) + ".db",
                                   events, 50));
    }
    EmitRow(TimedRow("outbox enqueue of " + std::to_string(events) + " event" + (events > 1 ? "s" : "") +
                         " vs raw SQLite insert+commit",
                     Median(ours), Median(raw), 1.3, false, ok,
                     "WAL, synchronous=FULL, one commit per call; raw: the same table and indexes"));
  }

  if (runs("group")) {
    // Events per second: 16 threads enqueuing one event per call against one thread doing the same.
    std::vector<double> ratios;
    for (int r = 0; r < reps; ++r) {
      const int64_t one = Client(down, work + "/g1-" + std::to_string(r));
      double ns = 0;
      TimeEnqueues(one, 1, 200, "s", ns);
      const double singleRate = 1e9 / ns;
      const int64_t shared = Client(down, work + "/g16-" + std::to_string(r));
      std::atomic<int64_t> done{0};
      const int64_t start = NowNs();
      std::vector<std::thread> threads;
      for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
          for (int c = 0; c < 100; ++c) {
            std::string prefix = "t";
            prefix += std::to_string(t);
            prefix += '-';
            prefix += std::to_string(c);
            const std::string text = Events(prefix, 1);
            if (Take(qv_client_enqueue_usage(shared, text.c_str())).starts_with(R"({"ok":true)")) ++done;
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      const double groupRate = static_cast<double>(done.load()) * 1e9 / static_cast<double>(NowNs() - start);
      ratios.push_back(groupRate / singleRate);
    }
    const double ratio = Median(ratios);
    Row row;
    row.name = "outbox group commit: 16 threads' event rate / 1 thread's";
    row.ours = FormatRatio(ratio);
    row.raw = "1 thread";
    row.ratio = FormatRatio(ratio);
    row.goal = ">= 5x";
    row.verdict = ratio >= 5 ? "met" : "MISSED";
    row.note = "one event per call";
    EmitRow(row);
  }

  if (runs("updown")) {
    std::vector<double> downNs, upNs;
    bool ok = true;
    for (int r = 0; r < reps; ++r) {
      double ns = 0;
      ok &= TimeEnqueues(Client(down, work + "/down-" + std::to_string(r)), 100, 30, "d", ns);
      downNs.push_back(ns);
      ok &= TimeEnqueues(Client(DataUrl() + "/api", work + "/up-" + std::to_string(r)), 100, 30, "u", ns);
      upNs.push_back(ns);
    }
    // Equal within 10% either way: the caller's time does not depend on the server.
    Row row = TimedRow("outbox enqueue of 100, server down vs up", Median(downNs), Median(upNs), 1.1, false,
                       ok, "the caller never waits on the network; up, the delivery shares the file");
    const double ratio = Median(downNs) / Median(upNs);
    row.goal = "0.90x to 1.10x";
    if (ok) row.verdict = ratio >= 0.9 && ratio <= 1.1 ? "met" : "MISSED";
    EmitRow(row);
  }
  if (runs("drain")) {
    // 100,000 events queued while the server was down, then delivered once it is up (the flush's time),
    // against one report of the same events to the same server.
    const int kDrainEvents = drainOnly && argc > 2 ? std::atoi(argv[2]) : 100'000;
    constexpr int kPerCall = 1000;
    const int drainReps = drainOnly ? 1 : std::max(3, reps / 2);
    std::vector<double> drainNs, reportNs;
    bool ok = true;
    std::string failure;
    for (int r = 0; r < drainReps && ok; ++r) {
      const int port = FreePort();
      const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/api";
      const int64_t outbox = Client(endpoint, work + "/drain-" + std::to_string(r));
      for (int c = 0; c < kDrainEvents / kPerCall && ok; ++c) {
        const std::string text = Events("q" + std::to_string(r) + "-" + std::to_string(c), kPerCall);
        ok &= Take(qv_client_enqueue_usage(outbox, text.c_str())).starts_with(R"({"ok":true)");
      }
      if (!ok) failure = "an enqueue failed";
      OwnServer server;
      if (ok && !server.Start(port)) {
        ok = false;
        failure = "the server did not start on its port";
      }
      if (ok) {
        const ServerStats before = FetchStats(server.controlUrl);
        int64_t start = NowNs();
        const std::string flushed = Take(qv_client_flush(outbox, R"({"timeoutMs":300000})"));
        drainNs.push_back(static_cast<double>(NowNs() - start));
        const ServerStats delivered = FetchStats(server.controlUrl) - before;
        if (flushed.find(R"("drained":true)") == std::string::npos || delivered.events != kDrainEvents) {
          ok = false;
          failure = "drain: server counted " + std::to_string(delivered.events) + " events; " + flushed;
        }
        const std::string text = Events("p" + std::to_string(r), kDrainEvents);
        std::string created = Take(qv_client_create(
            (R"({"licenseKey":"bench-outbox-0001","serverEndpoint":")" + endpoint + "\"}").c_str()));
        const int64_t reporter = std::stoll(created.substr(created.find(':', 10) + 1));
        start = NowNs();
        const std::string reported = Take(qv_client_report_usage(reporter, text.c_str()));
        reportNs.push_back(static_cast<double>(NowNs() - start));
        const ServerStats sent = FetchStats(server.controlUrl) - before;
        if (ok && (ReplyNumber(reported, "accepted") != kDrainEvents || sent.events != 2 * kDrainEvents)) {
          ok = false;
          failure = "report: " + reported.substr(0, 200);
        }
        Take(qv_client_dispose(reporter));
      }
      Take(qv_client_dispose(outbox));
      server.Stop();
    }
    if (!ok) std::fprintf(stderr, "check failed: %s\n", failure.c_str());
    EmitRow(TimedRow("outbox drain of 100,000 queued events vs report of the same events",
                     drainNs.empty() ? 0 : Median(drainNs), reportNs.empty() ? 0 : Median(reportNs), 1.2,
                     false, ok,
                     "server down while they were queued, then up: the flush's time; server counted every "
                     "event of both sides"));
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
