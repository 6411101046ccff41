// The built program itself: its first line, signals, exit codes and a real restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_server.h"

extern char** environ;

namespace quorvel::local_server {
namespace {

// The program running as a child with stdout and stderr on one pipe.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> all = {QV_LOCAL_SERVER_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  std::string ReadRest() {
    std::string rest;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) rest.append(buf, static_cast<std::size_t>(n));
    return rest;
  }
  int Signal(int sig) {
    kill(pid_, sig);
    return Wait();
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// "listening on http://127.0.0.1:PORT/api" gives PORT, or 0.
int PortOf(const std::string& line) {
  const std::string prefix = "listening on http://127.0.0.1:";
  if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 5) return 0;
  const std::size_t end = line.find("/api", prefix.size());
  if (end == std::string::npos || end + 4 != line.size()) return 0;
  return std::stoi(line.substr(prefix.size(), end - prefix.size()));
}

class ServerProcessTest : public ::testing::TestWithParam<int> {
 protected:
  std::string Db() const { return (folder_.path() / "usage.db").string(); }
  testing::TempFolder folder_;
};

const std::string kBatch = R"({"events":[{"eventId":"e1","model":"m","inputTokens":5}]})";
const httplib::Headers kAccount = {{"X-License-Key", "acct-0001-secret"}};

TEST_P(ServerProcessTest, PrintsItsAddressFirstAndStopsCleanlyOnSignal) {
  Program program({"--port", "0", "--db", Db()});
  const int port = PortOf(program.ReadLine());
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  const auto res = client.Post("/api/usage/v1/app/events", kAccount, kBatch, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  EXPECT_EQ(program.Signal(GetParam()), 0);
  const std::string rest = program.ReadRest();
  EXPECT_NE(rest.find("POST /api/usage/v1/app/events 200 "), std::string::npos) << rest;
  EXPECT_NE(rest.find(GetParam() == SIGINT ? "stopping (SIGINT)\n" : "stopping (SIGTERM)\n"),
            std::string::npos);
  EXPECT_NE(rest.find("\nstopped\n"), std::string::npos) << rest;
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerProcessTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST_F(ServerProcessTest, RestartedProgramKnowsEarlierEvents) {
  for (const char* expected : {R"("accepted":1,"duplicates":0)", R"("accepted":0,"duplicates":1)"}) {
    SCOPED_TRACE(expected);
    Program program({"--port", "0", "--db", Db(), "--quiet"});
    const int port = PortOf(program.ReadLine());
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    const auto res = client.Post("/api/usage/v1/app/events", kAccount, kBatch, "application/json");
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find(expected), std::string::npos) << res->body;
    EXPECT_EQ(program.Signal(SIGTERM), 0);
  }
}

TEST_F(ServerProcessTest, FetchPrintsTheBodyAndFailsOnRefusal) {
  Program server({"--port", "0", "--db", Db(), "--quiet"});
  const int port = PortOf(server.ReadLine());
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  Program ok({"--fetch", base + "/api/sdk/logs"});
  EXPECT_EQ(ok.ReadRest(), R"({"success":true,"message":null,"data":{"count":0,"entries":[]},"errors":null})"
                           "\n");
  EXPECT_EQ(ok.Wait(), 0);

  Program refused({"--fetch", base + "/api/usage/v1/app/usage"});
  EXPECT_NE(refused.ReadRest().find("answered 401"), std::string::npos);
  EXPECT_EQ(refused.Wait(), 1);
}

TEST_F(ServerProcessTest, ExitCodesTellUsageErrorsFromStartFailures) {
  Program badFlag({"--port", "x"});
  EXPECT_NE(badFlag.ReadRest().find("usage: quorvel-local-server"), std::string::npos);
  EXPECT_EQ(badFlag.Wait(), 2);

  Program noFolder({"--port", "0", "--db", (folder_.path() / "missing" / "usage.db").string()});
  EXPECT_NE(noFolder.ReadRest().find("cannot open database"), std::string::npos);
  EXPECT_EQ(noFolder.Wait(), 1);
}

}  // namespace
}  // namespace quorvel::local_server
