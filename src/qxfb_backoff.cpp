/*
 * Works out how long to wait after failed steps, between timed batches and on a server's
 * Retry-After, and keeps the back-off wait on disk for one server. A wait is computed in
 * milliseconds from a random draw, while the stored state is in wall-clock seconds. On a start,
 * the state is read first and its remaining seconds are then taken from it against the current
 * time. Writer and reader share the magic text, the server text and the size limit, so a change to
 * one must be made in the other.
 */
#include "qxfb_backoff.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "qxfb_log.h"
#include "util/qxuf_io.h"
#include "util/qxuf_sys.h"
#include "util/qxuf_time.h"

namespace {

constexpr uint64_t kMsPerSecond = 1000;
constexpr size_t kStateFileMax = 512;  // a longer file is none of ours
// The reader removes a file that does not begin with this text, so changing it discards states
// already stored.
constexpr char kStateMagic[] = "qxfb-backoff 1";

// xorshift64*, seeded once per thread.
struct RandomState {
    bool seeded;
    uint64_t s;
};
// Being per thread, the state needs no lock.
thread_local RandomState tlRandom = {false, 0};

uint64_t _nextRandom() {
    if (!tlRandom.seeded) {
        uint64_t seed = 0;
        // GRND_NONBLOCK makes the call fail rather than block early in boot, when the kernel's
        // pool is not ready; clock and process id then make the seed.
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                   (static_cast<uint64_t>(getpid()) << 40);
        }
        // A zero state would stay zero through all the shifts and give 0 for ever, so it is
        // replaced.
        tlRandom.s = seed != 0 ? seed : 0x9E3779B97F4A7C15ULL;
        tlRandom.seeded = true;
    }
    uint64_t x = tlRandom.s;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    tlRandom.s = x;
    return x * 0x2545F4914F6CDD1DULL;
}

void _statePath(const QX_FB_CTX *ctx, const char *name, char *out, size_t size) {
    std::snprintf(out, size, "%s/%s", ctx->szWorkDir, name);
}

// The server a state file concerns, as written in it.
void _serverText(const FBS_INFO &fbs, char *out, size_t size) {
    char host[sizeof fbs.host];
    // The copy gets its own terminator, so a host that fills the whole field is cut by one byte
    // instead of being read past its end.
    std::memcpy(host, fbs.host, sizeof host);
    host[sizeof host - 1] = '\0';
    std::snprintf(out, size, "%u %s", static_cast<unsigned>(fbs.port), host);
}

void _removeUnreadable(const char *path, const char *why) {
    struct stat st;
    // A folder under the name is left alone: it can not be the engine's.
    if (qxuf_sys().lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        QXFB_WARN("[WARN] Back-off state '%s' is no file and is left out!", path);
        return;
    }
    if (qxuf_sys().unlink(path) != 0 && errno != ENOENT) {
        const int err = errno;
        QXFB_WARN("[WARN] Removing back-off state '%s' is failed!ErrorCode(%d %s)", path, err,
                  std::strerror(err));
        return;
    }
    QXFB_WARN("[WARN] Back-off state '%s' is %s and has been removed!", path, why);
}

// The state file could not be read now: not used by this start, and left
// for a later one.
void _keptUnread(const char *path, int err) {
    QXFB_WARN("[WARN] Back-off state '%s' can not be read now and is left for a later start!ErrorCode(%d %s)",
              path, err, std::strerror(err));
}

// An HTTP date in seconds: the fixed form in 64 bits first, so that dates
// after 2038 count where time_t is 32 bits; libcurl's parser for the
// obsolete forms. False when neither parses.
bool _httpDate(const char *text, int64_t *date) {
    *date = qxuf_parseHttpDate(text);
    // Zero counts as not parsed here, so the epoch itself also goes through libcurl.
    if (*date != 0) return true;
    const time_t old = curl_getdate(text, nullptr);
    if (old == static_cast<time_t>(-1)) return false;
    *date = static_cast<int64_t>(old);
    return true;
}

}  // namespace

