// SPDX-License-Identifier: Apache-2.0
#include "sdk/outbox/outbox_delivery.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/base/process_wide.h"
#include "sdk/base/sdk_errors.h"
#include "sdk/base/sdk_text.h"
#include "sdk/config/platform.h"
#include "sdk/outbox/outbox_account.h"
#include "sdk/outbox/outbox_clock.h"
#include "sdk/outbox/outbox_error.h"
#include "sdk/transport/host_process.h"
#include "sdk/usage/usage_report_manager.h"

namespace quorvel {
namespace {

constexpr std::int64_t kMsPerHour = 3'600'000;
// How often a flush looks at the file for progress made by another process sharing it.
constexpr auto kFlushLook = std::chrono::milliseconds(250);
// How soon an account whose pending events another live process holds is looked at again.
constexpr std::int64_t kOthersHoldMs = 1000;
// How many batches of one account go out before the others are looked at, and how many at once.
constexpr int kBatchesPerTurn = 50;
constexpr std::size_t kBatchesOut = 3;
// How often an account is looked at for events past their age: ages are counted in hours.
constexpr std::int64_t kExpiryLookMs = 60'000;
// Delivered rows are removed when the thread has nothing else to do, this many per transaction; under a
// load that never lets it idle, a turn's worth after each turn once the last removal is this old.
constexpr std::int64_t kPurgeRows = 1000;
constexpr auto kPurgeWithin = std::chrono::seconds(10);

bool Pauses(const std::string& code) {
  return code == "Unauthorized" || code == "AccessDenied" || code == "InvalidLicense";
}

// A server that takes the batch's content apart from the rest: one event in it may be what it refuses.
bool RefusesContent(int status) { return status == 400 || status == 413 || status == 422; }

// Seconds, or an HTTP date; none when it is neither.
std::optional<std::int64_t> RetryAfterMs(const std::optional<std::string>& value, std::int64_t nowMs) {
  if (!value) return std::nullopt;
  std::string text = text::Trim(*value);
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (text.size() > 9) return OutboxDelivery::kMaxBackoff.count();
    return std::stoll(text) * 1000;
  }
  std::tm parts{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  std::int64_t at = static_cast<std::int64_t>(timegm(&parts)) * 1000;
  return std::max<std::int64_t>(0, at - nowMs);
}

std::string AccountKey(const std::string& folder, const std::string& tag) { return folder + "\n" + tag; }

}  // namespace

struct OutboxDelivery::Impl {
  struct Account {
    OutboxAccountOptions options;
    std::string tag;
    std::shared_ptr<OutboxStore> store;
    bool wanted = false;
    std::uint64_t woken = 0;  // counts the wakes: events may have come since a claim that found none
    std::optional<std::string> paused;
    int attempt = 0;
    std::int64_t nextAttemptMs = 0;
    std::size_t singlesLeft = 0;  // after a refused batch: events sent one at a time to find the one
    std::int64_t nextExpiryLookMs = 0;
  };

  const std::string owner = platform::ProcessInstance();

  std::mutex storesMutex;
  std::map<std::string, std::shared_ptr<OutboxStore>> stores;

  std::mutex mutex;
  std::condition_variable_any wake;
  std::condition_variable_any progressed;
  std::map<std::string, Account> accounts;
  std::uint64_t signals = 0;
  std::uint64_t progress = 0;
  std::string lastServed;
  std::map<std::string, std::string> tags;  // by endpoint and key (see TagOf)
  bool threadStarted = false;
  std::chrono::steady_clock::time_point purged = std::chrono::steady_clock::now();  // delivery thread only
  std::mt19937_64 random{std::random_device{}()};

  // Under mutex. Each account's digest once: computed on every call, it was a fifth of an enqueue.
  const std::string& TagOf(const std::string& endpoint, const std::string& licenseKey) {
    std::string both = endpoint;
    both.push_back('\0');
    both.append(licenseKey);
    auto found = tags.find(both);
    if (found != tags.end()) return found->second;
    if (tags.size() >= 64) tags.clear();
    return tags.emplace(std::move(both), OutboxAccount::Tag(endpoint, licenseKey)).first->second;
  }

