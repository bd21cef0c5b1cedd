// When the feedback service may make its next request: the wait after
// failed steps (doubling, with equal jitter), the spread of the batch timer,
// Retry-After values, and the state file that keeps the next allowed
// request time across restarts and reboots.
//
// Waits are in milliseconds. The random draws come from a generator per
// thread, seeded from the system's random source; nothing here needs to be
// unpredictable, only different from one device to the next.
//
// The state file (QXFB_BACKOFF_FILE in the working folder, a name of the
// engine's own beginning with ".", which the rebuild leaves alone) holds
// one line: the wall-clock time of the next allowed request, the length of
// the wait that set it, the consecutive failed steps and the server it
// concerns. It is written under a temporary name, synced and renamed into
// place, then the folder is synced. The wall clock is the only clock that
// survives a reboot, so the stored time is one; what is read back is never
// more than the stored wait length, so a clock that jumped back (or a
// device that booted into 1970) waits at most what it was told, never for
// ever. A file that can not be read or parsed is ignored and removed.
//
// Every function runs on the service thread (the reads also on the thread
// that starts the service, before the service thread exists).
#ifndef QXFB_BACKOFF_H
#define QXFB_BACKOFF_H

#include <time.h>

#include <cstdint>

#include "qxfb_ctx.h"

// Doubling stops at an hour, or at the batch interval when that is longer;
// no wait is ever longer than a day, a Retry-After included.
constexpr uint32_t QXFB_BACKOFF_CAP_SECONDS = 3600;
constexpr uint32_t QXFB_BACKOFF_MAX_SECONDS = 86400;
// The first wait without a batch timer (BATCH_TIME_INTERVAL 0).
constexpr uint32_t QXFB_BACKOFF_NO_TIMER_SECONDS = 60;

constexpr char QXFB_BACKOFF_FILE[] = ".backoff";
constexpr char QXFB_BACKOFF_TEMP_FILE[] = ".backoff-tmp";

// A uniform draw from [0, n]; 0 for n 0.
uint64_t qx_fb_randomUpTo(uint64_t n);

// The wait after the `failedSteps`-th consecutive failed step (1 or more)
// with a batch interval of `interval` seconds: the length doubles from the
// interval (QXFB_BACKOFF_NO_TIMER_SECONDS without a timer) with each failed
// step up to the cap, and the wait is drawn between half of it and all of
// it ("equal jitter").
uint64_t qx_fb_backoffWaitMs(uint32_t interval, uint32_t failedSteps);

// The batch timer: the first wait of a service falls anywhere in its first
// interval (1 ms to all of it), every later one within a tenth of the
// interval either side of it, so that devices started together drift apart.
uint64_t qx_fb_firstTimerMs(uint32_t interval);
uint64_t qx_fb_nextTimerMs(uint32_t interval);

// Seconds a Retry-After value asks for: delta-seconds or an HTTP date
// (taken against `now`, wall clock), at most QXFB_BACKOFF_MAX_SECONDS; a
// date in the past is 0. -1 when the value is empty or unparseable.
int64_t qx_fb_retryAfterSeconds(const char *value, int64_t now);

// The `now` a Retry-After date of an answer is taken against: the answer's
// Date (the server's clock, which the date was made by) when it parses, else
// `localNow`. A device clock that is off (no real-time clock, a jump back)
// then neither stretches nor cuts the wait the server asks for.
int64_t qx_fb_retryAfterNow(const char *dateHeader, int64_t localNow);

// What the state file holds.
struct BackoffState {
    int64_t untilWall;     // wall-clock seconds of the next allowed request
    uint32_t waitSeconds;  // length of the wait that set it
    uint32_t failedSteps;  // consecutive failed steps so far
};

// Reads the state file of the context's folder for the server `fbs`. 1 and
// *state when there is one for that server; 0 when there is none, or it is
// unreadable (removed, logged at WARN), or it concerns another server
// (removed).
int qx_fb_readBackoffState(const QX_FB_CTX *ctx, const FBS_INFO &fbs, BackoffState *state);

// The seconds still to wait by `state` at wall time `now`: untilWall - now,
// at most waitSeconds (and QXFB_BACKOFF_MAX_SECONDS), 0 once passed.
uint32_t qx_fb_backoffSecondsLeft(const BackoffState &state, time_t now);

// Writes the state file durably. QX_FB_OK or QX_FB_ERR_FILE_WRITE (logged);
// on failure no temporary is left and an older file may remain.
[[nodiscard]] int32_t qx_fb_writeBackoffState(const QX_FB_CTX *ctx, const FBS_INFO &fbs,
                                              const BackoffState &state);

// Removes the state file (a missing one is fine; other failures logged).
void qx_fb_removeBackoffState(const QX_FB_CTX *ctx);

#endif  // QXFB_BACKOFF_H