uint64_t qx_fb_randomUpTo(uint64_t n) {
    if (n == 0) return 0;
    // n + 1 would wrap to 0 here and the modulo below would divide by zero.
    if (n == UINT64_MAX) return _nextRandom();
    return _nextRandom() % (n + 1);
}

// With interval 300 and failedSteps 3 the length goes 300, 600, 1200 s and the wait is drawn from
// 600000 to 1200000 ms. At step 5 the length would be 4800 s and is cut to 3600. An interval of
// 7200 is its own cap, so it never doubles. failedSteps 0 acts like 1.
uint64_t qx_fb_backoffWaitMs(uint32_t interval, uint32_t failedSteps) {
    const uint64_t base = interval != 0 ? interval : QXFB_BACKOFF_NO_TIMER_SECONDS;
    uint64_t cap = base > QXFB_BACKOFF_CAP_SECONDS ? base : QXFB_BACKOFF_CAP_SECONDS;
    if (cap > QXFB_BACKOFF_MAX_SECONDS) cap = QXFB_BACKOFF_MAX_SECONDS;
    uint64_t length = base < cap ? base : cap;
    // Stopping at the cap keeps the product far from overflow and the loop short, however large
    // failedSteps is.
    for (uint32_t i = 1; i < failedSteps && length < cap; ++i) length *= 2;
    if (length > cap) length = cap;
    const uint64_t ms = length * kMsPerSecond;
    return ms - ms / 2 + qx_fb_randomUpTo(ms / 2);
}

uint64_t qx_fb_firstTimerMs(uint32_t interval) {
    // Widened before multiplying, as the product can exceed 32 bits.
    const uint64_t ms = static_cast<uint64_t>(interval) * kMsPerSecond;
    return ms == 0 ? 0 : 1 + qx_fb_randomUpTo(ms - 1);
}

// For interval 60 the tenth is 6000 ms, so the draw from 0 to 12000 gives 54000 to 66000 ms.
// Interval 0 gives 0.
uint64_t qx_fb_nextTimerMs(uint32_t interval) {
    const uint64_t ms = static_cast<uint64_t>(interval) * kMsPerSecond;
    const uint64_t tenth = ms / 10;
    return ms - tenth + qx_fb_randomUpTo(2 * tenth);
}

int64_t qx_fb_retryAfterSeconds(const char *value, int64_t now) {
    if (value == nullptr || value[0] == '\0') return -1;
    bool digits = true;
    for (const char *p = value; *p != '\0'; ++p) {
        // One character that is no digit, a sign or a space included, sends the whole value to the
        // date parsers.
        if (*p < '0' || *p > '9') {
            digits = false;
            break;
        }
    }
    if (digits) {
        // Saturates well before an overflow: anything past a day is a day.
        int64_t seconds = 0;
        // For "99999999" the loop ends at 99999, the first value over 86400, and the day is
        // returned.
        for (const char *p = value; *p != '\0' && seconds <= QXFB_BACKOFF_MAX_SECONDS; ++p) {
            seconds = seconds * 10 + (*p - '0');
        }
        return seconds > QXFB_BACKOFF_MAX_SECONDS ? QXFB_BACKOFF_MAX_SECONDS : seconds;
    }
    int64_t date = 0;
    if (!_httpDate(value, &date)) return -1;
    const int64_t delta = date - now;
    if (delta <= 0) return 0;
    return delta > QXFB_BACKOFF_MAX_SECONDS ? QXFB_BACKOFF_MAX_SECONDS : delta;
}

// Gives the `now` for qx_fb_retryAfterSeconds. With a local clock at 1000, a Date of 5000 and a
// Retry-After date of 5120, the wait is 120 s and not 4120.
int64_t qx_fb_retryAfterNow(const char *dateHeader, int64_t localNow) {
    int64_t date = 0;
    if (dateHeader == nullptr || dateHeader[0] == '\0' || !_httpDate(dateHeader, &date)) return localNow;
    return date;
}

