#pragma once
// What the transport must know about the host's process: that it is exiting (our threads then stop touching
// curl and OpenSSL before their teardown), and that it forked (a child starts afresh, leaving the parent's
// objects untouched). Everything here is lock-free so that a child never waits for a lock that a thread of
// its parent held at the fork.
#include <cstdint>
#include <stop_token>

namespace quorvel {

class HostProcess {
 public:
  // Registers the exit handler; call it right after the libraries we use at exit have registered their own
  // teardown (curl's global init, which initialises OpenSSL), so that ours runs first. Idempotent.
  static void InstallExitHandler();

  static bool Exiting();
  // Changes in a forked child: objects made under an older generation belong to the parent.
  static std::uint64_t Generation();
  // Stops when the process starts exiting; its callbacks wake what waits on the network.
  static std::stop_token ExitToken();

  // An SDK call in flight: the exit handler waits (a bounded time) until none is left. A call that starts
  // after the exit began is not admitted and must answer at once.
  class CallScope {
   public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    bool Admitted() const { return admitted_; }

   private:
    bool admitted_;
  };

  // A thread that is using curl; the exit handler waits (bounded) until each has stopped.
  class CurlScope {
   public:
    CurlScope();
    ~CurlScope();
    CurlScope(const CurlScope&) = delete;
    CurlScope& operator=(const CurlScope&) = delete;
    // Leaves curl for good without the scope's end (a thread that stops at exit and never returns).
    void Abandon();

   private:
    std::uint64_t generation_;
    bool active_ = true;
  };

  // Blocks the calling thread for the rest of the process: what a thread of ours does once the exit began.
  [[noreturn]] static void Park();
};

}  // namespace quorvel
