#include "sdk/transport/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/json_reader.h"
#include "sdk/base/sdk_errors.h"
#include "sdk/base/sdk_text.h"
#include "sdk/transport/host_process.h"

namespace quorvel {
namespace {

constexpr int kMaxRedirects = 10;
// Idle easy handles kept by the I/O thread; each is reset to curl's defaults before it waits.
constexpr std::size_t kMaxIdleHandles = 8;
// Idle handles of the blocking path, each with the connection it last used.
constexpr std::size_t kPoolSize = 16;
// Uploads are fire-and-forget: a burst queues behind a few connections instead of opening one per entry.
constexpr long kUploadConnectionsPerHost = 8;
// The I/O thread closes its connections and ends after this long without an upload.
constexpr std::chrono::seconds kUploaderIdleStop{5};
// The longest curl_multi_poll; a wake-up or a due curl timer ends it sooner.
constexpr int kPollMilliseconds = 1000;

std::string DescribeLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return text::Decimal(limit.count() / 1000) + " seconds";
  return text::Decimal(limit.count()) + " milliseconds";
}

// curl_global_init is not safe to race and must run once; its result decides whether we can work at all.
// The JSON reader's library statics are made first and our exit handler is registered after curl's (and
// OpenSSL's) setup: exit handlers run in reverse, so ours runs while all three are still whole.
CURLcode GlobalInit() {
  static const CURLcode result = [] {
    try {
      JsonDocument::Parse("0");
    } catch (...) {
      // Only warms the JSON library's statics up before curl's; a failure here shows at the first real parse.
    }
    CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    HostProcess::InstallExitHandler();
    return init;
  }();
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
  HttpClient::Completion completion;  // queued path only
  std::atomic<bool> cancelRequested{false};
  std::optional<std::stop_callback<std::function<void()>>> onStop;

  CURL* easy = nullptr;  // lent by the path that runs the transfer, which also takes it back
  curl_slist* headerList = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds limit{0};
  int redirects = 0;
  bool tooManyRedirects = false;
  bool overLimit = false;

  std::vector<HttpHeader> responseHeaders;
  std::string responseBody;

  Transfer(HttpRequest r, std::chrono::milliseconds timeLimit)
      : request(std::move(r)), deadline(std::chrono::steady_clock::now() + timeLimit), limit(timeLimit) {}
  ~Transfer() {
    onStop.reset();
    if (headerList) curl_slist_free_all(headerList);
  }
};

struct Outcome {
  std::optional<HttpResponse> response;
  std::exception_ptr error;
};

struct Trust {
  std::optional<std::string> caFile;
  std::optional<std::string> caPath;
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
  // The line comes with its CR LF, which is no part of the value.
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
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

// The options of one attempt (the first, or a followed redirect); the handle must not be in a multi.
void Configure(Transfer& transfer) {
  CURL* easy = transfer.easy;
  const HttpRequest& request = transfer.request;
  if (transfer.headerList) curl_slist_free_all(transfer.headerList);
  transfer.headerList = nullptr;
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

// Everything a handle needs for any exchange of ours, then the first attempt's options.
void Prepare(Transfer& transfer, const Trust& trust, CURLSH* share) {
  CURL* easy = transfer.easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (trust.caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, trust.caFile->c_str());
  if (trust.caPath) curl_easy_setopt(easy, CURLOPT_CAPATH, trust.caPath->c_str());
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(HttpClient::kMaxBodyBytes));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  Configure(transfer);
}

bool FollowRedirect(Transfer& transfer) {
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

// A finished attempt whose answer is a redirect we follow goes out again on the same handle: true then.
// Otherwise the exchange ends here with `result`, which may have become a timeout or a failure.
bool RestartForRedirect(CURLM* multi, Transfer& transfer, CURLcode& result) {
  if (result != CURLE_OK || !FollowRedirect(transfer)) return false;
  curl_multi_remove_handle(multi, transfer.easy);
  if (std::chrono::steady_clock::now() >= transfer.deadline) {
    result = CURLE_OPERATION_TIMEDOUT;
    return false;
  }
  try {
    Configure(transfer);
    if (curl_multi_add_handle(multi, transfer.easy) == CURLM_OK) return true;
  } catch (...) {
    // A redirect that cannot be sent fails its request only (below).
  }
  result = CURLE_FAILED_INIT;
  return false;
}

Outcome Conclude(Transfer& transfer, CURLcode result) {
  if (result == CURLE_OK && transfer.tooManyRedirects) result = CURLE_TOO_MANY_REDIRECTS;
  Outcome outcome;
  if (result == CURLE_OK) {
    try {
      HttpResponse& response = outcome.response.emplace();
      long status = 0;
      curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
      response.status = static_cast<int>(status);
      response.headers = std::move(transfer.responseHeaders);
      response.body = DecodeHttpBody(transfer.responseBody, response.Header("Content-Type"));
    } catch (...) {  // an answer that cannot be read (decoding, memory) fails its request only
      outcome.response.reset();
      outcome.error = std::current_exception();
    }
    return outcome;
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    outcome.error = std::make_exception_ptr(TimeoutError(
        "The request was canceled because its time limit of " + DescribeLimit(transfer.limit) + " elapsed."));
  } else if (transfer.overLimit || result == CURLE_FILESIZE_EXCEEDED) {
    outcome.error =
        std::make_exception_ptr(HttpRequestError("The response body is larger than the limit of " +
                                                 text::Decimal(HttpClient::kMaxBodyBytes) + " bytes."));
  } else {
    std::string message = "An error occurred while sending the request: ";
    message += curl_easy_strerror(result);
    if (transfer.errorBuffer[0]) message += std::string(" (") + transfer.errorBuffer + ")";
    outcome.error = std::make_exception_ptr(HttpRequestError(message));
  }
  return outcome;
}

// A multi handle whose wake-up works. One made while the process has no descriptor to spare has none and
// could notice a cancellation or new work only at its next timeout: it is refused, and a later call tries
// again.
CURLM* NewWakeableMulti() {
  CURLM* multi = curl_multi_init();
  if (multi && curl_multi_wakeup(multi) == CURLM_OK) return multi;
  if (multi) curl_multi_cleanup(multi);
  return nullptr;
}

// An easy handle of the blocking path with a multi of its own (for a prompt cancellation) whose connection
// cache keeps the handle's connection for its next exchange.
struct PoolEntry {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

void Destroy(PoolEntry entry) {
  if (entry.easy) curl_easy_cleanup(entry.easy);
  if (entry.multi) curl_multi_cleanup(entry.multi);
}

void Finish(std::unique_ptr<Transfer> transfer, Outcome outcome, std::vector<CURL*>* idle) {
  HttpClient::Completion completion = std::move(transfer->completion);
  if (transfer->easy) {
    if (idle && idle->size() < kMaxIdleHandles) {
      try {
        idle->reserve(kMaxIdleHandles);
        // Back to curl's defaults: no option of this request (headers, body, limits, pointers) stays set.
        curl_easy_reset(transfer->easy);
        idle->push_back(transfer->easy);
        transfer->easy = nullptr;
      } catch (...) {
        // No room to keep the handle: it is cleaned up below, and the caller goes on.
      }
    }
    if (transfer->easy) curl_easy_cleanup(transfer->easy);
    transfer->easy = nullptr;
  }
  transfer.reset();
  // The I/O thread must survive whatever a completion does.
  try {
    if (completion) completion(std::move(outcome.response), std::move(outcome.error));
  } catch (...) {
    // Nothing a completion throws may end the thread that runs it.
  }
}

Outcome Failed(std::exception_ptr error) { return Outcome{std::nullopt, std::move(error)}; }

// What one process generation owns: a forked child makes its own and never touches its parent's.
struct State {
  explicit State(const Trust& trust);
  ~State();

  const std::uint64_t generation = HostProcess::Generation();
  const Trust& trust;
  CURLSH* share = nullptr;
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];

  std::mutex poolMutex;
  std::vector<PoolEntry> pool;  // the last one returned is taken first, with its warm connection

  // The queued path.
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> submitted;
  CURLM* multi = nullptr;  // the running I/O thread's
  bool running = false;
  bool wakePending = false;
  bool stopping = false;
  std::thread worker;

  PoolEntry Take();
  void Give(PoolEntry entry);
  void WakeUploader();
  void StartUploader(std::thread& previous);
  void RunUploader(CURLM* multi);
  void Stop();
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::mutex*>(user)[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) { static_cast<std::mutex*>(user)[data].unlock(); }

State::State(const Trust& t) : trust(t) {
  share = curl_share_init();
  if (!share) throw HttpRequestError("The HTTP library could not be initialised.");
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &LockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &UnlockShare);
  curl_share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(shareLocks));
  // Connections stay with each pooled handle: curl's shared connection cache is not safe across threads.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

State::~State() {
  Stop();
  for (PoolEntry& entry : pool) Destroy(entry);
  curl_share_cleanup(share);
}

PoolEntry State::Take() {
  {
    std::lock_guard lock(poolMutex);
    if (!pool.empty()) {
      PoolEntry entry = pool.back();
      pool.pop_back();
      return entry;
    }
  }
  PoolEntry entry;
  entry.easy = curl_easy_init();
  entry.multi = NewWakeableMulti();
  if (!entry.easy || !entry.multi) {
    Destroy(entry);
    throw HttpRequestError("The HTTP request could not be prepared.");
  }
  return entry;
}

void State::Give(PoolEntry entry) {
  curl_easy_reset(entry.easy);
  {
    std::lock_guard lock(poolMutex);
    if (pool.size() < kPoolSize) {
      try {
        pool.push_back(entry);
        return;
      } catch (...) {
        // No room in the pool: the handle is cleaned up instead.
      }
    }
  }
  Destroy(entry);
}

void State::WakeUploader() {
  std::lock_guard lock(mutex);
  if (running) curl_multi_wakeup(multi);
}

// Called with `mutex` held; the thread that ran before (ended by itself) is handed back for joining.
void State::StartUploader(std::thread& previous) {
  CURLM* made = NewWakeableMulti();
  if (!made) throw HttpRequestError("The HTTP request could not be started.");
  curl_multi_setopt(made, CURLMOPT_MAX_HOST_CONNECTIONS, kUploadConnectionsPerHost);
  curl_multi_setopt(made, CURLMOPT_MAXCONNECTS, kUploadConnectionsPerHost);
  try {
    std::thread next([this, made] { RunUploader(made); });
    previous = std::move(worker);
    worker = std::move(next);
  } catch (...) {  // no thread to be had: the upload fails, and a later one tries again
    curl_multi_cleanup(made);
    throw HttpRequestError("The HTTP request could not be started.");
  }
  multi = made;
  running = true;
  wakePending = true;  // the probe of NewWakeableMulti is still unread
}

void State::RunUploader(CURLM* own) {
  HostProcess::CurlScope inCurl;
  std::vector<std::unique_ptr<Transfer>> active;
  std::vector<CURL*> idle;
  auto lastBusy = std::chrono::steady_clock::now();

  auto detach = [&](Transfer* transfer) {
    curl_multi_remove_handle(own, transfer->easy);  // harmless when it was removed already
    auto it = std::find_if(active.begin(), active.end(), [&](const auto& p) { return p.get() == transfer; });
    std::unique_ptr<Transfer> owned = std::move(*it);
    active.erase(it);
    return owned;
  };
  auto parkIfExiting = [&] {
    // Abandon everything in flight: no completion runs and no library is touched again.
    if (!HostProcess::Exiting()) return;
    inCurl.Abandon();
    HostProcess::Park();
  };

  {
    std::stop_callback onExit(HostProcess::ExitToken(), [own] { curl_multi_wakeup(own); });
    for (;;) {
      parkIfExiting();
      std::deque<std::unique_ptr<Transfer>> incoming;
      bool stop;
      {
        std::lock_guard lock(mutex);
        wakePending = false;
        incoming.swap(submitted);
        stop = stopping;
        if (!stop && incoming.empty() && active.empty() &&
            std::chrono::steady_clock::now() - lastBusy >= kUploaderIdleStop) {
          running = false;
          multi = nullptr;
          break;
        }
      }
      if (stop) {
        for (auto& transfer : incoming)
          Finish(std::move(transfer), Failed(std::make_exception_ptr(OperationCancelledError())), nullptr);
        while (!active.empty())
          Finish(detach(active.back().get()), Failed(std::make_exception_ptr(OperationCancelledError())),
                 &idle);
        break;
      }

      for (auto& transfer : incoming) {
        if (transfer->cancelRequested) {
          Finish(std::move(transfer), Failed(std::make_exception_ptr(OperationCancelledError())), nullptr);
          continue;
        }
        try {
          if (!idle.empty()) {
            transfer->easy = idle.back();
            idle.pop_back();
          } else {
            transfer->easy = curl_easy_init();
          }
          if (!transfer->easy) throw HttpRequestError("The HTTP request could not be prepared.");
          Prepare(*transfer, trust, share);
          if (curl_multi_add_handle(own, transfer->easy) != CURLM_OK)
            throw HttpRequestError("The HTTP request could not be started.");
          active.push_back(std::move(transfer));
        } catch (...) {  // a request that cannot start ends with its error; the I/O thread goes on
          Finish(std::move(transfer), Failed(std::current_exception()), &idle);
        }
      }

      for (std::size_t i = 0; i < active.size();) {
        if (active[i]->cancelRequested) {
          Finish(detach(active[i].get()), Failed(std::make_exception_ptr(OperationCancelledError())), &idle);
        } else {
          ++i;
        }
      }

      int running_ = 0;
      curl_multi_perform(own, &running_);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(own, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        CURLcode result = message->data.result;
        if (RestartForRedirect(own, *transfer, result)) continue;
        parkIfExiting();
        std::unique_ptr<Transfer> owned = detach(transfer);
        Outcome outcome = Conclude(*owned, result);
        Finish(std::move(owned), std::move(outcome), &idle);
      }

      auto now = std::chrono::steady_clock::now();
      int timeout = kPollMilliseconds;
      if (!active.empty()) {
        lastBusy = now;
      } else {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(kUploaderIdleStop - (now - lastBusy));
        timeout = static_cast<int>(std::clamp<long long>(left.count() + 1, 1, kPollMilliseconds));
      }
      curl_multi_poll(own, nullptr, 0, timeout, nullptr);
    }
  }
  // Ended by itself after idling, or by the client's destruction: the connections close with the multi.
  for (CURL* easy : idle) curl_easy_cleanup(easy);
  curl_multi_cleanup(own);
  // Idled out with nobody to join it: detached, so no ended thread is left unjoined for the life of the
  // process. A later start or Stop() that already took it over joins it instead.
  std::lock_guard lock(mutex);
  if (!stopping && worker.get_id() == std::this_thread::get_id()) worker.detach();
}

void State::Stop() {
  std::thread last;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    if (running) curl_multi_wakeup(multi);
    last = std::move(worker);
  }
  if (last.joinable()) last.join();
  for (auto& transfer : submitted)
    Finish(std::move(transfer), Failed(std::make_exception_ptr(OperationCancelledError())), nullptr);
  submitted.clear();
}

}  // namespace

struct HttpClient::Impl {
  Trust trust;
  std::atomic<std::int64_t> timeLimitMilliseconds{0};
  std::atomic<State*> state{nullptr};

