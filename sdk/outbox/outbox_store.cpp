// SPDX-License-Identifier: Apache-2.0
#include "sdk/outbox/outbox_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "sdk/base/fork_safe_mutex.h"
#include "sdk/base/process_wide.h"
#include "sdk/base/scoped_signal_block.h"
#include "sdk/base/sdk_text.h"
#include "sdk/config/platform.h"
#include "sdk/outbox/outbox_clock.h"
#include "sdk/outbox/outbox_error.h"

namespace quorvel {
namespace {

constexpr const char* kFormat = "quorvel-outbox 3";
// The earlier layouts, moved to this one when opened: the first kept a lease per row under the account's
// tag, the second removed a delivered batch's rows at once and knew no settled batches.
constexpr const char* kFirstFormat = "quorvel-outbox 1";
constexpr const char* kSecondFormat = "quorvel-outbox 2";
constexpr const char* kFormatPrefix = "quorvel-outbox ";
constexpr int kBusyTimeoutMs = 10000;
// The longest a commit waits for the callers of the last one to come back (see Enqueue).
constexpr std::int64_t kMaxGatherNs = 500'000;
// How many of an account's first rows are looked at for its oldest: more than the batches out at a time.
constexpr int kOldestRows = 1000;

// Events are kept in one tree by account and row, the account a number of this file: a batch is one run
// of it to read and delete. Rows are numbered per account in commit order, which follows the enqueue time
// up to the wait for the write lock, so the first rows hold the oldest. A batch out is one row of
// outbox_batches covering a run of rows, rather than a mark on each. A batch the server has answered stays
// there as settled (its lease given up): its rows are no longer pending, and are removed later in bulk, when
// the delivery has time, rather than one by one while it delivers.
// An enqueue writes no count: each stored event takes the next row number, so the events an account ever
// stored are its next row number - 1 - base, and its pending ones those less the delivered, duplicate,
// rejected and expired ones (outbox_pending). next_row keeps the next number once rows at the end are
// removed: every transaction that removes rows raises it first (KeepNextRow).
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS outbox_meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS outbox_accounts(
  id INTEGER PRIMARY KEY,
  account TEXT NOT NULL UNIQUE,
  delivered INTEGER NOT NULL DEFAULT 0,
  duplicates INTEGER NOT NULL DEFAULT 0,
  rejected INTEGER NOT NULL DEFAULT 0,
  expired INTEGER NOT NULL DEFAULT 0,
  last_error_code TEXT,
  last_error_message TEXT,
  last_error_at INTEGER,
  next_row INTEGER NOT NULL DEFAULT 1,
  base INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS outbox_events(
  account INTEGER NOT NULL,
  row INTEGER NOT NULL,
  event_id TEXT NOT NULL,
  meter TEXT NOT NULL,
  model TEXT NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  cached_input_tokens INTEGER NOT NULL,
  cache_write_tokens INTEGER NOT NULL,
  reasoning_tokens INTEGER NOT NULL,
  quantity INTEGER NOT NULL,
  occurred_at INTEGER NOT NULL,
  enqueued_at INTEGER NOT NULL,
  PRIMARY KEY(account, row)) WITHOUT ROWID;
CREATE UNIQUE INDEX IF NOT EXISTS outbox_events_pending_id ON outbox_events(account, event_id)
  WHERE event_id <> '';
CREATE TABLE IF NOT EXISTS outbox_batches(
  id INTEGER PRIMARY KEY,
  account INTEGER NOT NULL,
  owner TEXT NOT NULL,
  first_row INTEGER NOT NULL,
  last_row INTEGER NOT NULL,
  until INTEGER NOT NULL,
  settled INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS outbox_dead_letters(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account INTEGER NOT NULL,
  event_id TEXT NOT NULL,
  code TEXT NOT NULL,
  message TEXT NOT NULL,
  at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS outbox_dead_letters_account ON outbox_dead_letters(account, id);
CREATE VIEW IF NOT EXISTS outbox_pending(account, pending) AS
  SELECT a.id, MAX(0, MAX(a.next_row, 1 + COALESCE((SELECT MAX(e.row) FROM outbox_events e
    WHERE e.account = a.id), 0)) - 1 - a.base - a.delivered - a.duplicates - a.rejected - a.expired)
  FROM outbox_accounts a;
)sql";

// The first layout's tables set aside, the new ones made, every row copied with its number (a flush
// compares them) and its account by number. Leases are not carried over: their rows are simply pending.
constexpr const char* kFromFirstFormat = R"sql(
DROP INDEX IF EXISTS outbox_events_pending_id;
DROP INDEX IF EXISTS outbox_events_account;
DROP INDEX IF EXISTS outbox_events_age;
DROP INDEX IF EXISTS outbox_events_leased;
DROP INDEX IF EXISTS outbox_dead_letters_account;
ALTER TABLE outbox_events RENAME TO outbox_first_events;
ALTER TABLE outbox_accounts RENAME TO outbox_first_accounts;
ALTER TABLE outbox_dead_letters RENAME TO outbox_first_dead_letters;
)sql";
constexpr const char* kCopyFirstFormat = R"sql(
INSERT INTO outbox_accounts(account, delivered, duplicates, rejected, expired, last_error_code,
  last_error_message, last_error_at)
  SELECT account, delivered, duplicates, rejected, expired, last_error_code, last_error_message,
  last_error_at FROM outbox_first_accounts ORDER BY rowid;
INSERT OR IGNORE INTO outbox_accounts(account) SELECT account FROM outbox_first_events;
INSERT OR IGNORE INTO outbox_accounts(account) SELECT account FROM outbox_first_dead_letters;
INSERT INTO outbox_events(row, account, event_id, meter, model, input_tokens, output_tokens,
  cached_input_tokens, cache_write_tokens, reasoning_tokens, quantity, occurred_at, enqueued_at)
  SELECT e.row, a.id, e.event_id, e.meter, e.model, e.input_tokens, e.output_tokens, e.cached_input_tokens,
  e.cache_write_tokens, e.reasoning_tokens, e.quantity, e.occurred_at, e.enqueued_at
  FROM outbox_first_events e JOIN outbox_accounts a ON a.account = e.account ORDER BY e.row;
INSERT INTO outbox_dead_letters(id, account, event_id, code, message, at)
  SELECT d.id, a.id, d.event_id, d.code, d.message, d.at
  FROM outbox_first_dead_letters d JOIN outbox_accounts a ON a.account = d.account ORDER BY d.id;
UPDATE outbox_accounts SET next_row = 1 + COALESCE(
  (SELECT MAX(row) FROM outbox_events e WHERE e.account = outbox_accounts.id), 0);
DROP TABLE outbox_first_events;
DROP TABLE outbox_first_accounts;
DROP TABLE outbox_first_dead_letters;
UPDATE outbox_meta SET value = 'quorvel-outbox 3' WHERE name = 'format';
)sql";
// The second layout's leases are dropped as the first's were (their rows are simply pending); a process
// of that version still on the file then fails rather than go on without the settled batches. Its
// accounts kept a pending count, which the base now stands for.
constexpr const char* kFromSecondFormat = R"sql(
DROP TABLE outbox_leases;
ALTER TABLE outbox_accounts RENAME TO outbox_second_accounts;
)sql";
constexpr const char* kCopySecondFormat = R"sql(
INSERT INTO outbox_accounts(id, account, delivered, duplicates, rejected, expired, last_error_code,
  last_error_message, last_error_at, next_row)
  SELECT s.id, s.account, s.delivered, s.duplicates, s.rejected, s.expired, s.last_error_code,
  s.last_error_message, s.last_error_at,
  MAX(s.next_row, 1 + COALESCE((SELECT MAX(row) FROM outbox_events e WHERE e.account = s.id), 0))
  FROM outbox_second_accounts s;
DROP TABLE outbox_second_accounts;
UPDATE outbox_meta SET value = 'quorvel-outbox 3' WHERE name = 'format';
)sql";
// After either move: each account's base, so that its pending count is the rows it holds.
constexpr const char* kSetBase = R"sql(
UPDATE outbox_accounts SET base = next_row - 1 - delivered - duplicates - rejected - expired -
  (SELECT COUNT(*) FROM outbox_events e WHERE e.account = outbox_accounts.id);
)sql";

