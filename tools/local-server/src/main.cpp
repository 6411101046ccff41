// quorvel-local-server: a usage server for developing against the SDK on one machine.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "local_server.h"
#include "reply_printer.h"
#include "server_options.h"
#include "usage_store.h"

using namespace quorvel::local_server;

namespace {

int ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "quorvel-local-server: cannot read " << path << "\n";
    return 1;
  }
  std::ostringstream content;
  content << in.rdbuf();
  text = content.str();
  return 0;
}

int Fetch(const std::string& url, const ServerOptions& options) {
  const std::string scheme = "http://";
  const std::size_t slash = url.find('/', scheme.size());
  if (url.compare(0, scheme.size(), scheme) != 0 || slash == std::string::npos) {
    std::cerr << "quorvel-local-server: --fetch expects http://host:port/path\n";
    return 2;
  }
  httplib::Client client(url.substr(0, slash));
  client.set_read_timeout(30, 0);
  httplib::Headers headers;
  if (options.apiKey) headers.emplace("X-API-KEY", *options.apiKey);
  const auto res = client.Get(url.substr(slash), headers);
  if (!res) {
    std::cerr << "quorvel-local-server: GET " << url << " failed: " << httplib::to_string(res.error())
              << "\n";
    return 1;
  }
  std::cout << res->body << std::endl;
  if (res->status < 200 || res->status > 299) {
    std::cerr << "quorvel-local-server: GET " << url << " answered " << res->status << "\n";
    return 1;
  }
  return 0;
}

int Serve(const ServerOptions& options) {
  // Signals are taken by one thread with sigwait, so they must be blocked before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    LocalServer server(options, std::cout);
    server.Bind();
    std::cout << "listening on " << server.BaseUrl() << std::endl;
    std::cout << "database " << options.databasePath << (options.apiKey ? ", API key required" : "")
              << std::endl;
    std::thread waiter([&] {
      int received = 0;
      sigwait(&signals, &received);
      if (received == SIGUSR1) return;  // the server ended on its own
      // One write: a request line may be written at the same moment.
      std::cout << std::string("stopping (") + (received == SIGINT ? "SIGINT" : "SIGTERM") + ")\n"
                << std::flush;
      server.Stop();
    });
    server.Run();
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    std::cout << "stopped" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "quorvel-local-server: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Command command;
  try {
    command = CommandLine::Parse(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "quorvel-local-server: " << e.what() << "\n" << CommandLine::Usage();
    return 2;
  }
  std::string text;
  switch (command.mode) {
    case Command::Mode::Help:
      std::cout << CommandLine::Usage();
      return 0;
    case Command::Mode::Serve:
      return Serve(command.options);
    case Command::Mode::Fetch:
      return Fetch(command.argument, command.options);
    case Command::Mode::PrintReport:
      return ReadFile(command.argument, text) ? 1 : ReplyPrinter::PrintReport(text, std::cout);
    case Command::Mode::PrintTotals:
      return ReadFile(command.argument, text) ? 1 : ReplyPrinter::PrintTotals(text, std::cout);
    case Command::Mode::PrintLogs:
      return ReadFile(command.argument, text) ? 1 : ReplyPrinter::PrintLogs(text, std::cout);
  }
  return 2;
}
