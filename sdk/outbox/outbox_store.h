/* SPDX-License-Identifier: Apache-2.0 */
#pragma once
// One outbox file: a SQLite database in WAL mode with full syncs, shared by every client and process of the
// host that names the same folder. Each process generation opens its own connection (a forked child never
// touches its parent's). Enqueue commits before it returns; enqueues that arrive while one commits share the
// next commit. Rows carry an account tag, never a key.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sdk/base/ilicense_logger.h"
#include "sdk/usage/usage_event.h"
#include "sdk/usage/usage_report_result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel {

struct OutboxEnqueueOutcome {
  std::int64_t Stored = 0;
  std::int64_t AlreadyPending = 0;
};

struct OutboxClaimedEvent {
  std::int64_t Row = 0;
  UsageEvent Event;
};

// A batch leased to one owner: every pending row of its account from FirstRow to LastRow.
struct OutboxClaim {
  std::int64_t Lease = 0;  // none when Events is empty
  std::int64_t FirstRow = 0;
  std::int64_t LastRow = 0;
  std::vector<OutboxClaimedEvent> Events;
};

struct OutboxLastError {
  std::string Code;
  std::string Message;
  std::int64_t AtMs = 0;
};

struct OutboxCounts {
  std::int64_t Pending = 0;
  std::optional<std::int64_t> OldestPendingAtMs;
  std::int64_t Delivered = 0;
  std::int64_t Duplicates = 0;
  std::int64_t Rejected = 0;
  std::int64_t Expired = 0;
  std::optional<OutboxLastError> LastError;
};

struct OutboxDeadLetter {
  std::string EventId;
  std::string Code;
  std::string Message;
  std::int64_t AtMs = 0;
};

class OutboxStore {
 public:
  static constexpr const char* kFileName = "quorvel-outbox.db";

  // Opens (making the folder 0700 and the file 0600 when missing) the outbox of an absolute folder. A file
  // that is not an outbox is moved aside with an Error line to the logger and a new one is started.
  // OutboxError "OutboxUnavailable" when the folder or file cannot be used.
  static std::shared_ptr<OutboxStore> Open(const std::string& folder, ILicenseLogger& logger);
  ~OutboxStore();
  OutboxStore(const OutboxStore&) = delete;
  OutboxStore& operator=(const OutboxStore&) = delete;

  const std::string& Folder() const { return folder_; }

  // Stores the events not already pending for the account (same trimmed id), stamping an absent
  // "occurredAt" with the enqueue time, and syncs them to disk. OutboxError "OutboxFull" (nothing written)
  // when the file's pending events would pass maxEvents; "OutboxUnavailable" when it cannot be written.
  OutboxEnqueueOutcome Enqueue(const std::string& account, const std::vector<const UsageEvent*>& events,
                               std::int64_t maxEvents);

  // Leases up to `limit` pending events of the account to `owner` until leaseUntilMs, oldest first, as one
  // run of rows that no other live lease covers. Leases of an owner that ended, or that ran out, are
  // dropped. So are the owner's own but those in `keep` (its batches out now): one still there is left from
  // a batch whose outcome could not be written.
  OutboxClaim Claim(const std::string& account, const std::string& owner, std::size_t limit,
                    std::int64_t nowMs, std::int64_t leaseUntilMs, std::span<const std::int64_t> keep = {});
  // Applies the server's per-event results to claimed rows: accepted, quarantined and duplicate ones are
  // removed and counted, rejected ones become dead letters; rows without a result are released. A row is
  // counted only by the one who removes it, and released only while `owner` still holds it: a lease that
  // ran out may have passed to another process that is posting the row now.
  void Settle(const std::string& account, const std::string& owner, const OutboxClaim& claim,
              const std::vector<UsageEventResult>& results, std::int64_t nowMs);
  // Dead-letters claimed rows whole with one reason (a batch the server will never take).
  void DeadLetter(const std::string& account, const std::string& owner, const OutboxClaim& claim,
                  const std::string& code, const std::string& message, std::int64_t nowMs);
  // Gives back the rows of a lease `owner` still holds.
  void Release(const std::string& owner, const OutboxClaim& claim);
  // Moves the account's pending events enqueued before cutoffMs to the dead letters as "Expired".
  std::int64_t Expire(const std::string& account, std::int64_t cutoffMs, const std::string& message,
                      std::int64_t nowMs);
  void RecordError(const std::string& account, const std::string& code, const std::string& message,
                   std::int64_t atMs);