std::string SystemReason(int error) { return error != 0 ? std::string(std::strerror(error)) : std::string(); }

[[noreturn]] void Unavailable(const std::string& message) {
  throw OutboxError(SdkErrorCode::OutboxUnavailable, message);
}

// The database's own words plus the system's reason behind them, when there is one.
std::string DatabaseReason(sqlite3* db) {
  std::string reason = db ? sqlite3_errmsg(db) : "out of memory";
  int error = db ? sqlite3_system_errno(db) : 0;
  if (error != 0) reason += " (" + SystemReason(error) + ")";
  return reason;
}

bool IsNotAnOutbox(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) Fail();
  }
  // One prepared on first use and kept in `slot` for the next: reset, not finalized, when done.
  Statement(sqlite3* db, sqlite3_stmt*& slot, const char* sql) : db_(db), kept_(true) {
    if (!slot && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) != SQLITE_OK)
      Fail();
    statement_ = slot;
  }
  ~Statement() {
    if (!kept_) {
      sqlite3_finalize(statement_);
      return;
    }
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) Fail();
    return *this;
  }
  Statement& Bind(int index, const std::string& value) {
    if (sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
      Fail();
    return *this;
  }
  // True while a row is there to read.
  bool Step() {
    int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    Fail();
  }
  void Run() {
    while (Step()) {
    }
    sqlite3_reset(statement_);
  }
  void Reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  std::int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  std::string Text(int column) const {
    const auto* bytes = sqlite3_column_text(statement_, column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                               static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                 : std::string();
  }

 private:
  [[noreturn]] void Fail() { Unavailable("The outbox could not be used: " + DatabaseReason(db_) + "."); }
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
  bool kept_ = false;
};

void Execute(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    Unavailable("The outbox could not be used: " + DatabaseReason(db) + ".");
}

// How far a commit is on the disk before it returns. Only what a caller was promised is synced at once:
// enqueued events. The delivery's bookkeeping (leases, settled and dead-lettered rows, errors) survives a
// crash of the process as well, and reaches the disk with the next synced commit or checkpoint; a power
// loss before that can only bring delivered events back as pending, which are sent again and which the
// server's duplicate detection absorbs, as after an abandoned post. Its commits thus never make an
// enqueue wait for a sync of their own.
enum class Durability { Synced, UntilPowerLoss };
static_assert(static_cast<int>(Durability::Synced) == 0, "a store's connection starts synced (see Prepare)");

// A write transaction: BEGIN IMMEDIATE waits (busy timeout) for other processes; rolled back unless
// committed. SIGXFSZ is held back while it writes, so that a file size limit fails the commit instead of
// ending the host.
class WriteTransaction {
 public:
  // `level` is the connection's current one (a Durability), set again only when it differs.
  WriteTransaction(sqlite3* db, int& level, Durability durability = Durability::UntilPowerLoss)
      : db_(db), noSigxfsz_(SIGXFSZ) {
    // The level cannot change inside a transaction; each sets its own before it begins.
    if (level != static_cast<int>(durability)) {
      Execute(db, durability == Durability::Synced ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
      level = static_cast<int>(durability);
    }
    Execute(db, "BEGIN IMMEDIATE");
  }
  ~WriteTransaction() {
    if (!done_) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      noSigxfsz_.DiscardRaised();
    }
  }
  void Commit() {
    Execute(db_, "COMMIT");
    done_ = true;
  }

 private:
  sqlite3* db_;
  ScopedSignalBlock noSigxfsz_;
  bool done_ = false;
};

std::string UtcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  {
    std::shared_lock lock(ForkUnsafeCalls());
    gmtime_r(&now, &parts);
  }
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &parts);
  return buffer;
}

// A folder refused as the log folder is: a link, someone else's, or one that group or others may write into.
void CheckFolder(const std::string& folder) {
  std::error_code ignored;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT) {
    std::filesystem::path path(folder);
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      Unavailable("The outbox folder " + folder + " could not be made: " + SystemReason(errno) + ".");
  }
  if (::lstat(folder.c_str(), &info) != 0)
    Unavailable("The outbox folder " + folder + " cannot be used: " + SystemReason(errno) + ".");
  if (S_ISLNK(info.st_mode))
    Unavailable("The outbox folder " + folder + " is a link; links are not followed.");
  if (!S_ISDIR(info.st_mode)) Unavailable("The outbox folder " + folder + " is not a folder.");
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    Unavailable("The outbox folder " + folder + " belongs to another user or others may write into it.");
}

// Makes the file 0600 when missing and tightens one left more open; a link or a non-file is refused.
void CheckFile(const std::string& path, bool create) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT)
      Unavailable("The outbox file " + path + " cannot be used: " + SystemReason(errno) + ".");
    if (!create) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
      Unavailable("The outbox file " + path + " could not be made: " + SystemReason(errno) + ".");
    if (fd >= 0) ::close(fd);
    if (::lstat(path.c_str(), &info) != 0)
      Unavailable("The outbox file " + path + " cannot be used: " + SystemReason(errno) + ".");
  }
  if (S_ISLNK(info.st_mode)) Unavailable("The outbox file " + path + " is a link; links are not followed.");
  if (!S_ISREG(info.st_mode)) Unavailable("The outbox file " + path + " is not a regular file.");
  if (info.st_uid != ::geteuid()) Unavailable("The outbox file " + path + " belongs to another user.");
  if ((info.st_mode & 0077) != 0) ::chmod(path.c_str(), 0600);
}

// Sets the file and its WAL companions aside under one name; the suffix keeps two in one second apart.
std::string SetAside(const std::string& path) {
  const std::string base = path + ".corrupt-" + UtcStamp();
  std::string target = base;
  struct stat info {};
  for (int n = 2; ::lstat(target.c_str(), &info) == 0; ++n) target = base + "-" + text::Decimal(n);
  if (::rename(path.c_str(), target.c_str()) != 0)
    Unavailable("The outbox file " + path +
                " is not a valid outbox and could not be set aside: " + SystemReason(errno) + ".");
  for (const char* companion : {"-wal", "-shm"}) {
    std::string from = path + companion;
    if (::lstat(from.c_str(), &info) == 0) ::rename(from.c_str(), (target + companion).c_str());
  }
  return target;
}