// With untilWall 10000 and waitSeconds 600, a clock at 9700 leaves 300, one set back to 0 leaves
// 600 instead of 10000, and one at 10000 leaves 0.
uint32_t qx_fb_backoffSecondsLeft(const BackoffState &state, time_t now) {
    const int64_t left = state.untilWall - static_cast<int64_t>(now);
    if (left <= 0) return 0;
    int64_t bound = state.waitSeconds;
    if (bound > QXFB_BACKOFF_MAX_SECONDS) bound = QXFB_BACKOFF_MAX_SECONDS;
    return static_cast<uint32_t>(left < bound ? left : bound);
}

// Fills *state only when it returns 1; on 0 the caller's struct is untouched.
int qx_fb_readBackoffState(const QX_FB_CTX *ctx, const FBS_INFO &fbs, BackoffState *state) {
    char path[QXFB_PATH_MAX + 32];
    _statePath(ctx, QXFB_BACKOFF_FILE, path, sizeof path);
    const QxufSysCalls &sys = qxuf_sys();
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps a FIFO without a writer from
    // hanging the start. A FIFO or folder that does open is turned away by the S_ISREG check.
    FdGuard fd(sys.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (fd.get() < 0) {
        const int err = errno;
        if (err == ENOENT) return 0;
        // A link or a FIFO under the name is no state of ours; anything
        // else (no descriptors, an I/O error) proves nothing about the file,
        // which stays for a later start.
        if (err == ELOOP || err == ENXIO) {
            _removeUnreadable(path, "unreadable");
        } else {
            _keptUnread(path, err);
        }
        return 0;
    }
    struct stat st;
    if (sys.fstat(fd.get(), &st) != 0) {
        // Saved first, because closing the descriptor may change errno.
        const int err = errno;
        fd.reset();
        _keptUnread(path, err);
        return 0;
    }
    // The size must stay below the buffer's, so that the whole file and a terminator fit.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size >= static_cast<off_t>(kStateFileMax)) {
        fd.reset();
        _removeUnreadable(path, "unreadable");
        return 0;
    }
    char text[kStateFileMax];
    const ssize_t got = qxuf_readFull(fd.get(), text, sizeof text - 1);
    const int readErr = errno;
    fd.reset();
    if (got < 0) {
        _keptUnread(path, readErr);
        return 0;
    }
    // The file was not empty at fstat, so it has been cut since.
    if (got == 0) {
        _removeUnreadable(path, "unreadable");
        return 0;
    }
    text[got] = '\0';
    int64_t until = 0;
    unsigned wait = 0;
    unsigned failed = 0;
    int used = 0;
    const size_t magicLen = sizeof kStateMagic - 1;
    // %n is not counted in sscanf's result, hence 3, and it gives the offset of the server text.
    // In "qxfb-backoff 1 1700000000 600 2 443 host" used is 18, which lands on "443".
    if (std::strncmp(text, kStateMagic, magicLen) != 0 ||
        std::sscanf(text + magicLen, " %" SCNd64 " %u %u %n", &until, &wait, &failed, &used) != 3 ||
        used <= 0) {
        _removeUnreadable(path, "unreadable");
        return 0;
    }
    // The rest of the line is the server.
    const char *server = text + magicLen + used;
    const char *end = std::strchr(server, '\n');
    // Exactly one newline, as the last character, is accepted; a line cut short or followed by
    // more text is refused.
    if (end == nullptr || end[1] != '\0') {
        _removeUnreadable(path, "unreadable");
        return 0;
    }
    char expected[sizeof fbs.host + 16];
    _serverText(fbs, expected, sizeof expected);
    // Lengths are compared first, since strncmp alone would let "443 ab" match an expected "443
    // abc".
    if (static_cast<size_t>(end - server) != std::strlen(expected) ||
        std::strncmp(server, expected, static_cast<size_t>(end - server)) != 0) {
        // A wait for another server does not hold this one up.
        qx_fb_removeBackoffState(ctx);
        return 0;
    }
    // The numbers are taken as read; qx_fb_backoffSecondsLeft applies the limits to them.
    state->untilWall = until;
    state->waitSeconds = wait;
    state->failedSteps = failed;
    return 1;
}