  // This generation's state, made on first use; a parent's (after a fork) is left as it is, never freed.
  State& Current() {
    State* current = state.load(std::memory_order_acquire);
    for (;;) {
      if (current && current->generation == HostProcess::Generation()) return *current;
      auto made = std::make_unique<State>(trust);
      if (state.compare_exchange_strong(current, made.get(), std::memory_order_acq_rel))
        return *made.release();
    }
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeLimit) : impl_(std::make_unique<Impl>()) {
  SetTimeLimit(timeLimit);
  CURLcode init = GlobalInit();
  if (init != CURLE_OK)
    throw HttpRequestError(std::string("The HTTP library could not be initialised: ") +
                           curl_easy_strerror(init));
  // OpenSSL-based clients honour these; curl itself only reads its own CURL_CA_BUNDLE.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) impl_->trust.caFile = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) impl_->trust.caPath = dir;
}

HttpClient::~HttpClient() {
  State* state = impl_->state.load();
  // At exit our threads are parked mid-use, and a parent's state is not ours to free: both are left alone.
  if (state && state->generation == HostProcess::Generation() && !HostProcess::Exiting()) delete state;
}

HttpResponse HttpClient::Exchange(HttpRequest request, std::stop_token token) {
  ValidateRequest(request);
  if (HostProcess::Exiting()) throw ProcessExitingError();
  if (token.stop_requested()) throw OperationCancelledError();
  State& state = impl_->Current();
  Transfer transfer(std::move(request), TimeLimit());

  HostProcess::CurlScope inCurl;
  PoolEntry entry = state.Take();
  transfer.easy = entry.easy;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> exiting{false};
  Outcome outcome;
  {
    CURLM* multi = entry.multi;
    std::stop_callback onStop(token, [&cancelled, multi] {
      cancelled = true;
      curl_multi_wakeup(multi);
    });
    std::stop_callback onExit(HostProcess::ExitToken(), [&exiting, multi] {
      exiting = true;
      curl_multi_wakeup(multi);
    });
    try {
      Prepare(transfer, state.trust, state.share);
      if (curl_multi_add_handle(multi, entry.easy) != CURLM_OK)
        throw HttpRequestError("The HTTP request could not be started.");
      for (;;) {
        if (exiting) break;
        if (cancelled) {
          outcome = Failed(std::make_exception_ptr(OperationCancelledError()));
          break;
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        std::optional<CURLcode> done;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
          if (message->msg == CURLMSG_DONE) done = message->data.result;
        }
        if (done && !RestartForRedirect(multi, transfer, *done)) {
          outcome = Conclude(transfer, *done);
          break;
        }
        if (exiting) break;
        curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
      }
    } catch (...) {  // whatever the exchange throws reaches its caller as the outcome
      outcome = Failed(std::current_exception());
    }
  }
  if (exiting) {
    // The handle stays where it is, mid-exchange: curl and OpenSSL are about to be torn down.
    inCurl.Abandon();
    throw ProcessExitingError();
  }
  curl_multi_remove_handle(entry.multi, entry.easy);
  transfer.easy = nullptr;
  state.Give(entry);
  if (outcome.error) std::rethrow_exception(outcome.error);
  return std::move(*outcome.response);
}

void HttpClient::Send(HttpRequest request, Completion completion, std::stop_token token) {
  ValidateRequest(request);
  if (HostProcess::Exiting()) throw ProcessExitingError();
  State& state = impl_->Current();
  auto transfer = std::make_unique<Transfer>(std::move(request), TimeLimit());
  transfer->completion = std::move(completion);
  if (token.stop_possible()) {
    Transfer* raw = transfer.get();
    State* owner = &state;
    transfer->onStop.emplace(token, std::function<void()>([raw, owner] {
                               raw->cancelRequested = true;
                               owner->WakeUploader();
                             }));
  }

  std::thread previous;
  std::exception_ptr failure;
  {
    std::lock_guard lock(state.mutex);
    if (!state.running) {
      try {
        state.StartUploader(previous);
      } catch (...) {  // handed to the request's completion below, whatever its type
        failure = std::current_exception();
      }
    }
    if (!failure) {
      state.submitted.push_back(std::move(transfer));
      // One wake-up serves a whole burst: the thread takes everything queued when it wakes.
      if (!state.wakePending) {
        state.wakePending = true;
        curl_multi_wakeup(state.multi);
      }
    }
  }
  if (previous.joinable()) previous.join();
  if (failure) Finish(std::move(transfer), Failed(failure), nullptr);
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
