#include "local_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <simdjson.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include "json_out.h"
#include "usage_store.h"
#include "utc_time.h"

namespace quorvel::local_server {
namespace {

using httplib::Request;
using httplib::Response;
using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr std::size_t kMaxEventsPerBatch = 100;
constexpr std::size_t kDrainBytes = 8 << 20;
constexpr const char* kJson = "application/json; charset=utf-8";

thread_local std::optional<std::chrono::steady_clock::time_point> requestStart;

void Answer(Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, kJson);
}

void AnswerError(Response& res, int status, const std::string& code, const std::string& message) {
  JsonOut out;
  out.BeginObject().Key("errorCode").String(code).Key("message").String(message).EndObject();
  Answer(res, status, out.Text());
}

// {"success":true,"message":null,"data":<written by fill>,"errors":null}
template <typename Fill>
void AnswerEnvelope(Response& res, Fill&& fill) {
  JsonOut out;
  out.BeginObject().Key("success").Bool(true).Key("message").Null().Key("data");
  fill(out);
  out.Key("errors").Null().EndObject();
  Answer(res, 200, out.Text());
}

bool IsAsciiBlank(std::string_view s) {
  for (const char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  }
  return true;
}

std::string TrimAscii(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Time depends on the expected key's length only, not on where the given key first differs.
bool ConstantTimeEquals(const std::string& expected, const std::string& given) {
  volatile unsigned char diff = expected.size() != given.size();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | (static_cast<unsigned char>(expected[i]) ^ g);
  }
  return diff == 0;
}

// The database holds account keys only as digests, so a copied database file gives away no key.
std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

// First four characters, "...", last four; "****" for eight characters or fewer. Counts UTF-8 characters.
std::string MaskKey(const std::string& key) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= 8) return "****";
  return key.substr(0, starts[4]) + "..." + key.substr(starts[starts.size() - 4]);
}

// Reads the whole body, stopping at the limit also for chunked or compressed bodies, whose size the
// payload limit of the HTTP layer does not see.
bool ReadBody(const Request& req, const httplib::ContentReader& reader, std::size_t limit, Response& res,
              std::string& body) {
  bool tooLarge = false;
  std::size_t total = 0;
  const bool complete = reader([&](const char* data, std::size_t length) {
    total += length;
    if (total > limit) {
      // Read on (discarding) for a while so that the client, still sending, gets to see the 413.
      tooLarge = true;
      body.clear();
      return total - limit <= kDrainBytes;
    }
    body.append(data, length);
    return true;
  });
  if (complete && !tooLarge) return true;
  std::uint64_t declared = 0;
  const std::string contentLength = req.get_header_value("Content-Length");
  std::from_chars(contentLength.data(), contentLength.data() + contentLength.size(), declared);
  res.set_header("Connection", "close");
  if (tooLarge || declared > limit) {
    AnswerError(res, 413, "PayloadTooLarge",
                "The request body is larger than " + std::to_string(limit) + " bytes.");
  } else {
    AnswerError(res, 400, "BadRequest", "The request body could not be read.");
  }
  return false;
}

struct ParsedEvent {
  UsageEventRow row;
  std::optional<std::string> eventId;  // as sent
  std::optional<std::string> rejectCode;
  std::string rejectMessage;
};

// A property that is there with a value of the wrong type; the batch is then not a report.
struct ShapeError {
  std::string message;
};

std::optional<element> Field(const simdjson::dom::object& obj, std::string_view name) {
  element value;
  if (obj.at_key(name).get(value) != simdjson::SUCCESS || value.is_null()) return std::nullopt;
  return value;
}

std::optional<std::string> StringField(const simdjson::dom::object& obj, std::string_view name,
                                       const std::string& where) {
  const auto value = Field(obj, name);
  if (!value) return std::nullopt;
  std::string_view text;
  if (value->get_string().get(text) != simdjson::SUCCESS) {
    throw ShapeError{where + "\"" + std::string(name) + "\" must be a string."};
  }
  return std::string(text);
}

