#include "sdk/transport/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/sdk_errors.h"
#include "sdk/base/sdk_text.h"

namespace quorvel {
namespace {

constexpr int kMaxRedirects = 10;
// Idle easy handles kept by the I/O thread; each is reset to curl's defaults before it waits.
constexpr std::size_t kMaxIdleHandles = 8;

std::string ToDecimal(long long value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

std::string DescribeLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return ToDecimal(limit.count() / 1000) + " seconds";
  return ToDecimal(limit.count()) + " milliseconds";
}

// curl_global_init is not safe to race and must run once; its result decides whether we can work at all.
CURLcode GlobalInit() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(const char* url) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<Origin> origin;
  if (curl_url_set(handle, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = Origin{text::ToLowerAscii(scheme), text::ToLowerAscii(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(handle);
  return origin;
}

bool IsRedirectStatus(long status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool HasHttpScheme(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  return text::EqualsIgnoreCase(scheme, "http") || text::EqualsIgnoreCase(scheme, "https");
}

void ValidateRequest(const HttpRequest& request) {
  if (!IsHttpToken(request.method)) throw ArgumentError("The HTTP method is not a valid token.", "method");
  for (const auto& header : request.headers) ValidateHeader(header.name, header.value);
  if (request.contentType) ValidateHeader("Content-Type", *request.contentType);
  if (!HasHttpScheme(request.url) || !IsSafeHeaderValue(request.url))
    throw ArgumentError("Only http and https URLs are supported.", "url");
}

// One exchange: the caller's request, curl's handle for it, and what has come back so far.
struct Transfer {
  HttpRequest request;
  HttpClient::Completion completion;
  std::atomic<bool> cancelRequested{false};
  std::optional<std::stop_callback<std::function<void()>>> onStop;

  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds limit{0};
  int redirects = 0;
  bool tooManyRedirects = false;
  bool overLimit = false;

  std::vector<HttpHeader> responseHeaders;
  std::string responseBody;

  ~Transfer() {
    onStop.reset();
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
  }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (transfer->responseBody.size() + bytes > HttpClient::kMaxBodyBytes) {
    transfer->overLimit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->responseBody.append(data, bytes);
  return bytes;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  std::string_view line(data, bytes);
  // Each response (an interim 100, a proxy's CONNECT answer, the final one) starts with its status line.
  if (line.starts_with("HTTP/")) {
    transfer->responseHeaders.clear();
    return bytes;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  transfer->responseHeaders.push_back(
      {std::string(TrimOws(line.substr(0, colon))), std::string(TrimOws(line.substr(colon + 1)))});
  return bytes;
}

curl_slist* Append(curl_slist* list, const std::string& line) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (!next) {
    curl_slist_free_all(list);
    throw std::bad_alloc();
  }
  return next;
}

// Exactly the caller's headers; curl's own "Accept", "Expect" and form content type are switched off.
curl_slist* BuildHeaderList(const HttpRequest& request) {
  curl_slist* list = nullptr;
  bool hasContentType = false;
  for (const auto& header : request.headers) {
    if (text::EqualsIgnoreCase(header.name, "Content-Type")) hasContentType = true;
    // "Name;" is curl's way to send a header with an empty value; "Name:" would remove it.
    list = Append(list, header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (request.body && request.contentType && !hasContentType) {
    list = Append(list, "Content-Type: " + *request.contentType);
    hasContentType = true;
  }
  if (!hasContentType) list = Append(list, "Content-Type:");
  if (!request.HasHeader("Accept")) list = Append(list, "Accept:");
  if (!request.HasHeader("Expect")) list = Append(list, "Expect:");
  return list;
}

}  // namespace

struct HttpClient::Impl {
  CURLM* multi = nullptr;
  std::optional<std::string> caFile;
  std::optional<std::string> caPath;

  std::once_flag started;
  std::thread worker;

  std::atomic<std::int64_t> timeLimitMilliseconds{0};

  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> submitted;
  bool stopping = false;

  // Owned by the worker thread only.
  std::vector<std::unique_ptr<Transfer>> active;
  std::vector<CURL*> idle;

  void Run();
  void Start(std::unique_ptr<Transfer> transfer);
  void Configure(Transfer& transfer);
  void OnDone(Transfer* transfer, CURLcode result);
  bool FollowRedirect(Transfer& transfer);
  std::unique_ptr<Transfer> Detach(Transfer* transfer);
  CURL* TakeHandle();
  // recycler: the I/O thread's Impl, which keeps the transfer's easy handle (no longer in the multi).
  static void Finish(std::unique_ptr<Transfer> transfer, std::optional<HttpResponse> response,
                     std::exception_ptr error, Impl* recycler = nullptr);
};

CURL* HttpClient::Impl::TakeHandle() {
  if (idle.empty()) return curl_easy_init();
  CURL* easy = idle.back();
  idle.pop_back();
  return easy;
}

void HttpClient::Impl::Finish(std::unique_ptr<Transfer> transfer, std::optional<HttpResponse> response,
                              std::exception_ptr error, Impl* recycler) {
  Completion completion = std::move(transfer->completion);
  if (recycler && transfer->easy && recycler->idle.size() < kMaxIdleHandles) {
    try {
      recycler->idle.reserve(kMaxIdleHandles);
      // Back to curl's defaults: no option of this request (headers, body, limits, pointers) stays set.
      curl_easy_reset(transfer->easy);
      recycler->idle.push_back(transfer->easy);
      transfer->easy = nullptr;
    } catch (...) {
      // No room to keep the handle: it is cleaned up with the transfer, and the I/O thread goes on.
    }
  }
  transfer.reset();
  // The I/O thread must survive whatever a completion does.
  try {
    if (completion) completion(std::move(response), std::move(error));
  } catch (...) {
  }
}

std::unique_ptr<Transfer> HttpClient::Impl::Detach(Transfer* transfer) {
  curl_multi_remove_handle(multi, transfer->easy);  // harmless when it was removed already
  auto it = std::find_if(active.begin(), active.end(), [&](const auto& p) { return p.get() == transfer; });
  std::unique_ptr<Transfer> owned = std::move(*it);
  active.erase(it);
  return owned;
}

void HttpClient::Impl::Configure(Transfer& transfer) {
  CURL* easy = transfer.easy;
  const HttpRequest& request = transfer.request;
  if (transfer.headerList) curl_slist_free_all(transfer.headerList);
  transfer.headerList = BuildHeaderList(request);
  transfer.responseHeaders.clear();
  transfer.responseBody.clear();
  transfer.errorBuffer[0] = '\0';

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(transfer.deadline -
                                                                    std::chrono::steady_clock::now());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left.count(), 1)));
}

void HttpClient::Impl::Start(std::unique_ptr<Transfer> transfer) {
  if (transfer->cancelRequested) {
    Finish(std::move(transfer), std::nullopt, std::make_exception_ptr(OperationCancelledError()));
    return;
  }
  try {
    CURL* easy = TakeHandle();
    if (!easy) throw HttpRequestError("The HTTP request could not be prepared.");
    transfer->easy = easy;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile->c_str());
    if (caPath) curl_easy_setopt(easy, CURLOPT_CAPATH, caPath->c_str());
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    Configure(*transfer);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
      throw HttpRequestError("The HTTP request could not be started.");
    active.push_back(std::move(transfer));
  } catch (...) {  // a request that cannot start ends with its error; the I/O thread goes on
    Finish(std::move(transfer), std::nullopt, std::current_exception(), this);
  }
}

bool HttpClient::Impl::FollowRedirect(Transfer& transfer) {
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  if (!IsRedirectStatus(status)) return false;
  char* target = nullptr;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target) return false;
  // Our requests carry keys: they go only where the caller's URL pointed (same scheme, host and port).
  auto from = OriginOf(transfer.request.url.c_str());
  auto to = OriginOf(target);
  if (!from || !to || !(*from == *to)) return false;
  // A redirect we would follow once more means a loop or a chain too long: the exchange fails.
  if (transfer.redirects >= kMaxRedirects) {
    transfer.tooManyRedirects = true;
    return false;
  }

  transfer.request.url = target;
  HttpRequest& request = transfer.request;
  bool toGet = (status == 303 && request.method != "HEAD") ||
               ((status == 300 || status == 301 || status == 302) && request.method == "POST");
  if (toGet) {
    request.method = "GET";
    request.body.reset();
    request.contentType.reset();
    std::erase_if(request.headers,
                  [](const HttpHeader& h) { return text::EqualsIgnoreCase(h.name, "Content-Type"); });
  }
  ++transfer.redirects;
  return true;
}

void HttpClient::Impl::OnDone(Transfer* transfer, CURLcode result) {
  if (result == CURLE_OK && FollowRedirect(*transfer)) {
    curl_multi_remove_handle(multi, transfer->easy);
    if (std::chrono::steady_clock::now() >= transfer->deadline) {
      result = CURLE_OPERATION_TIMEDOUT;
    } else {
      try {
        Configure(*transfer);
        if (curl_multi_add_handle(multi, transfer->easy) == CURLM_OK) return;
      } catch (...) {
        // A redirect that cannot be sent fails its request only; the I/O thread goes on.
      }
      result = CURLE_FAILED_INIT;
    }
  }

  if (result == CURLE_OK && transfer->tooManyRedirects) result = CURLE_TOO_MANY_REDIRECTS;
  std::unique_ptr<Transfer> owned = Detach(transfer);
  if (result == CURLE_OK) {
    std::optional<HttpResponse> response;
    std::exception_ptr error;
    try {
      response.emplace();
      long status = 0;
      curl_easy_getinfo(owned->easy, CURLINFO_RESPONSE_CODE, &status);
      response->status = static_cast<int>(status);
      response->headers = std::move(owned->responseHeaders);
      response->body = DecodeHttpBody(owned->responseBody, response->Header("Content-Type"));
    } catch (...) {  // an answer that cannot be read (decoding, memory) fails its request only
      response.reset();
      error = std::current_exception();
    }
    Finish(std::move(owned), std::move(response), std::move(error), this);
    return;
  }

  std::exception_ptr error;
  if (result == CURLE_OPERATION_TIMEDOUT) {
    error = std::make_exception_ptr(TimeoutError("The request was canceled because its time limit of " +
                                                 DescribeLimit(owned->limit) + " elapsed."));
  } else if (owned->overLimit || result == CURLE_FILESIZE_EXCEEDED) {
    error = std::make_exception_ptr(HttpRequestError("The response body is larger than the limit of " +
                                                     ToDecimal(kMaxBodyBytes) + " bytes."));
  } else {
    std::string message = "An error occurred while sending the request: ";
    message += curl_easy_strerror(result);
    if (owned->errorBuffer[0]) message += std::string(" (") + owned->errorBuffer + ")";
    error = std::make_exception_ptr(HttpRequestError(message));
  }
  Finish(std::move(owned), std::nullopt, std::move(error), this);
}

void HttpClient::Impl::Run() {
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> incoming;
    bool stop;
    {
      std::lock_guard lock(mutex);
      incoming.swap(submitted);
      stop = stopping;
    }
    if (stop) {
      for (auto& transfer : incoming)
        Finish(std::move(transfer), std::nullopt, std::make_exception_ptr(OperationCancelledError()));
      while (!active.empty())
        Finish(Detach(active.back().get()), std::nullopt, std::make_exception_ptr(OperationCancelledError()));
      return;
    }
    for (auto& transfer : incoming) Start(std::move(transfer));

    for (std::size_t i = 0; i < active.size();) {
      if (active[i]->cancelRequested) {
        Finish(Detach(active[i].get()), std::nullopt, std::make_exception_ptr(OperationCancelledError()),
               this);
      } else {
        ++i;
      }
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      OnDone(transfer, message->data.result);
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

HttpClient::HttpClient(std::chrono::milliseconds timeLimit) : impl_(std::make_unique<Impl>()) {
  SetTimeLimit(timeLimit);
  CURLcode init = GlobalInit();
  if (init != CURLE_OK)
    throw HttpRequestError(std::string("The HTTP library could not be initialised: ") +
                           curl_easy_strerror(init));
  impl_->multi = curl_multi_init();
  if (!impl_->multi) throw HttpRequestError("The HTTP library could not be initialised.");
  // OpenSSL-based clients honour these; curl itself only reads its own CURL_CA_BUNDLE.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) impl_->caFile = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) impl_->caPath = dir;
}

HttpClient::~HttpClient() {
  if (!impl_->multi) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  if (impl_->worker.joinable()) {
    impl_->worker.join();
  } else {
    for (auto& transfer : impl_->submitted)
      Impl::Finish(std::move(transfer), std::nullopt, std::make_exception_ptr(OperationCancelledError()));
  }
  for (CURL* easy : impl_->idle) curl_easy_cleanup(easy);
  curl_multi_cleanup(impl_->multi);
}

void HttpClient::Send(HttpRequest request, Completion completion, std::stop_token token) {
  ValidateRequest(request);
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->completion = std::move(completion);
  transfer->limit = TimeLimit();
  transfer->deadline = std::chrono::steady_clock::now() + transfer->limit;

  Impl* impl = impl_.get();
  std::call_once(impl->started, [impl] { impl->worker = std::thread([impl] { impl->Run(); }); });
  if (token.stop_possible()) {
    Transfer* raw = transfer.get();
    CURLM* multi = impl->multi;
    transfer->onStop.emplace(token, std::function<void()>([raw, multi] {
                               raw->cancelRequested = true;
                               curl_multi_wakeup(multi);
                             }));
  }
  {
    std::lock_guard lock(impl->mutex);
    impl->submitted.push_back(std::move(transfer));
  }
  curl_multi_wakeup(impl->multi);
}

void HttpClient::SetTimeLimit(std::chrono::milliseconds limit) {
  impl_->timeLimitMilliseconds.store(limit.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds HttpClient::TimeLimit() const {
  return std::chrono::milliseconds(impl_->timeLimitMilliseconds.load(std::memory_order_relaxed));
}

std::future<HttpResponse> HttpClient::SendAsync(HttpRequest request, std::stop_token token) {
  auto promise = std::make_shared<std::promise<HttpResponse>>();
  std::future<HttpResponse> future = promise->get_future();
  try {
    Send(
        std::move(request),
        [promise](std::optional<HttpResponse> response, std::exception_ptr error) {
          if (error)
            promise->set_exception(std::move(error));
          else
            promise->set_value(std::move(*response));
        },
        std::move(token));
  } catch (...) {  // every failure, of any type, reaches the caller through the future
    promise->set_exception(std::current_exception());
  }
  return future;
}

}  // namespace quorvel
