/* SPDX-License-Identifier: Apache-2.0 */
#pragma once
// Starting programs from tests: posix_spawn with chosen standard descriptors, and their exit status.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quorvel::testing {

// Starts the program with the arguments (argv[0] included); a descriptor of -1 keeps the test's own.
// The child starts as from a shell: no signal blocked, SIGPIPE and SIGXFSZ at their default actions (the
// test's own recording server ignores SIGPIPE, and exec would pass that on). Returns the child's id, or -1.
inline pid_t Spawn(const std::vector<std::string>& args, int in = -1, int out = -1, int err = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int targets[] = {0, 1, 2};
  const int sources[] = {in, out, err};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] >= 0) posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The raw wait status (WIFEXITED / WIFSIGNALED apply), or -1 when waiting failed.
inline int WaitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

inline std::string DescribeStatus(int status) {
  if (status == -1) return "no status";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The descriptors a program the host starts now inherits, as `ls -l /proc/self/fd/` lists them; none when
// the program could not be started or did not end with status 0.
inline std::optional<std::string> InheritedDescriptors() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = Spawn({"/bin/ls", "-l", "/proc/self/fd/"}, -1, out[1]);
  ::close(out[1]);
  std::string listing;
  char buffer[4096];
  for (ssize_t n; pid > 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) listing.append(buffer, n);
  ::close(out[0]);
  if (pid <= 0 || WaitForExit(pid) != 0) return std::nullopt;
  return listing;
}

// The sockets ("socket:[inode]") a listing of InheritedDescriptors names.
inline std::vector<std::string> ListedSockets(const std::string& listing) {
  std::vector<std::string> sockets;
  for (std::size_t at = 0; (at = listing.find("socket:[", at)) != std::string::npos;) {
    const std::size_t end = listing.find(']', at);
    if (end == std::string::npos) break;
    sockets.push_back(listing.substr(at, end + 1 - at));
    at = end;
  }
  return sockets;
}

// Whether this process still holds one of those sockets without close-on-exec: a descriptor left
// inheritable, as against one a child caught between its making and its marking.
inline bool StillInheritable(const std::vector<std::string>& sockets) {
  if (sockets.empty()) return false;
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return true;
  bool found = false;
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char target[64] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
    bool listed = false;
    for (const std::string& socket : sockets) listed = listed || socket == target;
    const int flags = listed ? ::fcntl(std::atoi(entry->d_name), F_GETFD) : -1;
    if (listed && flags >= 0 && (flags & FD_CLOEXEC) == 0) found = true;
  }
  ::closedir(folder);
  return found;
}

}  // namespace quorvel::testing