std::int64_t CountField(const simdjson::dom::object& obj, std::string_view name, const std::string& where) {
  const auto value = Field(obj, name);
  if (!value) return 0;
  if (value->type() != element_type::INT64) {
    throw ShapeError{where + "\"" + std::string(name) + "\" must be a whole number in the 64-bit range."};
  }
  return value->get_int64().value_unsafe();
}

std::vector<ParsedEvent> ParseReport(const std::string& body) {
  thread_local simdjson::dom::parser parser;
  element root;
  if (const auto error = parser.parse(body).get(root); error != simdjson::SUCCESS) {
    throw ShapeError{std::string("The body is not JSON: ") + simdjson::error_message(error)};
  }
  simdjson::dom::object rootObject;
  simdjson::dom::array events;
  if (root.get_object().get(rootObject) != simdjson::SUCCESS ||
      rootObject.at_key("events").get_array().get(events) != simdjson::SUCCESS) {
    throw ShapeError{"The body must be an object with an \"events\" array."};
  }
  if (events.size() > kMaxEventsPerBatch) {
    throw ShapeError{"A batch holds at most 100 events; this one holds " + std::to_string(events.size()) +
                     "."};
  }
  static constexpr std::string_view kCounts[] = {"inputTokens",      "outputTokens",    "cachedInputTokens",
                                                 "cacheWriteTokens", "reasoningTokens", "quantity"};
  std::vector<ParsedEvent> parsed;
  std::size_t index = 0;
  for (element item : events) {
    const std::string where = "Event " + std::to_string(index++) + ": ";
    simdjson::dom::object obj;
    if (item.get_object().get(obj) != simdjson::SUCCESS) throw ShapeError{where + "not an object."};
    ParsedEvent e;
    e.eventId = StringField(obj, "eventId", where);
    e.row.eventId = e.eventId.value_or("");
    const auto meter = StringField(obj, "meter", where);
    e.row.meter = meter && !IsAsciiBlank(*meter) ? *meter : "llm";
    e.row.model = StringField(obj, "model", where).value_or("");
    std::int64_t* counts[] = {&e.row.inputTokens,      &e.row.outputTokens,    &e.row.cachedInputTokens,
                              &e.row.cacheWriteTokens, &e.row.reasoningTokens, &e.row.quantity};
    for (std::size_t i = 0; i < 6; ++i) *counts[i] = CountField(obj, kCounts[i], where);
    if (const auto occurredAt = StringField(obj, "occurredAt", where)) {
      e.row.occurredAt = UtcTime::Parse(*occurredAt);
      if (!e.row.occurredAt) throw ShapeError{where + "\"occurredAt\" is not an ISO 8601 date-time."};
    }
    if (IsAsciiBlank(e.row.eventId)) {
      e.rejectCode = "MissingEventId";
      e.rejectMessage = "The event has no eventId.";
    } else {
      for (std::size_t i = 0; i < 6; ++i) {
        if (*counts[i] < 0) {
          e.rejectCode = "NegativeCount";
          e.rejectMessage = "\"" + std::string(kCounts[i]) + "\" is negative; counts must be zero or more.";
          break;
        }
      }
    }
    parsed.push_back(std::move(e));
  }
  return parsed;
}

LogRecordRow ParseLogRecord(const std::string& body) {
  thread_local simdjson::dom::parser parser;
  element root;
  if (const auto error = parser.parse(body).get(root); error != simdjson::SUCCESS) {
    throw ShapeError{std::string("The body is not JSON: ") + simdjson::error_message(error)};
  }
  simdjson::dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS)
    throw ShapeError{"The body must be a log record object."};
  LogRecordRow r;
  const auto timestamp = StringField(obj, "TimestampUtc", "");
  if (!timestamp || !UtcTime::Parse(*timestamp)) {
    throw ShapeError{"\"TimestampUtc\" must be an ISO 8601 date-time."};
  }
  r.timestampUtc = *timestamp;
  const auto level = StringField(obj, "Level", "");
  if (!level || IsAsciiBlank(*level)) throw ShapeError{"\"Level\" must be a level name."};
  r.level = *level;
  r.message = StringField(obj, "Message", "");
  r.exception = StringField(obj, "Exception", "");
  r.licenseKeyMasked = StringField(obj, "LicenseKeyMasked", "");
  r.app = StringField(obj, "App", "");
  r.device = StringField(obj, "Device", "");
  r.hardwareIdPrefix = StringField(obj, "HardwareIdPrefix", "");
  return r;
}