// SQLite's own process-wide locks, coarse ones first and its allocator's last (taken inside the others).
constexpr int kSqliteStaticMutexes[] = {
    SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_OPEN, SQLITE_MUTEX_STATIC_VFS1,
    SQLITE_MUTEX_STATIC_VFS2, SQLITE_MUTEX_STATIC_VFS3, SQLITE_MUTEX_STATIC_LRU,
    SQLITE_MUTEX_STATIC_PMEM, SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_MEM};

void HoldSqliteLocks() {
  for (int id : kSqliteStaticMutexes) {
    if (sqlite3_mutex* mutex = sqlite3_mutex_alloc(id)) sqlite3_mutex_enter(mutex);
  }
}

void ReleaseSqliteLocks() {
  for (auto it = std::rbegin(kSqliteStaticMutexes); it != std::rend(kSqliteStaticMutexes); ++it) {
    if (sqlite3_mutex* mutex = sqlite3_mutex_alloc(*it)) sqlite3_mutex_leave(mutex);
  }
}

}  // namespace

// The stores of this process, so that a fork can wait until none is inside a transaction.
struct OutboxStore::Registry {
  std::mutex mutex;
  std::vector<OutboxStore*> stores;

  static Registry& Instance() {
    static constinit ProcessWide<Registry> registry;
    return registry.Get();
  }

  static void BeforeFork() {
    Registry& registry = Instance();
    registry.mutex.lock();
    for (OutboxStore* store : registry.stores) {
      store->checkpointMutex_.lock();
      store->dbMutex_.lock();
    }
    HoldSqliteLocks();
  }
  static void AfterForkInParent() {
    Registry& registry = Instance();
    ReleaseSqliteLocks();
    for (OutboxStore* store : registry.stores) {
      store->dbMutex_.unlock();
      store->checkpointMutex_.unlock();
    }
    registry.mutex.unlock();
  }
  // SQLite keeps what a process knows about each file's locks in memory, which the child inherits: the
  // parent's connections are closed in the child (never used there), or a new one would wait for them.
  // Closing takes no lock of the parent's: record locks belong to the process that set them.
  static void AfterForkInChild() {
    Registry& registry = Instance();
    ReleaseSqliteLocks();
    for (OutboxStore* store : registry.stores) {
      // A statement left unfinalized would keep the connection, and what it knows of the locks, alive.
      store->FinalizeCached();
      sqlite3_close_v2(store->db_);
      store->db_ = nullptr;
      if (store->checkpointDb_) sqlite3_close_v2(store->checkpointDb_);
      store->checkpointDb_ = nullptr;
      store->dbMutex_.unlock();
      store->checkpointMutex_.unlock();
    }
    registry.stores.clear();
    registry.mutex.unlock();
  }
};

