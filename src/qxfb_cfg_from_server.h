// Feedback configuration download and its cache.
//
// A configuration document is published per schema ID on the configuration
// host, which is the FBS_INFO host with "-cfg" added to its first label, and
// fetched with GET "https://<configuration host>/conf/<schema ID>" on the
// default HTTPS port. The body is kept in the working folder as
// ".cfg.<schema ID>"; a version record per schema ID remembers the
// document's version (its Last-Modified time) and until when the server
// declared it valid (Expires minus Date from the moment of the download), so
// that calls within that lifetime answer from the file without a request.
//
// Lifetimes run on the boot-time clock (CLOCK_BOOTTIME; CLOCK_MONOTONIC
// where there is none), never on the wall clock: a wall clock set back
// (NTP, a device without a real-time clock) neither lengthens nor shortens
// a lifetime. Version records live in process memory only and nothing of a
// lifetime is stored with the cache file, so a new context (a restart, a
// reboot, a new boot-time base) holds no record and downloads each schema ID
// before it serves its file: no document is ever served past the lifetime
// its download announced. HTTP dates are read as what they are, UTC, into
// 64 bits, so dates after 2038 parse and compare on every platform (also
// where time_t has 32 bits); the version is the Last-Modified time in 32
// bits without sign, and a later one than 2106-02-07 is refused with -1004.
//
// Version records belong to one process:
//  - private context: the list hangs off the context's CfgCache and is
//    guarded by the cache's mutex;
//  - shared context (record in shared memory): the CfgCache in the record is
//    not used for records; each process keeps its own list in process-local
//    memory, keyed by the address of the CfgCache (the same in every process
//    that inherited the mapping), guarded by a process-local mutex. A child
//    forked from a process inherits a copy of that process's lists (see the
//    fork handler in the .cpp); no process ever follows a pointer into
//    another process's heap.
// Records are only appended or updated in place, and freed with the context
// (destroyConfigCache in the process that frees it). Look-ups and updates
// take the list's mutex only for the walk; it is never held during a
// download or while the file is read.
//
// The cache file is replaced atomically: a download goes to a temporary file
// ".cfg-tmp.XXXXXX" (mode 0600) in the working folder, which is renamed over
// ".cfg.<schema ID>" only after a complete 200 response; on every other
// outcome it is deleted and the former cache file stays as it was.
//
// Threads: runs on the calling host thread with no API lock; the request
// takes the context option mutex only while it copies the options (the
// caller must not hold it). The stop-request flag of the context aborts a
// running download.
#ifndef QXFB_CFG_FROM_SERVER_H
#define QXFB_CFG_FROM_SERVER_H

#include <cstddef>
#include <cstdint>

#include "qxfb_ctx.h"

// Creates the cache's mutex and empties its list: 1 on success, 0 when the
// mutex can not be created (the lists then use the process-local mutex).
int initConfigCache(CfgCache *cache);
// Frees every version record of this process for the cache (the list in the
// record and the process-local one), empties the list and destroys the
// mutex. Called once, when the context is freed or its allocation fails.
void destroyConfigCache(CfgCache *cache);

// Runs on the calling host thread; the API frame has checked the arguments
// (schemaId and pVersion not null; pSize null only when buf is null).
// Returns 0, -1000 (schema ID refused), -1001 (404), -1002 (buffer: the
// required size is stored in *pSize), -1003 (cache file or host name),
// -1004 (lifetime headers), -800, -801 (transfer, other status, stop
// request) or -5.
[[nodiscard]] int32_t qx_fb_getFeedbackConfiguration(QX_FB_CTX *ctx, const char *schemaId,
                                                     uint32_t *pVersion, void *buf,
                                                     uint32_t *pSize);

// ---------------------------------------------------------------------------
// Steps, exposed for tests.

// Header times of one download, seconds since the epoch; 0 when a header is
// absent or unparseable.
struct CfgHeaderTimes {
    int64_t nLastModified;
    int64_t nDate;
    int64_t nExpires;
};

// The largest accepted lifetime is one second below this (30 days).
constexpr int32_t QXFB_CFG_TTL_LIMIT = 2592000;

// True when the schema ID may name a document: not empty, not ".", no "..",
// and only letters, digits, ".", "_", "-" and "~" (so no "/", no control
// characters, nothing that would need escaping in a URL).
bool qx_fb_isValidSchemaId(const char *schemaId);
// True when every character is of the set above (the ID is then safe to log).
bool qx_fb_isSafeSchemaText(const char *schemaId);

// Writes the configuration host of `host` into `out`: the part before the
// first ".", "-cfg", and the rest from that "." on. false (logged) when the
// host length plus 5 exceeds `size` or the host has no ".".
[[nodiscard]] bool makeGetConfigApiFqdn(const char *host, char *out, size_t size);
// "https://" + configuration host + "/conf/" + schemaId into `out`. 0,
// -1002 (too long) or -1003 (no configuration host).
[[nodiscard]] int32_t makeGetConfigApiUrl(const char *host, const char *schemaId, char *out,
                                          size_t size);
// workDir + "/.cfg." + schemaId into `out`: 0 or -1002 (too long).
[[nodiscard]] int32_t makeConfigCacheFilePath(const char *workDir, const char *schemaId,
                                              char *out, size_t size);

// qxuf_parseHttpDate under the name of this step: an HTTP date as seconds
// since the epoch in UTC, in 64 bits; 0 when the text does not parse.
int64_t parseHttpDate(const char *text);
// libcurl header callback (CURLOPT_HEADERFUNCTION); `headerTimes` is a
// CfgHeaderTimes. Returns size * count.
size_t configHeaderCallback(char *line, size_t size, size_t count, void *headerTimes);

// Looks up a valid (unexpired) version record of this process.
bool getConfigVersionInfo(QX_FB_CTX *ctx, const char *name, uint32_t *pVersion);
// Inserts or updates the record: version and expiry ttl seconds from now on
// the boot-time clock. false (logged) when memory runs out.
bool setConfigVersionInfo(QX_FB_CTX *ctx, const char *name, uint32_t version, int32_t ttl);

#endif  // QXFB_CFG_FROM_SERVER_H