void WriteTotals(JsonOut& out, const TotalsRow& t) {
  out.BeginObject()
      .Key("meter")
      .String(t.meter)
      .Key("model")
      .String(t.model)
      .Key("eventCount")
      .Int(t.eventCount)
      .Key("inputTokens")
      .Int(t.inputTokens)
      .Key("outputTokens")
      .Int(t.outputTokens)
      .Key("cachedInputTokens")
      .Int(t.cachedInputTokens)
      .Key("cacheWriteTokens")
      .Int(t.cacheWriteTokens)
      .Key("reasoningTokens")
      .Int(t.reasoningTokens)
      .Key("quantity")
      .Int(t.quantity)
      .EndObject();
}

// Request n of a share s gets the fault when floor(n*s) steps up: 0.5 hits every second request.
bool Hits(std::uint64_t n, double share) {
  return share > 0 &&
         std::floor(static_cast<double>(n) * share) > std::floor(static_cast<double>(n - 1) * share);
}

}  // namespace

LocalServer::LocalServer(ServerOptions options, std::ostream& requestLog)
    : options_(std::move(options)),
      requestLog_(requestLog),
      store_(std::make_unique<UsageStore>(options_.databasePath)),
      http_(std::make_unique<httplib::Server>()) {
  // The SDK keeps its connection alive across batches; the default of 5 requests per connection and
  // Nagle's delay would stall every keep-alive request by ~40 ms.
  http_->set_keep_alive_max_count(100000);
  http_->set_tcp_nodelay(true);
  http_->set_payload_max_length(options_.maxBodyBytes);
  // Replaces the library's SO_REUSEPORT, which would let a second server share the port (and split the data
  // between two databases), and remembers the listening socket to raise its backlog after binding.
  http_->set_socket_options([this](int sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int expected = -1;
    listenSocket_.compare_exchange_strong(expected, sock);
  });
  Routes();
}

LocalServer::~LocalServer() { Stop(); }

std::int64_t LocalServer::Now() const { return options_.fixedNow.value_or(UtcTime::Now()); }

int LocalServer::Bind() {
  if (options_.port == 0) {
    port_ = http_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = http_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
  }
  if (port_ < 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port));
  // The library listens with a backlog of 5: a burst of new connections beyond that waits for a SYN
  // retransmission (a second). Listening again on the bound socket only raises the backlog.
  if (const int sock = listenSocket_.load(); sock >= 0) ::listen(sock, SOMAXCONN);
  return port_;
}

std::string LocalServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

void LocalServer::Run() {
  {
    std::lock_guard lock(runMutex_);
    if (stopRequested_) return;
    running_ = true;
  }
  http_->listen_after_bind();
  finished_ = true;
}