  OutboxCounts Counts(const std::string& account);
  std::vector<OutboxDeadLetter> DeadLetters(const std::string& account, std::int64_t limit);
  // The newest pending row of the account (none when nothing is pending), and whether any row up to one
  // is still pending: what a flush waits on.
  std::optional<std::int64_t> NewestPending(const std::string& account);
  bool PendingUpTo(const std::string& account, std::int64_t row);
  std::int64_t PendingCount(const std::string& account);
  bool AnyPending();

  // Settled batches keep their rows until removed here, a span of at most `rows` rows per call (its own
  // transaction); false when none is left. Whoever has time calls it.
  bool Purge(std::int64_t rows);

  // The write-ahead log is never copied back into the file on a commit (which would make an enqueue or a
  // settle wait for it): whoever has time calls Checkpoint once the log holds kCheckpointFrames pages. It
  // copies what it can on a connection of its own, without holding up writers. A commit that finds the log
  // at kMaxFrames copies it at once, so the log stays bounded when nobody else does.
  static constexpr int kCheckpointFrames = 1000;
  static constexpr int kMaxFrames = 10000;
  int LogFrames() const { return logFrames_.load(std::memory_order_relaxed); }
  void Checkpoint();

 public:
  struct Registry;

 private:
  struct Request;
  OutboxStore(std::string folder, sqlite3* db);
  void CommitGroup(const std::vector<Request*>& group);
  void FinalizeCached();
  // Under dbMutex_ and outside a transaction: the account's number in this file, made when `create`.
  std::optional<std::int64_t> AccountId(const std::string& account, bool create);
  void AddCounts(std::int64_t id, std::int64_t delivered, std::int64_t duplicates, std::int64_t rejected,
                 std::int64_t expired);
  void KeepNextRow(std::int64_t id);
  void AddDeadLetter(std::int64_t id, const std::string& eventId, const std::string& code,
                     const std::string& message, std::int64_t atMs);
  bool RemoveRow(std::int64_t id, std::int64_t row);
  void MarkSettled(std::int64_t id, const std::string& owner, const OutboxClaim& claim);
  bool DropSettledId(std::int64_t id, const std::string& eventId);
  bool AnyRowBetween(std::int64_t id, std::int64_t after, std::int64_t before);
  std::vector<std::pair<std::int64_t, std::int64_t>> SettledRuns(std::int64_t id);
  void ForEachPendingRun(std::int64_t id, std::int64_t end,
                         const std::function<bool(std::int64_t, std::int64_t)>& run);
  void DropLease(const std::string& owner, std::int64_t lease);
  void YieldToEnqueues();
  std::unique_lock<std::mutex> LockDb();
  void YieldToCallers();

  enum Cached {
    kSumPending,
    kInsert,
    kSavepoint,
    kReleaseSavepoint,
    kRollbackSavepoint,
    kKeepNextRow,
    kNextRow,
    kFindAccount,
    kLeases,
    kAnyInRun,
    kDropAnyLease,
    kClaimRows,
    kAddLease,
    kHoldsLease,
    kCountRange,
    kPreviousSettled,
    kLengthenSettled,
    kSettleLease,
    kSettledRuns,
    kAnySettled,
    kFindPendingId,
    kInSettled,
    kRemoveSettledRow,
    kRemoveRow,
    kDropLease,
    kAddDeadLetter,
    kAddCounts,
    kAnyExpired,
    kNewestPending,
    kPendingCount,
    kCached
  };

  const std::string folder_;
  sqlite3* db_;
  std::mutex dbMutex_;                       // one statement sequence on the connection at a time
  std::atomic<int> dbWaiting_{0};            // callers waiting for dbMutex_ (see LockDb)
  int syncLevel_ = 0;                        // the connection's synchronous level, under dbMutex_
  sqlite3_stmt* cached_[kCached] = {};       // statements of every batch, prepared once, under dbMutex_
  std::map<std::string, std::int64_t> ids_;  // account numbers once committed, under dbMutex_
  std::atomic<int> logFrames_{0};            // pages in the write-ahead log after the last commit
  std::mutex checkpointMutex_;
  sqlite3* checkpointDb_ = nullptr;  // opened on first use, under checkpointMutex_

  std::mutex queueMutex_;
  std::condition_variable committed_;
  std::condition_variable quiet_;
  int enqueuers_ = 0;                                  // callers inside Enqueue, under queueMutex_
  std::chrono::steady_clock::time_point lastEnqueue_;  // when the last one left, under queueMutex_
  std::condition_variable arrived_;
  std::deque<Request*> queue_;
  bool committing_ = false;
  // Callers seen around the last commit (its group and those who queued while it ran), and its duration:
  // the next commit waits a little for that many, so that a steady crowd shares one sync.
  std::size_t expected_ = 1;
  std::int64_t lastCommitNs_ = 0;
};

}  // namespace quorvel