  // Under mutex.
  void StartThread() {
    if (threadStarted) return;
    try {
      UsageReportManager::WarmUp();
      std::thread([this] { Run(); }).detach();
      threadStarted = true;
    } catch (const std::system_error&) {
      // No thread now: the next enqueue or flush tries again; what is stored stays stored.
    }
  }

  void Signal() {
    ++signals;
    StartThread();
    wake.notify_all();
  }

  [[noreturn]] void Run() {
    // The file writes of this thread never raise SIGXFSZ in the host; a full file fails the write instead.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGXFSZ);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    const std::stop_token exit = HostProcess::ExitToken();
    bool tidy = false;  // before the thread idles: once, until something wakes it again
    bool tidied = false;
    for (;;) {
      if (tidy) {
        tidied = TidyIdle();
        tidy = false;
      }
      std::string key;
      {
        std::unique_lock lock(mutex);
        if (exit.stop_requested()) HostProcess::Park();
        const std::int64_t now = OutboxClock::NowMs();
        std::optional<std::int64_t> earliest;
        // In turn from the one after the last served, so that a long backlog holds back no other account.
        const auto after = accounts.upper_bound(lastServed);
        auto look = [&](auto from, auto to) {
          for (auto it = from; it != to && key.empty(); ++it) {
            const Account& account = it->second;
            if (!account.wanted || account.paused) continue;
            if (account.nextAttemptMs <= now) key = it->first;
            if (!earliest || account.nextAttemptMs < *earliest) earliest = account.nextAttemptMs;
          }
        };
        look(after, accounts.end());
        look(accounts.begin(), after);
        const std::uint64_t seen = signals;
        auto changed = [&] { return signals != seen; };
        if (!key.empty()) {
          lastServed = key;
        } else if (!tidied) {
          tidy = true;
        } else {
          if (earliest)
            wake.wait_for(lock, exit, std::chrono::milliseconds(*earliest - now), changed);
          else
            wake.wait(lock, exit, changed);
          tidied = false;
        }
      }
      if (key.empty()) continue;
      try {
        DeliverOnce(key, exit);
        if (std::chrono::steady_clock::now() - purged > kPurgeWithin) PurgeBusy(key);
      } catch (const OperationCancelledError&) {
        if (exit.stop_requested() || HostProcess::Exiting()) HostProcess::Park();
        Backoff(key, std::nullopt);
      } catch (...) {
        Backoff(key, std::nullopt);
      }
      Progressed();
    }
  }