void LocalServer::Stop() {
  bool running;
  {
    std::lock_guard lock(runMutex_);
    stopRequested_ = true;
    running = running_;
  }
  // Run may not have reached its accept loop yet, when a stop would be lost: repeat until it has ended.
  while (running && !finished_) {
    if (http_->is_running()) http_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LocalServer::Routes() {
  httplib::Server& s = *http_;

  s.set_pre_routing_handler([](const Request&, Response&) {
    requestStart = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.set_logger([this](const Request& req, const Response& res) {
    if (!options_.logRequests) return;
    double ms = 0;
    if (requestStart) {
      ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *requestStart).count();
      requestStart.reset();
    }
    char duration[32];
    auto [end, ec] = std::to_chars(duration, duration + sizeof duration, ms, std::chars_format::fixed, 2);
    // One write per line: the program's own lines (its stop) may come from another thread meanwhile.
    std::string line = req.method + ' ' + req.path + ' ' + std::to_string(res.status) + ' ' +
                       std::string(duration, end) + " ms\n";
    std::lock_guard lock(logMutex_);
    requestLog_ << line << std::flush;
  });

  s.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    switch (res.status) {
      case 404:
        AnswerError(res, 404, "NotFound", "There is no such endpoint.");
        break;
      case 413:
        AnswerError(res, 413, "PayloadTooLarge", "The request body is too large.");
        break;
      case 400:
        AnswerError(res, 400, "BadRequest", "The request could not be read.");
        break;
      default:
        AnswerError(res, res.status, "RequestFailed", "The request failed.");
        break;
    }
    return httplib::Server::HandlerResponse::Handled;
  }));

  s.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    AnswerError(res, 500, "ServerError", "The local server could not complete the request: " + what);
  });

  // Faults, then the API key; true when the request was answered here.
  const auto gate = [this](const Request& req, Response& res) {
    if (options_.latencyMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.latencyMs));
    const std::uint64_t n = ++faultCounter_;
    if (Hits(n, options_.fail503Share)) {
      AnswerError(res, 503, "ServerError", "The local server is unavailable (injected fault).");
      return true;
    }
    if (options_.fail429Share > 0 && Hits(++fault429Counter_, options_.fail429Share)) {
      res.set_header("Retry-After", "1");
      AnswerError(res, 429, "RateLimited", "Too many requests (injected fault).");
      return true;
    }
    if (options_.apiKey && !ConstantTimeEquals(*options_.apiKey, req.get_header_value("X-API-KEY"))) {
      AnswerError(res, 401, "Unauthorized", "The X-API-KEY header is missing or wrong.");
      return true;
    }
    return false;
  };

  const auto accountKey = [](const Request& req, Response& res) -> std::optional<std::string> {
    std::string key = TrimAscii(req.get_header_value("X-License-Key"));
    if (key.empty()) {
      AnswerError(res, 401, "InvalidLicense", "The X-License-Key header is missing or blank.");
      return std::nullopt;
    }
    return key;
  };

  s.Post("/api/usage/v1/app/events", [this, gate, accountKey](const Request& req, Response& res,
                                                              const httplib::ContentReader& reader) {
    std::string body;
    if (!ReadBody(req, reader, options_.maxBodyBytes, res, body) || gate(req, res)) return;
    const auto key = accountKey(req, res);
    if (!key) return;
    std::vector<ParsedEvent> events;
    try {
      events = ParseReport(body);
    } catch (const ShapeError& e) {
      AnswerError(res, 400, "InvalidBatch", e.message);
      return;
    }
    std::vector<UsageEventRow> valid;
    for (const ParsedEvent& e : events) {
      if (!e.rejectCode) valid.push_back(e.row);
    }
    const std::vector<bool> isNew = store_->RecordBatch(Sha256Hex(*key), MaskKey(*key), valid, Now());
    enum class Status { Accepted, Duplicate, Rejected };
    std::vector<Status> statuses;
    std::int64_t counts[3] = {0, 0, 0};
    std::size_t next = 0;
    for (const ParsedEvent& e : events) {
      const Status st = e.rejectCode    ? Status::Rejected
                        : isNew[next++] ? Status::Accepted
                                        : Status::Duplicate;
      statuses.push_back(st);
      ++counts[static_cast<int>(st)];
    }
    AnswerEnvelope(res, [&](JsonOut& out) {
      out.BeginObject()
          .Key("accepted")
          .Int(counts[0])
          .Key("duplicates")
          .Int(counts[1])
          .Key("quarantined")
          .Int(0)
          .Key("rejected")
          .Int(counts[2])
          .Key("results")
          .BeginArray();
      for (std::size_t i = 0; i < events.size(); ++i) {
        const ParsedEvent& e = events[i];
        out.BeginObject().Key("eventId").String(e.eventId).Key("status");
        switch (statuses[i]) {
          case Status::Rejected:
            out.String("rejected").Key("code").String(*e.rejectCode).Key("message").String(e.rejectMessage);
            break;
          case Status::Accepted:
            out.String("accepted").Key("code").Null().Key("message").Null();
            break;
          case Status::Duplicate:
            out.String("duplicate").Key("code").Null().Key("message").Null();
            break;
        }
        out.EndObject();
      }
      out.EndArray().EndObject();
    });
  });

  s.Get("/api/usage/v1/app/usage", [this, gate, accountKey](const Request& req, Response& res) {
    if (gate(req, res)) return;
    const auto key = accountKey(req, res);
    if (!key) return;
    const std::int64_t now = Now();
    std::int64_t bounds[2] = {UtcTime::StartOfMonth(now), UtcTime::StartOfNextMonth(now)};
    const char* names[2] = {"from", "to"};
    for (int i = 0; i < 2; ++i) {
      if (!req.has_param(names[i])) continue;
      const std::string text = req.get_param_value(names[i]);
      const auto parsed = UtcTime::Parse(text);
      if (!parsed) {
        AnswerError(res, 400, "InvalidQuery",
                    std::string("\"") + names[i] + "\" is not an ISO 8601 date-time.");
        return;
      }
      bounds[i] = *parsed;
    }
    const UsageTotalsReport report = store_->Totals(Sha256Hex(*key), bounds[0], bounds[1]);
    AnswerEnvelope(res, [&](JsonOut& out) {
      out.BeginObject()
          .Key("from")
          .String(UtcTime::Format(bounds[0]))
          .Key("to")
          .String(UtcTime::Format(bounds[1]));
      out.Key("total");
      WriteTotals(out, report.total);
      out.Key("byModel").BeginArray();
      for (const TotalsRow& row : report.byMeterAndModel) WriteTotals(out, row);
      out.EndArray().Key("lastEventAt");
      if (report.lastEventAt) {
        out.String(UtcTime::Format(*report.lastEventAt));
      } else {
        out.Null();
      }
      out.Key("appReportingAllowed").Bool(true).EndObject();
    });
  });

  s.Post("/api/sdk/logs",
         [this, gate](const Request& req, Response& res, const httplib::ContentReader& reader) {
           std::string body;
           if (!ReadBody(req, reader, options_.maxBodyBytes, res, body) || gate(req, res)) return;
           LogRecordRow record;
           try {
             record = ParseLogRecord(body);
           } catch (const ShapeError& e) {
             AnswerError(res, 400, "InvalidLogEntry", e.message);
             return;
           }
           record.receivedAt = Now();
           const std::int64_t id = store_->AddLog(record);
           AnswerEnvelope(res, [&](JsonOut& out) { out.BeginObject().Key("id").Int(id).EndObject(); });
         });

  s.Get("/api/sdk/logs", [this](const Request& req, Response& res) {
    if (options_.apiKey && !ConstantTimeEquals(*options_.apiKey, req.get_header_value("X-API-KEY"))) {
      AnswerError(res, 401, "Unauthorized", "The X-API-KEY header is missing or wrong.");
      return;
    }
    std::int64_t limit = 100;
    if (req.has_param("limit")) {
      const std::string text = req.get_param_value("limit");
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
      if (ec != std::errc() || end != text.data() + text.size() || limit < 1 || limit > 10000) {
        AnswerError(res, 400, "InvalidQuery", "\"limit\" must be a number from 1 to 10000.");
        return;
      }
    }
    const std::vector<LogRecordRow> rows = store_->ListLogs(limit);
    AnswerEnvelope(res, [&](JsonOut& out) {
      out.BeginObject().Key("count").Int(static_cast<std::int64_t>(rows.size())).Key("entries").BeginArray();
      for (const LogRecordRow& r : rows) {
        out.BeginObject().Key("id").Int(r.id).Key("receivedAt").String(UtcTime::Format(r.receivedAt));
        out.Key("record")
            .BeginObject()
            .Key("TimestampUtc")
            .String(r.timestampUtc)
            .Key("Level")
            .String(r.level)
            .Key("Message")
            .String(r.message)
            .Key("Exception")
            .String(r.exception)
            .Key("LicenseKeyMasked")
            .String(r.licenseKeyMasked)
            .Key("App")
            .String(r.app)
            .Key("Device")
            .String(r.device)
            .Key("HardwareIdPrefix")
            .String(r.hardwareIdPrefix)
            .EndObject()
            .EndObject();
      }
      out.EndArray().EndObject();
    });
  });
}

}  // namespace quorvel::local_server
