#include "sdk/logging/log_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/logging/logging_test_support.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/child_process.h"
#include "tests/support/recording_server.h"
#include "tests/usage/usage_test_helpers.h"

namespace quorvel {
namespace {

using quorvel::testing::ReadWholeFile;
using quorvel::testing::TemporaryFolder;
namespace fs = std::filesystem;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
const std::string kLine = "[2026-01-01 00:00:00.000] [DEBUG      ] Quorvel: entry\n";

std::size_t Count(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(LogFile, NewFileGetsTheMarkOnceAndLaterEntriesAppend) {
  TemporaryFolder folder;
  LogFile file(folder.Path() + "/a/b", "day.log");
  file.Append(kLine);
  file.Append(kLine);
  EXPECT_EQ(ReadWholeFile(file.Path()), std::string(kBom) + kLine + kLine);
}

struct PlantedLink {
  const char* name;
  std::string target;  // relative to the test folder unless absolute
};

TEST(LogFile, ALinkInTheFilesPlaceIsNeverFollowed) {
  const PlantedLink links[] = {
      {"to another file", "victim.txt"},
      {"to a file not there yet", "created-elsewhere.txt"},
      {"to a device", "/dev/null"},
  };
  for (const PlantedLink& link : links) {
    SCOPED_TRACE(link.name);
    TemporaryFolder folder;
    { std::ofstream(folder.Path() + "/victim.txt") << "keep me"; }
    fs::create_directory(folder.Path() + "/Logs");
    std::string target = link.target.starts_with("/") ? link.target : folder.Path() + "/" + link.target;
    LogFile file(folder.Path() + "/Logs", "day.log");
    fs::create_symlink(target, file.Path());
    file.Append(kLine);
    EXPECT_EQ(ReadWholeFile(folder.Path() + "/victim.txt"), "keep me");
    EXPECT_FALSE(fs::exists(folder.Path() + "/created-elsewhere.txt"));
    EXPECT_TRUE(fs::is_symlink(file.Path())) << "the link itself stays, the entry is lost";
  }
}

bool Pending(int signal) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, signal) == 1;
}

bool Blocked(int signal) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

struct SignalState {
  const char* name;
  bool blockedByHost;
  bool pendingBefore;
};

// Past RLIMIT_FSIZE a write raises SIGXFSZ, whose default ends the process.
TEST(LogFile, TheFileSizeLimitCutsEntriesAndLeavesTheHostsSignalsAsTheyWere) {
  const SignalState states[] = {
      {"not blocked", false, false},
      {"blocked by the host", true, false},
      {"blocked by the host with one pending", true, true},
  };
  const std::string big(300, 'x');
  for (const SignalState& state : states) {
    SCOPED_TRACE(state.name);
    TemporaryFolder folder;
    LogFile file(folder.Path(), "day.log");
    sigset_t xfsz, saved;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    pthread_sigmask(state.blockedByHost ? SIG_BLOCK : SIG_UNBLOCK, &xfsz, &saved);
    if (state.pendingBefore) pthread_kill(pthread_self(), SIGXFSZ);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit original = limit;
    limit.rlim_cur = 200;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    file.Append(kLine);
    file.Append(big + "\n");  // falls short at the limit and is taken back out
    file.Append(kLine);
    file.Append(kLine);
    file.Append(kLine);  // would cross the limit too
    limit.rlim_cur = fs::file_size(file.Path());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    file.Append(kLine);  // at the limit already: nothing gets in
    ::setrlimit(RLIMIT_FSIZE, &original);

    EXPECT_EQ(ReadWholeFile(file.Path()), std::string(kBom) + kLine + kLine + kLine);
    EXPECT_EQ(Blocked(SIGXFSZ), state.blockedByHost);
    EXPECT_EQ(Pending(SIGXFSZ), state.pendingBefore) << "ours taken away, the host's left alone";
    if (Pending(SIGXFSZ)) {
      const timespec noWait{0, 0};
      sigtimedwait(&xfsz, nullptr, &noWait);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
}

TEST(LogFile, NoDescriptorOfTheFileReachesAProgramTheHostStarts) {
  TemporaryFolder folder;
  LogFile file(folder.Path(), "day.log");
  std::atomic<bool> stop{false};
  std::atomic<long> entries{0};
  std::thread writer([&] {
    while (!stop) {
      file.Append(kLine);
      ++entries;
    }
  });
  // Each child lists its own descriptors; one that names the day file was inherited.
  for (int i = 0; i < 100; ++i) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t pid = testing::Spawn({"/bin/ls", "-l", "/proc/self/fd/"}, -1, out[1]);
    ::close(out[1]);
    ASSERT_GT(pid, 0);
    std::string listing;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) listing.append(buffer, n);
    ::close(out[0]);
    EXPECT_EQ(testing::WaitForExit(pid), 0);
    EXPECT_THAT(listing, ::testing::Not(::testing::HasSubstr("day.log"))) << "child " << i;
    if (listing.find("day.log") != std::string::npos) break;
  }
  stop = true;
  writer.join();
  EXPECT_GT(entries.load(), 0);
}

// Fresh host processes that all write the first entry of a new day file at the same moment.
TEST(LogFile, SeveralProcessesStartingTheDayFileTogetherAddOneMark) {
  constexpr int kTrials = 40;
  constexpr int kProcesses = 4;
  testing::RecordingServer server([](const testing::RecordedRequest& r) { return testing::AnswerEach(r); });
  int doubled = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TemporaryFolder folder;
    // The host's own folder takes the logs: each trial starts without a day file.
    const std::string host = folder.Path() + "/host";
    fs::copy_file(QV_TEST_LOG_HOST, host);
    struct Child {
      pid_t pid;
      int go;
      int ready;
    };
    std::vector<Child> children;
    for (int p = 0; p < kProcesses; ++p) {
      int in[2], err[2];
      ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
      int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      pid_t pid = testing::Spawn({host, "race", server.BaseUrl()}, in[0], null, err[1]);
      ::close(in[0]);
      ::close(err[1]);
      ::close(null);
      ASSERT_GT(pid, 0);
      children.push_back({pid, in[1], err[0]});
    }
    for (const Child& child : children) {
      char buffer[16] = {};
      EXPECT_GT(::read(child.ready, buffer, sizeof buffer - 1), 0);
      EXPECT_STREQ(buffer, "ready\n");
    }
    for (const Child& child : children) EXPECT_EQ(::write(child.go, "go\n", 3), 3);
    for (const Child& child : children) {
      int status = testing::WaitForExit(child.pid);
      EXPECT_EQ(status, 0) << testing::DescribeStatus(status);
      ::close(child.go);
      ::close(child.ready);
    }
    auto files = testing::LogFiles(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    std::string content = ReadWholeFile(files[0]);
    EXPECT_EQ(content.substr(0, 3), kBom);
    doubled += Count(content, kBom) != 1;
    EXPECT_EQ(Count(content, "Quorvel: UsageReportManager.ReportAsync: license="),
              static_cast<std::size_t>(kProcesses));
    EXPECT_TRUE(testing::HoldsOnlyWholeLines(files[0]));
  }
  EXPECT_EQ(doubled, 0) << "trials whose file holds a second byte-order mark";
}

}  // namespace
}  // namespace quorvel