  // When the thread has nothing else to do: delivered rows are removed, then the files whose log has grown
  // are copied back, without holding up their writers. Whatever wakes the thread meanwhile comes first;
  // false when it did.
  bool TidyIdle() {
    std::vector<std::shared_ptr<OutboxStore>> all;
    {
      std::lock_guard lock(storesMutex);
      for (const auto& [folder, store] : stores) all.push_back(store);
    }
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex);
      seen = signals;
    }
    auto woken = [&] {
      std::lock_guard lock(mutex);
      return signals != seen;
    };
    bool done = true;
    for (const auto& store : all) {
      try {
        while (store->Purge(kPurgeRows)) {
          if (woken()) {
            done = false;
            break;
          }
        }
      } catch (...) {
        // Left for the next time: the rows are settled and stay out of every pending count meanwhile.
      }
      if (!done) return false;
    }
    purged = std::chrono::steady_clock::now();
    for (const auto& store : all) {
      if (store->LogFrames() >= OutboxStore::kCheckpointFrames) store->Checkpoint();
    }
    return true;
  }

  // A turn's worth of delivered rows removed when the thread has not been idle for a while.
  void PurgeBusy(const std::string& key) {
    std::shared_ptr<OutboxStore> store;
    {
      std::lock_guard lock(mutex);
      store = accounts.at(key).store;
    }
    constexpr auto kTurnRows = static_cast<std::int64_t>(kBatchesPerTurn * kBatchSize);
    try {
      bool more = true;
      for (std::int64_t removed = 0; more && removed < kTurnRows; removed += kPurgeRows)
        more = store->Purge(kPurgeRows);
      if (!more) purged = std::chrono::steady_clock::now();
    } catch (...) {
      // Left for the next time, as when idle.
    }
  }

  void Progressed() {
    std::lock_guard lock(mutex);
    ++progress;
    progressed.notify_all();
  }

  // The next attempt after a retryable failure: full jitter over a doubling window, or the server's wish.
  void Backoff(const std::string& key, std::optional<std::int64_t> retryAfterMs) {
    std::lock_guard lock(mutex);
    auto found = accounts.find(key);
    if (found == accounts.end()) return;
    Account& account = found->second;
    std::int64_t delay;
    if (retryAfterMs) {
      delay = std::min<std::int64_t>(*retryAfterMs, kMaxBackoff.count());
    } else {
      const int doublings = std::min(account.attempt, 20);
      const std::int64_t window =
          std::min<std::int64_t>(kMaxBackoff.count(), kFirstBackoff.count() << doublings);
      delay = std::uniform_int_distribution<std::int64_t>(0, window)(random);
    }
    ++account.attempt;
    account.nextAttemptMs = OutboxClock::NowMs() + delay;
  }

  // A batch out: its lease and its post.
  struct InFlight {
    std::shared_ptr<const OutboxClaim> claim;
    UsageReportManager::BatchPost post;
  };

  // Claims the next batch, keeping the leases of the batches out, and starts its post; none when nothing
  // is left to claim.
  std::optional<InFlight> Start(const Account& account, std::span<const std::int64_t> keep, std::size_t limit,
                                const std::stop_token& exit) {
    const std::int64_t now = OutboxClock::NowMs();
    auto claim = std::make_shared<const OutboxClaim>(account.store->Claim(
        account.tag, owner, limit, now, now + static_cast<std::int64_t>(kLease.count()), keep));
    if (claim->Events.empty()) return std::nullopt;
    std::vector<const UsageEvent*> batch;
    batch.reserve(claim->Events.size());
    for (const OutboxClaimedEvent& item : claim->Events) batch.push_back(&item.Event);
    UsageReportManager::BatchPost post = UsageReportManager::StartBatch(
        account.options.Endpoint, account.options.LicenseKey, std::move(batch), claim, exit);
    return InFlight{std::move(claim), std::move(post)};
  }

  // Waits for a batch's answer; its rows are given back when the wait ends otherwise (not at exit: the
  // lease then passes on with the process).
  UsageBatchAnswer Await(const Account& account, InFlight& flight, const std::stop_token& exit) {
    try {
      return flight.post.Wait(exit);
    } catch (...) {
      if (!exit.stop_requested()) account.store->Release(owner, *flight.claim);
      throw;
    }
  }

  void DeliverOnce(const std::string& key, const std::stop_token& exit) {
    Account account;
    {
      std::lock_guard lock(mutex);
      account = accounts.at(key);
    }
    OutboxStore& store = *account.store;
    const std::string& tag = account.tag;
    std::int64_t now = OutboxClock::NowMs();
    const std::int64_t hours = std::clamp<std::int64_t>(account.options.MaxAgeHours, 1, 24 * 365 * 100);
    if (now >= account.nextExpiryLookMs) {
      store.Expire(
          tag, now - hours * kMsPerHour,
          "The event was not delivered within " + text::Decimal(hours) +
              " hours (\"outboxMaxAgeHours\") and is no longer sent: the server tells repeated events "
              "apart only for a limited time.",
          now);
      std::lock_guard lock(mutex);
      accounts.at(key).nextExpiryLookMs = now + kExpiryLookMs;
    }
    const std::size_t limit = account.singlesLeft > 0 ? 1 : kBatchSize;
    std::optional<InFlight> current = Start(account, {}, limit, exit);
    if (!current) {
      const bool othersHold = store.PendingCount(tag) > 0;
      std::lock_guard lock(mutex);
      Account& live = accounts.at(key);
      live.attempt = 0;
      if (othersHold) {
        live.nextAttemptMs = now + kOthersHoldMs;
      } else {
        live.wanted = live.woken != account.woken;
        live.nextAttemptMs = 0;
      }
      return;
    }
    // Batches overlap: the next ones are claimed and posted while one is out, and one is settled while the
    // next are out, so the file's work and the exchanges take turns less. Events sent one at a time to find
    // the one a server refuses go strictly in turn.
    const bool overlap = limit == kBatchSize;
    std::deque<InFlight> out;
    out.push_back(std::move(*current));
    int started = 1;
    bool more = overlap;
    for (;;) {
      try {
        while (more && started < kBatchesPerTurn && out.size() < kBatchesOut) {
          std::vector<std::int64_t> keep;
          for (const InFlight& flight : out) keep.push_back(flight.claim->Lease);
          std::optional<InFlight> next = Start(account, keep, limit, exit);
          more = next.has_value();
          if (!next) break;
          out.push_back(std::move(*next));
          ++started;
        }
      } catch (...) {
        // Their outcomes are left to the next claim: sent again, counted once.
        for (InFlight& flight : out) Await(account, flight, exit);
        throw;
      }
      const UsageBatchAnswer answer = Await(account, out.front(), exit);
      bool goOn = false;
      try {
        goOn = Conclude(key, store, tag, *out.front().claim, answer);
      } catch (...) {
        for (std::size_t n = 1; n < out.size(); ++n) Settled(account, out[n], exit);
        throw;
      }
      out.pop_front();
      Progressed();
      if (store.LogFrames() >= OutboxStore::kMaxFrames) store.Checkpoint();
      if (!goOn) {
        for (InFlight& flight : out) Settled(account, flight, exit);
        return;
      }
      if (out.empty()) return;
    }
  }

  // A batch posted before the one ahead of it failed: what the server took is settled, the rest given back.
  void Settled(const Account& account, InFlight& flight, const std::stop_token& exit) {
    const UsageBatchAnswer answer = Await(account, flight, exit);
    if (answer.Result.Success && !answer.Result.Results.empty())
      account.store->Settle(account.tag, owner, *flight.claim, answer.Result.Results, OutboxClock::NowMs());
    else
      account.store->Release(owner, *flight.claim);
  }

  // Applies a batch's answer. True when the account's delivery goes on at once.
  bool Conclude(const std::string& key, OutboxStore& store, const std::string& tag,
                const OutboxClaim& claimed, const UsageBatchAnswer& answer) {
    const std::int64_t now = OutboxClock::NowMs();
    const UsageReportResult& result = answer.Result;
    if (result.Success) {
      store.Settle(tag, owner, claimed, result.Results, now);
      const bool anySettled = !result.Results.empty();
      std::lock_guard lock(mutex);
      Account& live = accounts.at(key);
      if (live.singlesLeft > 0) --live.singlesLeft;
      if (anySettled) {
        live.attempt = 0;
        live.nextAttemptMs = 0;
        return live.singlesLeft == 0;
      }
    }
    const std::string code = result.Success ? "InvalidResponse" : result.ErrorCode.value_or("RequestFailed");
    const std::string message = result.Success ? "The server answered without a result per event."
                                               : result.Message.value_or("The usage report failed.");
    // The error is recorded once this process's next step is known, so that a status shows both.
    if (result.Success) {
      Backoff(key, std::nullopt);
    } else if (Pauses(code)) {
      store.Release(owner, claimed);
      std::lock_guard lock(mutex);
      accounts.at(key).paused = code;
    } else if (RefusesContent(answer.Status) && claimed.Events.size() == 1) {
      store.DeadLetter(tag, owner, claimed, code, message, now);
      std::lock_guard lock(mutex);
      Account& live = accounts.at(key);
      if (live.singlesLeft > 0) --live.singlesLeft;
    } else if (RefusesContent(answer.Status)) {
      store.Release(owner, claimed);
      std::lock_guard lock(mutex);
      accounts.at(key).singlesLeft = claimed.Events.size();
    } else {
      // Every other failure is tried again as well: nothing is dropped on a guess.
      store.Release(owner, claimed);
      std::optional<std::int64_t> retryAfter;
      if (answer.Status == 429 || answer.Status == 503) retryAfter = RetryAfterMs(answer.RetryAfter, now);
      Backoff(key, retryAfter);
    }
    store.RecordError(tag, code, message, now);
    return false;
  }
};

OutboxDelivery::OutboxDelivery() : impl_(new Impl) {}

OutboxDelivery& OutboxDelivery::Instance() {
  // A forked child makes its own; the parent's is left as it was at the fork, never touched.
  static constinit ProcessWide<HostProcess::PerGeneration<OutboxDelivery>> perGeneration;
  return perGeneration.Get().Current();
}

std::shared_ptr<OutboxStore> OutboxDelivery::Store(const std::string& folder, ILicenseLogger& logger) {
  std::lock_guard lock(impl_->storesMutex);
  auto found = impl_->stores.find(folder);
  if (found != impl_->stores.end()) return found->second;
  std::shared_ptr<OutboxStore> store = OutboxStore::Open(folder, logger);
  impl_->stores.emplace(folder, store);
  return store;
}

std::string OutboxDelivery::Attach(const OutboxAccountOptions& options, std::shared_ptr<OutboxStore> store,
                                   bool resume) {
  std::string tag;
  {
    std::lock_guard lock(impl_->mutex);
    tag = impl_->TagOf(options.Endpoint, options.LicenseKey);
    const std::string key = AccountKey(options.Folder, tag);
    auto [found, made] = impl_->accounts.try_emplace(key);
    Impl::Account& account = found->second;
    account.options = options;
    account.tag = tag;
    account.store = store;
    if (resume || made) {
      account.paused.reset();
      account.attempt = 0;
      account.nextAttemptMs = 0;
    }
    if (!made && !resume) return tag;
  }
  if (store->PendingCount(tag) > 0) Wake(options.Folder, tag);
  return tag;
}

