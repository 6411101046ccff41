#pragma once
// One process-wide HTTP/1.1 client over a curl multi handle driven by one background thread: a request in
// flight holds no thread of its own, and connections are reused across requests and callers.
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>

#include "sdk/transport/http_types.h"

namespace quorvel {

class HttpClient {
 public:
  static constexpr std::chrono::seconds kTimeout{30};
  static constexpr std::size_t kMaxBodyBytes = 8u << 20;

  // Completion runs on the client's thread with either a response or an error (HttpRequestError,
  // TimeoutError when the time limit expired, OperationCancelledError when the token fired). It must be
  // short: fulfil a promise or append to a local file.
  using Completion = std::function<void(std::optional<HttpResponse> response, std::exception_ptr error)>;

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void Send(HttpRequest request, Completion completion, std::stop_token token = {});
  std::future<HttpResponse> SendAsync(HttpRequest request, std::stop_token token = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel
