#pragma once
// The HTTP side of the local usage server: the SDK's three exchanges under /api plus a listing of the
// uploaded logs, on 127.0.0.1 only.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "server_options.h"

namespace httplib {
class Server;
}

namespace quorvel::local_server {

class UsageStore;

class LocalServer {
 public:
  // Opens (or creates) the database; throws StoreError when it cannot. Request lines go to `requestLog`.
  LocalServer(ServerOptions options, std::ostream& requestLog);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int Bind();   // binds 127.0.0.1 and returns the port (the free one chosen for port 0); throws on failure
  void Run();   // serves until Stop; returns at once when Stop came first
  void Stop();  // any thread, also before Run; returns when Run has stopped serving

  std::string BaseUrl() const;  // "http://127.0.0.1:PORT/api"

 private:
  void Routes();
  std::int64_t Now() const;

  ServerOptions options_;
  std::ostream& requestLog_;
  std::mutex logMutex_;
  std::unique_ptr<UsageStore> store_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = -1;
  std::atomic<int> listenSocket_{-1};
  std::atomic<std::uint64_t> faultCounter_{0};
  std::atomic<std::uint64_t> fault429Counter_{0};
  std::mutex runMutex_;
  bool stopRequested_ = false;
  bool running_ = false;
  std::atomic<bool> finished_{false};
};

}  // namespace quorvel::local_server