namespace {

// A thread of ours inside SQLite at a fork would leave the child waiting forever on a lock nobody in the
// child holds: the fork waits until every store is between transactions. Registered once the outbox is used.
// pthread_once rather than a static's guard: it starts over in a child forked while another thread was here.
pthread_once_t gForksGuarded = PTHREAD_ONCE_INIT;

void GuardForks() {
  ::pthread_once(&gForksGuarded, [] {
    sqlite3_initialize();
    pthread_atfork(&OutboxStore::Registry::BeforeFork, &OutboxStore::Registry::AfterForkInParent,
                   &OutboxStore::Registry::AfterForkInChild);
  });
}

enum class OpenResult { Ready, NotAnOutbox };

// A new file turns to WAL only while no other connection reads it: a process opening it at the same moment
// gets SQLITE_BUSY at once, without the busy handler, and so tries again for as long as that would wait.
int TurnToWal(sqlite3* db) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    const int code = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if ((code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<std::string> StoredFormat(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  std::optional<std::string> format;
  if (sqlite3_prepare_v2(db, "SELECT value FROM outbox_meta WHERE name='format'", -1, &statement, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    if (value) format = value;
  }
  sqlite3_finalize(statement);
  return format;
}

OpenResult Prepare(sqlite3* db) {
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The first read decides whether the file is a database at all, and ours; nothing is changed before.
  std::int64_t tables = 0;
  bool hasMeta = false;
  int code = SQLITE_OK;
  {
    sqlite3_stmt* statement = nullptr;
    code =
        sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table'", -1, &statement, nullptr);
    while (code == SQLITE_OK) {
      code = sqlite3_step(statement);
      if (code != SQLITE_ROW) break;
      code = SQLITE_OK;
      ++tables;
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      if (name && std::strcmp(name, "outbox_meta") == 0) hasMeta = true;
    }
    if (code == SQLITE_DONE) code = SQLITE_OK;
    const int extended = sqlite3_extended_errcode(db);
    std::string reason = DatabaseReason(db);
    sqlite3_finalize(statement);
    if (IsNotAnOutbox(code) || IsNotAnOutbox(extended)) return OpenResult::NotAnOutbox;
    if (code != SQLITE_OK) Unavailable("The outbox could not be opened: " + reason + ".");
  }
  if (tables > 0 && !hasMeta) return OpenResult::NotAnOutbox;
  if (hasMeta) {
    const std::optional<std::string> format = StoredFormat(db);
    if (!format || !format->starts_with(kFormatPrefix)) return OpenResult::NotAnOutbox;
    // A later layout is an outbox all the same: its events are kept for the version that wrote them.
    if (*format != kFormat && *format != kFirstFormat && *format != kSecondFormat)
      Unavailable("The outbox file was written by a later version of this library (\"" + *format + "\").");
  }
  code = TurnToWal(db);
  if (IsNotAnOutbox(code)) return OpenResult::NotAnOutbox;
  if (code != SQLITE_OK) Unavailable("The outbox could not be opened: " + DatabaseReason(db) + ".");
  Execute(db, "PRAGMA synchronous=FULL");
  ScopedSignalBlock noSigxfsz(SIGXFSZ);
  code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  // Read again under the write lock: another process may have moved the file on since.
  const std::optional<std::string> stored = code == SQLITE_OK && hasMeta ? StoredFormat(db) : std::nullopt;
  const bool first = stored == std::optional<std::string>(kFirstFormat);
  const bool second = stored == std::optional<std::string>(kSecondFormat);
  if (first) code = sqlite3_exec(db, kFromFirstFormat, nullptr, nullptr, nullptr);
  if (second) code = sqlite3_exec(db, kFromSecondFormat, nullptr, nullptr, nullptr);
  if (code == SQLITE_OK) code = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  if (code == SQLITE_OK && first) code = sqlite3_exec(db, kCopyFirstFormat, nullptr, nullptr, nullptr);
  if (code == SQLITE_OK && second) code = sqlite3_exec(db, kCopySecondFormat, nullptr, nullptr, nullptr);
  if (code == SQLITE_OK && (first || second)) code = sqlite3_exec(db, kSetBase, nullptr, nullptr, nullptr);
  if (code == SQLITE_OK) {
    code = sqlite3_exec(db, "INSERT OR IGNORE INTO outbox_meta VALUES('format','quorvel-outbox 3')", nullptr,
                        nullptr, nullptr);
  }
  if (code == SQLITE_OK) code = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) {
    std::string reason = DatabaseReason(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    noSigxfsz.DiscardRaised();
    if (IsNotAnOutbox(code)) return OpenResult::NotAnOutbox;
    Unavailable("The outbox could not be opened: " + reason + ".");
  }
  return OpenResult::Ready;
}

}  // namespace

struct OutboxStore::Request {
  const std::string* account;
  const std::vector<const UsageEvent*>* events;
  std::int64_t maxEvents;
  std::int64_t enqueuedAtMs;
  OutboxEnqueueOutcome outcome;
  std::optional<OutboxError> error;
  bool done = false;
};

std::shared_ptr<OutboxStore> OutboxStore::Open(const std::string& folder, ILicenseLogger& logger) {
  GuardForks();
  CheckFolder(folder);
  const std::string path = folder + "/" + kFileName;
  for (int attempt = 0;; ++attempt) {
    CheckFile(path, true);
    CheckFile(path + "-wal", false);
    CheckFile(path + "-shm", false);
    sqlite3* db = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
      std::string reason = DatabaseReason(db);
      sqlite3_close_v2(db);
      Unavailable("The outbox file " + path + " could not be opened: " + reason + ".");
    }
    OpenResult result;
    try {
      result = Prepare(db);
    } catch (...) {
      sqlite3_close_v2(db);
      throw;
    }
    if (result == OpenResult::Ready) return std::shared_ptr<OutboxStore>(new OutboxStore(folder, db));
    sqlite3_close_v2(db);
    if (attempt > 0) Unavailable("The outbox file " + path + " could not be started afresh.");
    std::string aside = SetAside(path);
    logger.Log(
        LicenseLogLevel::Error,
        "The outbox file {0} is not a valid outbox: it was moved aside as {1} and a new one was started.",
        {path, aside});
  }
}

OutboxStore::OutboxStore(std::string folder, sqlite3* db) : folder_(std::move(folder)), db_(db) {
  // In place of the automatic checkpoint on commit (see Checkpoint).
  sqlite3_wal_hook(
      db_,
      [](void* self, sqlite3*, const char*, int frames) {
        static_cast<OutboxStore*>(self)->logFrames_.store(frames, std::memory_order_relaxed);
        return SQLITE_OK;
      },
      this);
  std::lock_guard lock(Registry::Instance().mutex);
  Registry::Instance().stores.push_back(this);
}

OutboxStore::~OutboxStore() {
  {
    std::lock_guard lock(Registry::Instance().mutex);
    std::erase(Registry::Instance().stores, this);
  }
  FinalizeCached();
  if (db_) sqlite3_close_v2(db_);
  if (checkpointDb_) sqlite3_close_v2(checkpointDb_);
}

void OutboxStore::Checkpoint() {
  std::lock_guard lock(checkpointMutex_);
  if (!checkpointDb_) {
    sqlite3* db = nullptr;
    const std::string path = folder_ + "/" + kFileName;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db);
      return;  // tried again next time; the log only grows meanwhile
    }
    sqlite3_busy_timeout(db, 0);
    sqlite3_wal_autocheckpoint(db, 0);
    // A connection learns that the file is in WAL mode from its first read; before, it has no log to copy.
    if (sqlite3_exec(db, "SELECT 1 FROM outbox_meta LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db);
      return;
    }
    checkpointDb_ = db;
  }
  ScopedSignalBlock noSigxfsz(SIGXFSZ);
  int frames = 0, copied = 0;
  const int code =
      sqlite3_wal_checkpoint_v2(checkpointDb_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  noSigxfsz.DiscardRaised();
  // All copied: the next commit starts the log afresh, so it counts as empty until then.
  if (code == SQLITE_OK && frames >= 0 && copied == frames) logFrames_.store(0, std::memory_order_relaxed);
}

void OutboxStore::FinalizeCached() {
  for (sqlite3_stmt*& statement : cached_) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
}

OutboxEnqueueOutcome OutboxStore::Enqueue(const std::string& account,
                                          const std::vector<const UsageEvent*>& events,
                                          std::int64_t maxEvents) {
  Request request{&account, &events, maxEvents, OutboxClock::NowMs(), {}, std::nullopt, false};
  std::unique_lock lock(queueMutex_);
  ++enqueuers_;
  struct Leave {
    OutboxStore& store;
    ~Leave() {
      store.lastEnqueue_ = std::chrono::steady_clock::now();
      if (--store.enqueuers_ == 0) store.quiet_.notify_all();
    }
  } leave{*this};
  queue_.push_back(&request);
  arrived_.notify_one();
  while (!request.done) {
    if (committing_) {
      committed_.wait(lock);
      continue;
    }
    // This caller commits for everyone who queued meanwhile. Callers of the last commit are likely on
    // their way back with their next events: without a short wait for them, a crowd splits in two halves
    // that take turns, each paying a sync. The wait is a small part of a commit, and none for one caller.
    committing_ = true;
    if (queue_.size() < expected_) {
      const auto gather = std::chrono::nanoseconds(std::min<std::int64_t>(kMaxGatherNs, lastCommitNs_ / 4));
      arrived_.wait_for(lock, gather, [&] { return queue_.size() >= expected_; });
    }
    std::vector<Request*> group(queue_.begin(), queue_.end());
    queue_.clear();
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    CommitGroup(group);
    const auto took = std::chrono::steady_clock::now() - started;
    lock.lock();
    lastCommitNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    expected_ = group.size() + queue_.size();
    for (Request* member : group) member->done = true;
    committing_ = false;
    committed_.notify_all();
  }
  if (LogFrames() >= kMaxFrames) {
    // Not under the queue's lock: callers queueing meanwhile need not wait for the copy.
    lock.unlock();
    Checkpoint();
    lock.lock();
  }
  if (request.error) throw *request.error;
  return request.outcome;
}

std::optional<std::int64_t> OutboxStore::AccountId(const std::string& account, bool create) {
  if (auto found = ids_.find(account); found != ids_.end()) return found->second;
  for (int pass = 0; pass < 2; ++pass) {
    {
      Statement find(db_, cached_[kFindAccount], "SELECT id FROM outbox_accounts WHERE account = ?1");
      find.Bind(1, account);
      if (find.Step()) {
        const std::int64_t id = find.Int(0);
        ids_.emplace(account, id);
        return id;
      }
    }
    if (!create || pass > 0) break;
    WriteTransaction transaction(db_, syncLevel_);
    Statement(db_, "INSERT OR IGNORE INTO outbox_accounts(account) VALUES(?1)").Bind(1, account).Run();
    transaction.Commit();
  }
  if (create) Unavailable("The outbox could not be used: its account could not be recorded.");
  return std::nullopt;
}

void OutboxStore::AddCounts(std::int64_t id, std::int64_t delivered, std::int64_t duplicates,
                            std::int64_t rejected, std::int64_t expired) {
  if (delivered == 0 && duplicates == 0 && rejected == 0 && expired == 0) return;
  Statement(db_, cached_[kAddCounts],
            "UPDATE outbox_accounts SET delivered = delivered + ?2, duplicates = duplicates + ?3, "
            "rejected = rejected + ?4, expired = expired + ?5 WHERE id = ?1")
      .Bind(1, id)
      .Bind(2, delivered)
      .Bind(3, duplicates)
      .Bind(4, rejected)
      .Bind(5, expired)
      .Run();
}

// Before rows are removed: the account's next row number stays past them.
void OutboxStore::KeepNextRow(std::int64_t id) {
  Statement(db_, cached_[kKeepNextRow],
            "UPDATE outbox_accounts SET next_row = MAX(next_row, 1 + COALESCE((SELECT MAX(row) FROM "
            "outbox_events WHERE account = ?1), 0)) WHERE id = ?1")
      .Bind(1, id)
      .Run();
}

void OutboxStore::AddDeadLetter(std::int64_t id, const std::string& eventId, const std::string& code,
                                const std::string& message, std::int64_t atMs) {
  Statement(
      db_, cached_[kAddDeadLetter],
      "INSERT INTO outbox_dead_letters(account, event_id, code, message, at) VALUES(?1, ?2, ?3, ?4, ?5)")
      .Bind(1, id)
      .Bind(2, eventId)
      .Bind(3, code)
      .Bind(4, message)
      .Bind(5, atMs)
      .Run();
}

bool OutboxStore::RemoveRow(std::int64_t id, std::int64_t row) {
  // A row of a settled batch was settled by whoever settled the batch, and counted there.
  Statement(db_, cached_[kRemoveRow],
            "DELETE FROM outbox_events WHERE account = ?1 AND row = ?2 AND NOT EXISTS (SELECT 1 FROM "
            "outbox_batches WHERE account = ?1 AND settled = 1 AND ?2 BETWEEN first_row AND last_row)")
      .Bind(1, id)
      .Bind(2, row)
      .Run();
  return sqlite3_changes(db_) > 0;
}

void OutboxStore::DropLease(const std::string& owner, std::int64_t lease) {
  if (lease == 0) return;
  Statement(db_, cached_[kDropLease],
            "DELETE FROM outbox_batches WHERE id = ?1 AND owner = ?2 AND settled = 0")
      .Bind(1, lease)
      .Bind(2, owner)
      .Run();
}

// The delivery's writes wait, a little, for a gap between enqueues: one that took the write lock just as the
// next enqueue comes would make that caller wait for the delivery. Bounded, so delivery never starves.
void OutboxStore::YieldToEnqueues() {
  constexpr auto kGap = std::chrono::microseconds(200);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
  std::unique_lock lock(queueMutex_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    if (enqueuers_ == 0 && now >= lastEnqueue_ + kGap) return;
    quiet_.wait_until(lock, enqueuers_ == 0 ? std::min(lastEnqueue_ + kGap, until) : until);
  }
}

void OutboxStore::CommitGroup(const std::vector<Request*>& group) {
  std::unique_lock db = LockDb();
  try {
    std::vector<std::int64_t> ids;
    ids.reserve(group.size());
    for (Request* request : group) ids.push_back(*AccountId(*request->account, true));
    WriteTransaction transaction(db_, syncLevel_, Durability::Synced);
    std::int64_t total = 0;
    {
      Statement sum(db_, cached_[kSumPending], "SELECT COALESCE(SUM(pending), 0) FROM outbox_pending");
      if (sum.Step()) total = sum.Int(0);
    }
    Statement insert(db_, cached_[kInsert],
                     "INSERT OR IGNORE INTO outbox_events(account, event_id, meter, model, input_tokens, "
                     "output_tokens, cached_input_tokens, cache_write_tokens, reasoning_tokens, quantity, "
                     "occurred_at, enqueued_at, row) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    Statement nextRow(
        db_, cached_[kNextRow],
        "SELECT MAX(next_row, 1 + COALESCE((SELECT MAX(row) FROM outbox_events WHERE account = ?1), "
        "0)) FROM outbox_accounts WHERE id = ?1");
    Statement savepoint(db_, cached_[kSavepoint], "SAVEPOINT request");
    Statement release(db_, cached_[kReleaseSavepoint], "RELEASE request");
    Statement rollback(db_, cached_[kRollbackSavepoint], "ROLLBACK TO request");
    // Each account's next row in the group.
    std::map<std::int64_t, std::int64_t> added;
    for (std::size_t n = 0; n < group.size(); ++n) {
      Request* request = group[n];
      const auto count = static_cast<std::int64_t>(request->events->size());
      auto [account, first] = added.try_emplace(ids[n]);
      if (first) {
        nextRow.Bind(1, ids[n]);
        account->second = nextRow.Step() ? nextRow.Int(0) : 1;
        nextRow.Reset();
      }
      // Only a request that may not fit needs a savepoint to take back alone.
      const bool mayNotFit = total + count > request->maxEvents;
      if (mayNotFit) savepoint.Run();
      std::int64_t stored = 0;
      std::int64_t row = account->second;
      const DateTime enqueuedAt = OutboxClock::ToDateTime(request->enqueuedAtMs);
      insert.Bind(1, ids[n]).Bind(12, request->enqueuedAtMs);
      for (const UsageEvent* event : *request->events) {
        // An event without its instant would be dated when it reaches the server, perhaps days later.
        const DateTime occurredAt = event->OccurredAt ? event->OccurredAt->ToUtcUnzonedAsUtc() : enqueuedAt;
        insert.Bind(2, text::Trim(event->EventId))
            .Bind(3, event->Meter)
            .Bind(4, event->Model)
            .Bind(5, event->InputTokens)
            .Bind(6, event->OutputTokens)
            .Bind(7, event->CachedInputTokens)
            .Bind(8, event->CacheWriteTokens)
            .Bind(9, event->ReasoningTokens)
            .Bind(10, event->Quantity)
            .Bind(11, occurredAt.Ticks())
            .Bind(13, row);
        insert.Run();
        int changed = sqlite3_changes(db_);
        if (changed == 0 && DropSettledId(ids[n], text::Trim(event->EventId))) {
          insert.Run();
          changed = sqlite3_changes(db_);
        }
        // Only a stored event takes a number: the numbers count what was stored.
        row += changed;
        stored += changed;
      }
      if (total + stored > request->maxEvents) {
        rollback.Run();
        release.Run();
        request->error = OutboxError(SdkErrorCode::OutboxFull,
                                     "The outbox holds " + text::Decimal(total) + " pending events; " +
                                         text::Decimal(stored) + " more would pass its limit of " +
                                         text::Decimal(request->maxEvents) +
                                         " (\"outboxMaxEvents\"). Nothing was written.");
        continue;
      }
      if (mayNotFit) release.Run();
      account->second = row;
      total += stored;
      request->outcome = OutboxEnqueueOutcome{stored, count - stored};
    }
    transaction.Commit();
  } catch (const OutboxError& error) {
    for (Request* request : group) {
      if (!request->error || request->error->Code() != SdkErrorCode::OutboxFull) request->error = error;
    }
  } catch (const std::exception& error) {
    for (Request* request : group)
      request->error = OutboxError(SdkErrorCode::OutboxUnavailable, error.what());
  }
}

OutboxClaim OutboxStore::Claim(const std::string& account, const std::string& owner, std::size_t limit,
                               std::int64_t nowMs, std::int64_t leaseUntilMs,
                               std::span<const std::int64_t> keep) {
  std::unique_lock db = LockDb();
  OutboxClaim claim;
  const std::optional<std::int64_t> id = AccountId(account, false);
  if (!id) return claim;
  struct Held {
    std::int64_t first;
    std::int64_t last;
  };
  std::vector<Held> held;
  std::vector<std::int64_t> gone;
  // The leases to leave alone and those to drop; the runs of rows between the first.
  auto readLeases = [&] {
    held.clear();
    gone.clear();
    Statement leases(db_, cached_[kLeases],
                     "SELECT id, owner, first_row, last_row, until, settled FROM outbox_batches "
                     "WHERE account = ?1");
    leases.Bind(1, *id);
    while (leases.Step()) {
      // An owner that ended (killed, or exited mid-post) leaves its lease to whoever comes next.
      const std::string holder = leases.Text(1);
      const std::int64_t lease = leases.Int(0);
      const bool kept =
          leases.Int(5) != 0 || (holder == owner && std::find(keep.begin(), keep.end(), lease) != keep.end());
      if (!kept && (holder == owner || leases.Int(4) < nowMs || platform::ProcessInstanceEnded(holder)))
        gone.push_back(lease);
      else
        held.push_back(Held{leases.Int(2), leases.Int(3)});
    }
    std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.first < b.first; });
  };
  auto runBounds = [&](std::size_t next, std::int64_t after) {
    return std::pair(after, next < held.size() ? held[next].first : std::numeric_limits<std::int64_t>::max());
  };
  // Most looks find nothing new while the delivery keeps up: those are answered without the write lock.
  readLeases();
  if (gone.empty()) {
    bool any = false;
    std::int64_t after = 0;
    for (std::size_t next = 0; !any; ++next) {
      const auto [from, to] = runBounds(next, after);
      any = AnyRowBetween(*id, from, to);
      if (next >= held.size()) break;
      after = std::max(after, held[next].last);
    }
    if (!any) return claim;
  }
  db.unlock();
  YieldToEnqueues();
  db.lock();
  WriteTransaction transaction(db_, syncLevel_);
  readLeases();
  for (std::int64_t lease : gone)
    Statement(db_, cached_[kDropAnyLease], "DELETE FROM outbox_batches WHERE id = ?1 AND settled = 0")
        .Bind(1, lease)
        .Run();
  // The first run of pending rows between other live leases.
  Statement select(db_, cached_[kClaimRows],
                   "SELECT row, event_id, meter, model, input_tokens, output_tokens, cached_input_tokens, "
                   "cache_write_tokens, reasoning_tokens, quantity, occurred_at FROM outbox_events "
                   "WHERE account = ?1 AND row > ?2 AND row < ?3 ORDER BY row LIMIT ?4");
  std::int64_t after = 0;
  for (std::size_t next = 0;; ++next) {
    const auto [from, to] = runBounds(next, after);
    select.Bind(1, *id).Bind(2, from).Bind(3, to).Bind(4, static_cast<std::int64_t>(limit));
    while (select.Step()) {
      OutboxClaimedEvent item;
      item.Row = select.Int(0);
      item.Event.EventId = select.Text(1);
      item.Event.Meter = select.Text(2);
      item.Event.Model = select.Text(3);
      item.Event.InputTokens = select.Int(4);
      item.Event.OutputTokens = select.Int(5);
      item.Event.CachedInputTokens = select.Int(6);
      item.Event.CacheWriteTokens = select.Int(7);
      item.Event.ReasoningTokens = select.Int(8);
      item.Event.Quantity = select.Int(9);
      item.Event.OccurredAt = DateTime(select.Int(10), DateTimeKind::Utc);
      claim.Events.push_back(std::move(item));
    }
    select.Reset();
    if (!claim.Events.empty() || next >= held.size()) break;
    after = std::max(after, held[next].last);
  }
  if (!claim.Events.empty()) {
    claim.FirstRow = claim.Events.front().Row;
    claim.LastRow = claim.Events.back().Row;
    Statement(
        db_, cached_[kAddLease],
        "INSERT INTO outbox_batches(account, owner, first_row, last_row, until) VALUES(?1, ?2, ?3, ?4, ?5)")
        .Bind(1, *id)
        .Bind(2, owner)
        .Bind(3, claim.FirstRow)
        .Bind(4, claim.LastRow)
        .Bind(5, leaseUntilMs)
        .Run();
    claim.Lease = sqlite3_last_insert_rowid(db_);
  }
  transaction.Commit();
  return claim;
}