int32_t qx_fb_writeBackoffState(const QX_FB_CTX *ctx, const FBS_INFO &fbs, const BackoffState &state) {
    char path[QXFB_PATH_MAX + 32];
    char temp[QXFB_PATH_MAX + 32];
    _statePath(ctx, QXFB_BACKOFF_FILE, path, sizeof path);
    _statePath(ctx, QXFB_BACKOFF_TEMP_FILE, temp, sizeof temp);
    char server[sizeof fbs.host + 16];
    _serverText(fbs, server, sizeof server);
    char text[kStateFileMax];
    const int len = std::snprintf(text, sizeof text, "%s %" PRId64 " %u %u %s\n", kStateMagic, state.untilWall,
                                  static_cast<unsigned>(state.waitSeconds),
                                  static_cast<unsigned>(state.failedSteps), server);
    // snprintf returns the length it needed, so this catches a cut line before any file is
    // touched.
    if (len <= 0 || static_cast<size_t>(len) >= sizeof text) {
        QXFB_ERROR("[ERROR] Writing back-off state '%s' is failed! (%d)", path, QX_FB_ERR_PKG_OPEN_RW);
        return QX_FB_ERR_PKG_OPEN_RW;
    }
    // A temporary left by a crash is the engine's own.
    const QxufSysCalls &sys = qxuf_sys();
    (void)sys.unlink(temp);
    // O_EXCL makes the open fail if the name exists again after the unlink. From here err holds
    // the first failure, and each later step runs only while it is 0.
    FdGuard fd(sys.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    int err = fd.get() < 0 ? errno : 0;
    // EIO stands in when errno is 0, so that a failed write can not pass for success.
    if (err == 0 && !qxuf_writeFull(fd.get(), text, static_cast<size_t>(len))) err = errno != 0 ? errno : EIO;
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (err == 0) err = qxuf_syncFd(fd.get());
    // Closed by hand to see its error; release takes the descriptor from the guard so it is not
    // closed twice.
    if (err == 0 && sys.close(fd.release()) != 0) err = errno;
    if (err == 0 && sys.rename(temp, path) != 0) err = errno;
    // Makes the rename itself last through a power loss. If this fails, an error is returned
    // although the new file is already in place.
    if (err == 0) err = qxuf_syncDir(ctx->szWorkDir);
    if (err != 0) {
        fd.reset();
        (void)sys.unlink(temp);
        QXFB_ERROR("[ERROR] Writing back-off state '%s' is failed! (%d) ErrorCode(%d %s)", path,
                   QX_FB_ERR_PKG_OPEN_RW, err, std::strerror(err));
        return QX_FB_ERR_PKG_OPEN_RW;
    }
    return QX_FB_OK;
}

void qx_fb_removeBackoffState(const QX_FB_CTX *ctx) {
    char path[QXFB_PATH_MAX + 32];
    _statePath(ctx, QXFB_BACKOFF_FILE, path, sizeof path);
    struct stat st;
    // lstat looks at the name itself, so a link is removed and not its target.
    if (qxuf_sys().lstat(path, &st) != 0 || S_ISDIR(st.st_mode)) return;
    if (qxuf_sys().unlink(path) != 0 && errno != ENOENT) {
        const int err = errno;
        QXFB_WARN("[WARN] Removing back-off state '%s' is failed!ErrorCode(%d %s)", path, err,
                  std::strerror(err));
    }
}