void OutboxDelivery::Wake(const std::string& folder, const std::string& tag) {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->accounts.find(AccountKey(folder, tag));
  if (found == impl_->accounts.end()) return;
  Impl::Account& account = found->second;
  // An account already waiting out a backoff is looked at when it ends: the thread needs no wake-up for
  // it, which a crowd of enqueuing threads during an outage would otherwise give it on every call. A log to
  // copy back does.
  const bool waits = account.wanted && !account.paused && account.nextAttemptMs > OutboxClock::NowMs();
  account.wanted = true;
  ++account.woken;
  if (!waits || !impl_->threadStarted || account.store->LogFrames() >= OutboxStore::kCheckpointFrames)
    impl_->Signal();
}

bool OutboxDelivery::Flush(const std::string& folder, const std::string& tag, OutboxStore& store,
                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::optional<std::int64_t> newest = store.NewestPending(tag);
  {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->accounts.find(AccountKey(folder, tag));
    if (found != impl_->accounts.end()) {
      Impl::Account& account = found->second;
      account.paused.reset();
      account.attempt = 0;
      account.nextAttemptMs = 0;
      if (newest) {
        account.wanted = true;
        impl_->Signal();
      }
    }
  }
  if (!newest) return true;
  for (;;) {
    if (!store.PendingUpTo(tag, *newest)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(impl_->mutex);
    const std::uint64_t seen = impl_->progress;
    impl_->progressed.wait_until(lock, std::min(deadline, now + kFlushLook),
                                 [&] { return impl_->progress != seen; });
  }
}

OutboxDeliveryState OutboxDelivery::State(const std::string& folder, const std::string& tag) {
  std::lock_guard lock(impl_->mutex);
  OutboxDeliveryState state;
  auto found = impl_->accounts.find(AccountKey(folder, tag));
  if (found == impl_->accounts.end()) return state;
  const Impl::Account& account = found->second;
  state.Paused = account.paused;
  if (account.wanted && !account.paused && account.nextAttemptMs > OutboxClock::NowMs())
    state.NextAttemptAtMs = account.nextAttemptMs;
  return state;
}

}  // namespace quorvel