void OutboxStore::Settle(const std::string& account, const std::string& owner, const OutboxClaim& claim,
                         const std::vector<UsageEventResult>& results, std::int64_t nowMs) {
  const std::vector<OutboxClaimedEvent>& claimed = claim.Events;
  // The server answers per event in order; by id when the counts differ.
  std::vector<const UsageEventResult*> matched(claimed.size(), nullptr);
  if (results.size() == claimed.size()) {
    for (std::size_t i = 0; i < claimed.size(); ++i) {
      const std::string& id = results[i].EventId;
      if (id.empty() || text::Trim(id) == claimed[i].Event.EventId) matched[i] = &results[i];
    }
  } else {
    std::map<std::string, const UsageEventResult*> byId;
    for (const UsageEventResult& result : results) {
      if (std::string id = text::Trim(result.EventId); !id.empty()) byId.emplace(std::move(id), &result);
    }
    for (std::size_t i = 0; i < claimed.size(); ++i) {
      auto found = byId.find(claimed[i].Event.EventId);
      if (found != byId.end()) matched[i] = found->second;
    }
  }
  auto settles = [](const UsageEventResult* result) {
    if (!result) return false;
    const std::string& status = result->Status;
    return status == "accepted" || status == "quarantined" || status == "duplicate" || status == "rejected";
  };
  const bool whole = std::all_of(matched.begin(), matched.end(), settles);
  YieldToEnqueues();
  std::unique_lock db = LockDb();
  const std::optional<std::int64_t> id = AccountId(account, false);
  if (!id) return;
  WriteTransaction transaction(db_, syncLevel_);
  bool intact = false;
  if (whole && claim.Lease != 0) {
    // Still this owner's lease with every row of it there: nobody else can have settled any of them.
    Statement holds(db_, cached_[kHoldsLease],
                    "SELECT 1 FROM outbox_batches WHERE id = ?1 AND owner = ?2 AND settled = 0");
    holds.Bind(1, claim.Lease).Bind(2, owner);
    if (holds.Step()) {
      Statement count(db_, cached_[kCountRange],
                      "SELECT COUNT(*) FROM outbox_events WHERE account = ?1 AND row >= ?2 AND row <= ?3");
      count.Bind(1, *id).Bind(2, claim.FirstRow).Bind(3, claim.LastRow);
      intact = count.Step() && count.Int(0) == static_cast<std::int64_t>(claimed.size());
    }
  }
  if (intact) {
    MarkSettled(*id, owner, claim);
  } else {
    KeepNextRow(*id);
    DropLease(owner, claim.Lease);
  }
  std::int64_t removed = 0, delivered = 0, duplicates = 0, rejected = 0;
  for (std::size_t i = 0; i < claimed.size(); ++i) {
    const UsageEventResult* result = matched[i];
    if (!settles(result)) continue;  // given back with the lease
    // The server has seen every row with a result: it goes whoever holds it now, and counts for the one
    // who removes it.
    if (!intact && !RemoveRow(*id, claimed[i].Row)) continue;
    ++removed;
    if (result->Status == "duplicate") {
      ++duplicates;
    } else if (result->Status == "rejected") {
      ++rejected;
      AddDeadLetter(*id, claimed[i].Event.EventId, result->Code.value_or("Rejected"),
                    result->Message.value_or("The server rejected the event."), nowMs);
    } else {
      ++delivered;
    }
  }
  AddCounts(*id, delivered, duplicates, rejected, 0);
  transaction.Commit();
}

