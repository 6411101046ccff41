/*
 * quorvel.h - the C interface of the Quorvel usage SDK.
 *
 * Every function runs to completion on the calling thread and returns a reply: a newly allocated,
 * NUL-terminated, compact UTF-8 JSON text (in practice pure ASCII: everything else is \u-escaped) in one
 * envelope:
 *
 *   {"ok":true, ...the operation's properties...}
 *   {"ok":false,"error":{"code":"<Code>","message":"<text>"}}
 *
 * Ownership: the caller owns every reply and releases it exactly once with qv_free().
 * NULL: every function may return NULL when no reply could be produced (for example when memory runs out);
 * treat NULL as "no reply". A reply is never half-built.
 * Threads: nothing needs to be initialised first; any function may be called from any thread, several at
 * once, also with the same client handle.
 * Text arguments are NUL-terminated UTF-8 or NULL; malformed UTF-8 is read as U+FFFD.
 */
#ifndef QUORVEL_QUORVEL_H
#define QUORVEL_QUORVEL_H

#include <stdint.h>

#if defined(_WIN32)
#define QV_API __declspec(dllexport)
#elif defined(__GNUC__)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

#ifdef __cplusplus
#define QV_NOEXCEPT noexcept
extern "C" {
#else
#define QV_NOEXCEPT
#endif

/*
 * qv_version - the library's version.
 *
 * Reply: {"ok":true,"version":"1.19.1"}
 * Error codes: none (only NULL when the reply cannot be allocated).
 * Returns a newly allocated NUL-terminated UTF-8 JSON text; release it with qv_free.
 */
QV_API char *qv_version(void) QV_NOEXCEPT;

/*
 * qv_free - releases a reply returned by any qv_* function.
 *
 * reply: a reply, or NULL (then nothing happens). Pass each reply exactly once, and nothing else.
 */
QV_API void qv_free(void *reply) QV_NOEXCEPT;

/*
 * qv_client_create - creates a client and returns its handle.
 *
 * options_json: a JSON object, or NULL / "" / blank for all defaults. Keys (all optional, matched
 *   case-sensitively, the last of duplicates counts, a value of another JSON type counts as absent):
 *   "licenseKey" (string, the account key), "serverEndpoint" (string, base URL; "/api" is appended when
 *   missing), "apiKey" (string), "productId" (string), "enableLogging" (true turns on the per-day log file
 *   and the upload of Error entries, and sends the SDK's configuration messages to standard output;
 *   anything else leaves logging off). The last creation decides where configuration messages go.
 * Reply: {"ok":true,"handle":1} - handles start at 1 and are never reused.
 * Error codes: "InvalidArgument" (the text is not JSON; message "Invalid client options: ..."),
 *   "Exception".
 * Returns a newly allocated NUL-terminated UTF-8 JSON text; release it with qv_free. May return NULL.
 */
QV_API char *qv_client_create(const char *options_json) QV_NOEXCEPT;

/*
 * qv_client_dispose - removes a client; its handle becomes unknown. An operation already running on it
 * finishes normally.
 *
 * handle: a handle from qv_client_create.
 * Reply: {"ok":true}
 * Error codes: "InvalidHandle" ("No client with handle 42."), "Exception".
 * Returns a newly allocated NUL-terminated UTF-8 JSON text; release it with qv_free. May return NULL.
 */
QV_API char *qv_client_dispose(int64_t handle) QV_NOEXCEPT;

/*
 * qv_client_report_usage - reports usage events to the server, in batches of 100 with up to three attempts
 * each, and waits for the outcome.
 *
 * handle: a handle from qv_client_create.
 * events_json: {"events":[...]} or [...]; each event an object with the optional properties "eventId",
 *   "meter" (default "llm"), "model" (strings), "inputTokens", "outputTokens", "cachedInputTokens",
 *   "cacheWriteTokens", "reasoningTokens", "quantity" (64-bit integers) and "occurredAt" (ISO 8601; no
 *   zone means UTC). Give every event an "eventId": re-sending the same ids is how a failed report is
 *   repeated without counting twice.
 * Reply: {"ok":true,"result":{"success":true,"errorCode":null,"message":null,"accepted":1,"duplicates":0,
 *   "quarantined":0,"rejected":0,"results":[{"eventId":"a1","status":"accepted","code":null,"message":null}]}}
 *   A report that failed after earlier batches went through replies "ok":true with "success":false and
 *   the results of the batches that were sent.
 * Error codes: "InvalidHandle", "InvalidArgument" ("Invalid usage events: ..."), "InvalidLicense",
 *   "InvalidBatch", "InvalidResponse", "NetworkError", "RateLimited", "ServerError", "Unauthorized",
 *   "AccessDenied", "NotFound", "RequestFailed", a code sent by the server, "Exception".
 * Returns a newly allocated NUL-terminated UTF-8 JSON text; release it with qv_free. May return NULL.
 */
QV_API char *qv_client_report_usage(int64_t handle, const char *events_json) QV_NOEXCEPT;

/*
 * qv_client_usage - reads the usage totals of a period, overall and per model.
 *
 * handle: a handle from qv_client_create.
 * query_json: {"from":"2025-03-01","to":"2025-04-01T00:00:00Z"}, both optional (ISO 8601; no zone means
 *   UTC), or NULL / "" for the server's default period.
 * Reply: {"ok":true,"usage":{"from":"2025-03-01T00:00:00.0000000Z","to":"2025-04-01T00:00:00.0000000Z",
 *   "lastEventAt":null,"appReportingAllowed":true,"total":{"meter":null,"model":null,"eventCount":3,
 *   "inputTokens":10,"outputTokens":5,"cachedInputTokens":0,"cacheWriteTokens":0,"reasoningTokens":0,
 *   "quantity":0,"totalTokens":15},"byModel":[...]}}
 * Error codes: "InvalidHandle", "InvalidArgument" ("Invalid usage query: ..."), "InvalidLicense",
 *   "InvalidResponse", "NetworkError", "RateLimited", "ServerError", "Unauthorized", "AccessDenied",
 *   "NotFound", "RequestFailed", a code sent by the server, "Exception".
 * Returns a newly allocated NUL-terminated UTF-8 JSON text; release it with qv_free. May return NULL.
 */
QV_API char *qv_client_usage(int64_t handle, const char *query_json) QV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_QUORVEL_H */