// The lease becomes a settled batch, or lengthens the settled batch just before it when no row lies between,
// so that the settled batches stay few while one process delivers a long backlog in turn.
void OutboxStore::MarkSettled(std::int64_t id, const std::string& owner, const OutboxClaim& claim) {
  std::optional<std::int64_t> before;
  {
    Statement previous(db_, cached_[kPreviousSettled],
                       "SELECT id, last_row FROM outbox_batches WHERE account = ?1 AND settled = 1 AND "
                       "last_row < ?2 ORDER BY last_row DESC LIMIT 1");
    previous.Bind(1, id).Bind(2, claim.FirstRow);
    if (previous.Step() && !AnyRowBetween(id, previous.Int(1), claim.FirstRow)) before = previous.Int(0);
  }
  if (before) {
    Statement(db_, cached_[kLengthenSettled], "UPDATE outbox_batches SET last_row = ?2 WHERE id = ?1")
        .Bind(1, *before)
        .Bind(2, claim.LastRow)
        .Run();
    DropLease(owner, claim.Lease);
  } else {
    Statement(db_, cached_[kSettleLease], "UPDATE outbox_batches SET settled = 1 WHERE id = ?1")
        .Bind(1, claim.Lease)
        .Run();
  }
}

// An id met in a settled batch's row was delivered, not pending: it may come again, as a new event for the
// server to judge.
bool OutboxStore::DropSettledId(std::int64_t id, const std::string& eventId) {
  if (eventId.empty()) return false;
  std::int64_t row = 0;
  {
    Statement find(db_, cached_[kFindPendingId],
                   "SELECT row FROM outbox_events WHERE account = ?1 AND event_id = ?2 AND event_id <> ''");
    find.Bind(1, id).Bind(2, eventId);
    if (!find.Step()) return false;
    row = find.Int(0);
  }
  {
    Statement covered(db_, cached_[kInSettled],
                      "SELECT 1 FROM outbox_batches WHERE account = ?1 AND settled = 1 AND ?2 BETWEEN "
                      "first_row AND last_row");
    covered.Bind(1, id).Bind(2, row);
    if (!covered.Step()) return false;
  }
  KeepNextRow(id);
  Statement(db_, cached_[kRemoveSettledRow], "DELETE FROM outbox_events WHERE account = ?1 AND row = ?2")
      .Bind(1, id)
      .Bind(2, row)
      .Run();
  return true;
}

bool OutboxStore::AnyRowBetween(std::int64_t id, std::int64_t after, std::int64_t before) {
  Statement probe(db_, cached_[kAnyInRun],
                  "SELECT 1 FROM outbox_events WHERE account = ?1 AND row > ?2 AND row < ?3 LIMIT 1");
  probe.Bind(1, id).Bind(2, after).Bind(3, before);
  return probe.Step();
}

std::vector<std::pair<std::int64_t, std::int64_t>> OutboxStore::SettledRuns(std::int64_t id) {
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  Statement select(db_, cached_[kSettledRuns],
                   "SELECT first_row, last_row FROM outbox_batches WHERE account = ?1 AND settled = 1 "
                   "ORDER BY first_row");
  select.Bind(1, id);
  while (select.Step()) runs.emplace_back(select.Int(0), select.Int(1));
  return runs;
}

// A caller that has to wait for the connection says so, so that background work lets it in first.
std::unique_lock<std::mutex> OutboxStore::LockDb() {
  std::unique_lock lock(dbMutex_, std::try_to_lock);
  if (!lock) {
    dbWaiting_.fetch_add(1, std::memory_order_relaxed);
    lock.lock();
    dbWaiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  return lock;
}

void OutboxStore::YieldToCallers() {
  for (int n = 0; n < 100 && dbWaiting_.load(std::memory_order_relaxed) > 0; ++n)
    std::this_thread::sleep_for(std::chrono::microseconds(20));
}

bool OutboxStore::Purge(std::int64_t rows) {
  std::int64_t mark = 0;
  {
    YieldToCallers();
    std::unique_lock db = LockDb();
    Statement any(db_, cached_[kAnySettled], "SELECT id FROM outbox_batches WHERE settled = 1 LIMIT 1");
    if (!any.Step()) return false;
    mark = any.Int(0);
  }
  YieldToEnqueues();
  YieldToCallers();
  std::unique_lock db = LockDb();
  WriteTransaction transaction(db_, syncLevel_);
  Statement read(db_,
                 "SELECT account, first_row, last_row FROM outbox_batches WHERE id = ?1 AND settled = 1");
  read.Bind(1, mark);
  if (!read.Step()) return true;  // another process removed it meanwhile
  const std::int64_t account = read.Int(0), first = read.Int(1), last = read.Int(2);
  read.Reset();
  // The rows are numbered without reuse: a span of numbers holds at most that many rows.
  const std::int64_t upTo = last - first < rows ? last : first + rows - 1;
  KeepNextRow(account);
  Statement(db_, "DELETE FROM outbox_events WHERE account = ?1 AND row >= ?2 AND row <= ?3")
      .Bind(1, account)
      .Bind(2, first)
      .Bind(3, upTo)
      .Run();
  if (upTo == last)
    Statement(db_, "DELETE FROM outbox_batches WHERE id = ?1").Bind(1, mark).Run();
  else
    Statement(db_, "UPDATE outbox_batches SET first_row = ?2 WHERE id = ?1")
        .Bind(1, mark)
        .Bind(2, upTo + 1)
        .Run();
  transaction.Commit();
  return true;
}

void OutboxStore::DeadLetter(const std::string& account, const std::string& owner, const OutboxClaim& claim,
                             const std::string& code, const std::string& message, std::int64_t nowMs) {
  std::unique_lock db = LockDb();
  const std::optional<std::int64_t> id = AccountId(account, false);
  if (!id) return;
  WriteTransaction transaction(db_, syncLevel_);
  KeepNextRow(*id);
  std::int64_t removed = 0;
  for (const OutboxClaimedEvent& item : claim.Events) {
    if (!RemoveRow(*id, item.Row)) continue;
    ++removed;
    AddDeadLetter(*id, item.Event.EventId, code, message, nowMs);
  }
  DropLease(owner, claim.Lease);
  AddCounts(*id, 0, 0, removed, 0);
  transaction.Commit();
}

void OutboxStore::Release(const std::string& owner, const OutboxClaim& claim) {
  if (claim.Lease == 0) return;
  std::unique_lock db = LockDb();
  WriteTransaction transaction(db_, syncLevel_);
  DropLease(owner, claim.Lease);
  transaction.Commit();
}

std::int64_t OutboxStore::Expire(const std::string& account, std::int64_t cutoffMs,
                                 const std::string& message, std::int64_t nowMs) {
  std::unique_lock db = LockDb();
  const std::optional<std::int64_t> id = AccountId(account, false);
  if (!id) return 0;
  // Rows another live process is posting right now are left to that post's outcome; settled ones are gone.
  auto filter = [](const std::string& e) {
    return e + ".account = ?1 AND " + e +
           ".enqueued_at < ?2 AND NOT EXISTS (SELECT 1 FROM outbox_batches l " +
           "WHERE l.account = ?1 AND (l.settled = 1 OR l.until >= ?3) AND " + e +
           ".row BETWEEN l.first_row AND l.last_row)";
  };
  {
    // The first row is the oldest (see kSchema), give or take the wait for the write lock.
    Statement any(
        db_, cached_[kAnyExpired],
        "SELECT 1 FROM (SELECT enqueued_at FROM outbox_events WHERE account = ?1 ORDER BY row LIMIT 1) "
        "WHERE enqueued_at < ?2");
    any.Bind(1, *id).Bind(2, cutoffMs);
    if (!any.Step()) return 0;
  }
  WriteTransaction transaction(db_, syncLevel_);
  Statement copy(db_, ("INSERT INTO outbox_dead_letters(account, event_id, code, message, at) "
                       "SELECT e.account, e.event_id, 'Expired', ?4, ?3 FROM outbox_events e WHERE " +
                       filter("e") + " ORDER BY e.row")
                          .c_str());
  copy.Bind(1, *id).Bind(2, cutoffMs).Bind(3, nowMs).Bind(4, message).Run();
  KeepNextRow(*id);
  Statement remove(db_, ("DELETE FROM outbox_events WHERE " + filter("outbox_events")).c_str());
  remove.Bind(1, *id).Bind(2, cutoffMs).Bind(3, nowMs).Run();
  const std::int64_t expired = sqlite3_changes(db_);
  AddCounts(*id, 0, 0, 0, expired);
  transaction.Commit();
  return expired;
}

void OutboxStore::RecordError(const std::string& account, const std::string& code, const std::string& message,
                              std::int64_t atMs) {
  std::unique_lock db = LockDb();
  const std::int64_t id = *AccountId(account, true);
  WriteTransaction transaction(db_, syncLevel_);
  Statement(db_,
            "UPDATE outbox_accounts SET last_error_code = ?2, last_error_message = ?3, last_error_at = ?4 "
            "WHERE id = ?1")
      .Bind(1, id)
      .Bind(2, code)
      .Bind(3, message)
      .Bind(4, atMs)
      .Run();
  transaction.Commit();
}

OutboxCounts OutboxStore::Counts(const std::string& account) {
  std::unique_lock db = LockDb();
  OutboxCounts counts;
  const std::optional<std::int64_t> id = AccountId(account, false);
  if (!id) return counts;
  Execute(db_, "BEGIN");
  try {
    Statement select(db_,
                     "SELECT p.pending, a.delivered, a.duplicates, a.rejected, a.expired, a.last_error_code, "
                     "a.last_error_message, a.last_error_at FROM outbox_accounts a JOIN outbox_pending p ON "
                     "p.account = a.id WHERE a.id = ?1");
    select.Bind(1, *id);
    if (select.Step()) {
      counts.Pending = select.Int(0);
      counts.Delivered = select.Int(1);
      counts.Duplicates = select.Int(2);
      counts.Rejected = select.Int(3);
      counts.Expired = select.Int(4);
      if (!select.IsNull(5))
        counts.LastError = OutboxLastError{select.Text(5), select.Text(6), select.Int(7)};
    }
    // The first rows outside the settled batches.
    Statement oldest(db_,
                     "SELECT enqueued_at FROM outbox_events WHERE account = ?1 AND row > ?2 AND row < ?3 "
                     "ORDER BY row LIMIT ?4");
    int seen = 0;
    ForEachPendingRun(*id, std::numeric_limits<std::int64_t>::max(),
                      [&](std::int64_t after, std::int64_t before) {
                        oldest.Bind(1, *id).Bind(2, after).Bind(3, before).Bind(4, kOldestRows - seen);
                        while (oldest.Step()) {
                          ++seen;
                          const std::int64_t at = oldest.Int(0);
                          if (!counts.OldestPendingAtMs || at < *counts.OldestPendingAtMs)
                            counts.OldestPendingAtMs = at;
                        }
                        oldest.Reset();
                        return seen >= kOldestRows;
                      });
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  return counts;
}

std::vector<OutboxDeadLetter> OutboxStore::DeadLetters(const std::string& account, std::int64_t limit) {
  std::unique_lock db = LockDb();
  std::vector<OutboxDeadLetter> letters;
  const std::optional<std::int64_t> id = AccountId(account, false);
  if (!id) return letters;
  Statement select(db_,
                   "SELECT event_id, code, message, at FROM outbox_dead_letters WHERE account = ?1 "
                   "ORDER BY id DESC LIMIT ?2");
  select.Bind(1, *id).Bind(2, limit);
  while (select.Step())
    letters.push_back(OutboxDeadLetter{select.Text(0), select.Text(1), select.Text(2), select.Int(3)});
  return letters;
}

std::optional<std::int64_t> OutboxStore::NewestPending(const std::string& account) {
  std::unique_lock db = LockDb();
  const std::optional<std::int64_t> id = AccountId(account, false);
  if (!id) return std::nullopt;
  const auto settled = SettledRuns(*id);
  Statement select(db_, cached_[kNewestPending],
                   "SELECT MAX(row) FROM outbox_events WHERE account = ?1 AND row < ?2");
  std::int64_t below = std::numeric_limits<std::int64_t>::max();
  for (;;) {
    select.Bind(1, *id).Bind(2, below);
    if (!select.Step() || select.IsNull(0)) return std::nullopt;
    const std::int64_t row = select.Int(0);
    select.Reset();
    auto covering = std::find_if(settled.begin(), settled.end(),
                                 [&](const auto& run) { return run.first <= row && row <= run.second; });
    if (covering == settled.end()) return row;
    below = covering->first;
  }
}

bool OutboxStore::PendingUpTo(const std::string& account, std::int64_t row) {
  std::unique_lock db = LockDb();
  const std::optional<std::int64_t> id = AccountId(account, false);
  if (!id) return false;
  bool any = false;
  ForEachPendingRun(*id, row + 1, [&](std::int64_t after, std::int64_t before) {
    any = AnyRowBetween(*id, after, before);
    return any;
  });
  return any;
}

// Calls `run(after, before)` for each span of rows between the settled batches, in order, up to `end`,
// until it answers true.
void OutboxStore::ForEachPendingRun(std::int64_t id, std::int64_t end,
                                    const std::function<bool(std::int64_t, std::int64_t)>& run) {
  std::int64_t after = 0;
  for (const auto& [first, last] : SettledRuns(id)) {
    if (first >= end) break;
    if (first > after + 1 && run(after, first)) return;
    after = std::max(after, last);
  }
  if (after + 1 < end) run(after, end);
}

std::int64_t OutboxStore::PendingCount(const std::string& account) {
  std::unique_lock db = LockDb();
  const std::optional<std::int64_t> id = AccountId(account, false);
  if (!id) return 0;
  Statement select(db_, cached_[kPendingCount], "SELECT pending FROM outbox_pending WHERE account = ?1");
  select.Bind(1, *id);
  return select.Step() ? select.Int(0) : 0;
}

bool OutboxStore::AnyPending() {
  std::unique_lock db = LockDb();
  Statement select(db_, "SELECT 1 FROM outbox_pending WHERE pending > 0 LIMIT 1");
  return select.Step();
}

}  // namespace quorvel
