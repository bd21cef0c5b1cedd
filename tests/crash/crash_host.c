/* Crash-harness host: an ordinary host of the engine (public header only)
 * that the script tests/crash/run-crash kills, restarts and checks.
 *
 * Every feedback is numbered (its sequence number travels as the header
 * "X-Seq"; the run as "X-Run") and its content is a pure function of the
 * seed and the number, so the checker can regenerate what was sent:
 *
 *   crash_host gen   --seed S --first K --count N --out DIR
 *       writes the content of feedbacks K..K+N-1 into DIR (K.kind, K.blob,
 *       K.f<i> files, K.x the dump's file part, K.d the dump bytes)
 *   crash_host send  --dir W --child C --port P --cert FILE --seed S
 *                    --first K --count N --ack FILE --src DIR
 *                    [--pace-ms MS] [--duration SECS] [--wait S] [--log FILE]
 *       sends feedbacks K..K+N-1 (for at most SECS seconds when given) and
 *       appends "K\n" to the acknowledgement file (and fsyncs it) right
 *       after QX_FB_sendFbData returned 0;
 *       with --wait, then waits up to S seconds for both folders to empty
 *   crash_host drain --dir W --child C --port P --cert FILE --wait S [--log FILE]
 *       runs the service on both folders until they hold only ".inuse";
 *       exit status 0 when they do, 3 when time ran out
 *   crash_host shared --dir W --child C --port P --cert FILE --seed S
 *                    --ack FILE --src DIR --wait S [--senders N]
 *                    [--duration SECS] [--pace-ms MS] [--log FILE]
 *       shared-context mode on W: one service process and N (3) sender
 *       processes forked from this one; for --duration (20) seconds it
 *       kills one of them at random moments (the service process also in
 *       the middle of its stop) and forks a replacement, the others going
 *       on. The senders number their feedbacks from one counter and
 *       acknowledge each as "send" does. Then the senders finish, the
 *       service process must empty W within --wait seconds and stop
 *       (exit status 3 when it does not: a wedge), and the context must be
 *       freed. Prints "KILLS <owner> <owner in its stop> <senders>"; C is
 *       not used.
 *   crash_host probe --dir W --child C --cert FILE --port P --hint BYTES
 *       starts both services with every hour off (nothing is sent) and
 *       prints "USED <folder> <bytes>" for each: the batch pool used size
 *       after the rebuild, found through the BATCH_POOL_SIZE refusals
 *
 * --off-hour MASK sets QX_FB_CTX_OPT_OFF_HOUR (bit h: no delivery in local
 * hour h) of send and drain.
 *
 * With --shared every mode runs the engine in shared-context mode
 * (QX_FB_INIT_TYPE_SHARED) instead of private mode.
 *
 * Kinds of feedback: 0 BLOB only, 1 BLOB (possibly empty) with files added
 * by content, by path and by descriptor, 2 memory dump, 3 internal data: a
 * BLOB and a file sent on the child context, whose SEND_FEEDBACK_FUNC hands
 * them to the parent context, which sends them as its own. Some dumps
 * carry the bytes of the previous feedback's first file and some first
 * files the bytes of the previous feedback's dump (see makeFeedback).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <qxfbeng.h>

#include "host_common.h"

#define MAX_FILES 3

enum { KIND_BLOB, KIND_FILES, KIND_DUMP, KIND_INTERNAL, KIND_COUNT };
enum { BY_CNT, BY_PATH, BY_FD };

typedef struct {
    uint8_t *data;
    uint32_t size;
} Bytes;

typedef struct {
    int kind;
    Bytes blob;
    uint32_t blobPieces;
    uint32_t nFiles;
    Bytes files[MAX_FILES];
    int how[MAX_FILES];
    Bytes dumpFile;
    Bytes dump;
} Feedback;

typedef struct {
    const char *dir, *child, *cert, *ack, *src, *out, *log;
    uint64_t seed;
    uint32_t first, count, port, paceMs, waitS, hint, senders, duration;
    uint32_t offHour; /* --off-hour: QX_FB_CTX_OPT_OFF_HOUR of send and drain */
    int shared; /* --shared: shared-context mode */
} Args;

static Args gArgs;
static FILE *gLog;
static QX_FB_CTX *gParent;

/* ---- reproducible content ---- */

static uint32_t below(uint64_t *s, uint32_t n) { return (uint32_t)(host_splitmix(s) % n); }

static Bytes randomBytes(uint64_t *s, uint32_t size) {
    Bytes b;
    uint32_t i;
    b.size = size;
    b.data = malloc(size ? size : 1);
    if (b.data == NULL) die("out of memory", 0);
    for (i = 0; i < size; ++i) b.data[i] = (uint8_t)(host_splitmix(s) >> 56);
    return b;
}

static void makeOwnFeedback(uint64_t seed, uint32_t seq, Feedback *fb) {
    uint64_t s = seed * 0x100000001b3ull + seq;
    uint32_t i;
    memset(fb, 0, sizeof *fb);
    host_splitmix(&s);
    fb->kind = (int)below(&s, KIND_COUNT);
    /* Sometimes a feedback of files has no BLOB: the engine makes an empty one. */
    fb->blob = randomBytes(&s, fb->kind == KIND_FILES && below(&s, 4) == 0 ? 0 : 1 + below(&s, 4000));
    fb->blobPieces = 1 + below(&s, 3);
    if (fb->kind == KIND_FILES) {
        fb->nFiles = 1 + below(&s, MAX_FILES);
        for (i = 0; i < fb->nFiles; ++i) {
            fb->files[i] = randomBytes(&s, 1 + below(&s, 24000));
            fb->how[i] = (int)below(&s, 3);
        }
    } else if (fb->kind == KIND_INTERNAL) {
        fb->nFiles = 1;
        fb->files[0] = randomBytes(&s, 1 + below(&s, 12000));
        fb->how[0] = BY_CNT;
    } else if (fb->kind == KIND_DUMP) {
        fb->dumpFile = randomBytes(&s, 1 + below(&s, 16000));
        fb->dump = randomBytes(&s, 1 + below(&s, 24000));
    }
}

static void freeFeedback(Feedback *fb) {
    uint32_t i;
    free(fb->blob.data);
    for (i = 0; i < fb->nFiles; ++i) free(fb->files[i].data);
    free(fb->dumpFile.data);
    free(fb->dump.data);
}

/* Half of the even-numbered feedbacks of files or dumps whose predecessor
 * is of the other of these two kinds take their first file or their dump
 * bytes from it: one content as a file and as a dump. An odd-numbered
 * feedback never borrows, so what is borrowed is what was sent. */
static void makeFeedback(uint64_t seed, uint32_t seq, Feedback *fb) {
    uint64_t s = (seed ^ 0x5bd1e995u) * 0x100000001b3ull + seq;
    Feedback prev;
    Bytes *mine = NULL, *theirs = NULL;
    makeOwnFeedback(seed, seq, fb);
    if (seq < 2 || seq % 2 != 0 || below(&s, 2) != 0) return;
    makeOwnFeedback(seed, seq - 1, &prev);
    if (fb->kind == KIND_DUMP && prev.kind == KIND_FILES) {
        mine = &fb->dump;
        theirs = &prev.files[0];
    } else if (fb->kind == KIND_FILES && prev.kind == KIND_DUMP) {
        mine = &fb->files[0];
        theirs = &prev.dump;
    }
    if (mine != NULL) {
        Bytes taken = *theirs;
        free(mine->data);
        *mine = taken;
        theirs->data = NULL; /* now fb's */
        theirs->size = 0;
    }
    freeFeedback(&prev);
}

static void writeFile(const char *path, const Bytes *b) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, b->data, b->size) != (ssize_t)b->size || close(fd) != 0) {
        die(path, errno);
    }
}

/* ---- engine set-up ---- */

static int logFilter(int level, const char *file, int line, const char *function) {
    (void)file; (void)line; (void)function;
    return gLog != NULL && level <= QX_FB_LOG_WARN;
}

static int logWrite(int level, const char *function, const char *file, int line,
                    const char *module, int reserved, const char *message, int length) {
    (void)level; (void)file; (void)line; (void)module; (void)reserved; (void)length;
    if (gLog != NULL) {
        fprintf(gLog, "%ld %s: %s\n", (long)time(NULL), function, message);
        fflush(gLog);
    }
    return 0;
}

static void setU32(QX_FB_CTX *ctx, uint32_t opt, uint32_t value) {
    CHECK(host_setU32(ctx, opt, value));
}

static QX_FB_CTX *openCtx(const char *dir, const char *guid, const uint8_t *cert, uint32_t certSize,
                          uint32_t offHour, uint32_t poolKiB) {
    QX_FB_CTX *ctx = NULL;
    FBS_INFO fbs;
    CHECK(QX_FB_allocCtx(dir, &ctx));
    memset(&fbs, 0, sizeof fbs);
    snprintf(fbs.host, sizeof fbs.host, "%s", "127.0.0.1");
    fbs.port = (uint16_t)gArgs.port;
    CHECK(QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs));
    CHECK(QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_CERT, cert, certSize));
    CHECK(QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_GUID, guid, (uint32_t)strlen(guid) + 1));
    setU32(ctx, QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 1);
    setU32(ctx, QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 1);
    setU32(ctx, QX_FB_CTX_OPT_RATE_LIMIT, 0);
    setU32(ctx, QX_FB_CTX_OPT_FBS_CONN_TIMEOUT, 3);
    setU32(ctx, QX_FB_CTX_OPT_FBS_TRANS_TIMEOUT, 20);
    setU32(ctx, QX_FB_CTX_OPT_OFF_HOUR, offHour);
    setU32(ctx, QX_FB_CTX_OPT_BATCH_POOL_SIZE, poolKiB);
    return ctx;
}

static int setText(FbHandle *h, uint32_t prop, const char *text) {
    return QX_FB_setHandleProp(h, prop, text, (uint32_t)strlen(text) + 1);
}

static void setProps(FbHandle *h, uint32_t seq) {
    char line[64];
    CHECK(setText(h, QX_FB_HANDLE_PROP_SID, "crash"));
    CHECK(setText(h, QX_FB_HANDLE_PROP_PID, "crash-host"));
    CHECK(setText(h, QX_FB_HANDLE_PROP_PVER, "1.0"));
    CHECK(setText(h, QX_FB_HANDLE_PROP_PLC, "en-US"));
    CHECK(setText(h, QX_FB_HANDLE_PROP_PPF, "Linux"));
    snprintf(line, sizeof line, "Seq=%u", (unsigned)seq);
    CHECK(setText(h, QX_FB_HANDLE_PROP_X_HEADER, line));
    snprintf(line, sizeof line, "Run=%llu", (unsigned long long)gArgs.seed);
    CHECK(setText(h, QX_FB_HANDLE_PROP_X_HEADER, line));
}

/* Adds bytes in `pieces` parts of type `more`, the last one of type `last`. */
static int32_t addPieces(FbHandle *h, uint32_t more, uint32_t last, const Bytes *b, uint32_t pieces) {
    uint32_t done = 0, i;
    for (i = 1; i < pieces && done < b->size; ++i) {
        uint32_t n = (b->size - done) / 2;
        int32_t rc;
        if (n == 0) break;
        rc = QX_FB_addFbData(h, more, b->data + done, n);
        if (rc != QX_FB_OK) return rc;
        done += n;
    }
    return QX_FB_addFbData(h, last, b->data + done, b->size - done);
}

static int32_t addFile(FbHandle *h, uint32_t seq, uint32_t i, const Bytes *b, int how) {
    char path[4096];
    int32_t rc;
    int fd;
    if (how == BY_CNT) return addPieces(h, QX_FB_DATA_FILE_BY_CNT, QX_FB_DATA_FILE_BY_CNT_END, b, 2);
    snprintf(path, sizeof path, "%s/%u.f%u", gArgs.src, (unsigned)seq, (unsigned)i);
    writeFile(path, b);
    if (how == BY_PATH) {
        return QX_FB_addFbData(h, QX_FB_DATA_FILE_BY_PATH, path, (uint32_t)strlen(path) + 1);
    }
    fd = open(path, O_RDONLY);
    if (fd < 0) die(path, errno);
    rc = QX_FB_addFbData(h, QX_FB_DATA_FILE_BY_FD, &fd, sizeof fd);
    close(fd);
    return rc;
}

/* The parent takes over what the child offers: one handle per feedback. */
static int forwardToParent(uint32_t sendArg, const uint8_t *data, uint32_t size) {
    FbHandle *h = NULL;
    int ok;
    (void)sendArg;
    if (QX_FB_createHandle(gParent, &h) != QX_FB_OK) return -1;
    ok = QX_FB_addFbData(h, QX_FB_DATA_INTERNAL, data, size) == QX_FB_OK &&
         QX_FB_sendFbData(h, 0) == QX_FB_OK;
    QX_FB_destroyHandle(&h);
    return ok ? 1 : -1;
}

static int32_t sendOne(QX_FB_CTX *parent, QX_FB_CTX *child, uint32_t seq, const Feedback *fb) {
    FbHandle *h = NULL;
    char path[4096];
    int32_t rc;
    uint32_t i;
    /* Refused while a shared service is stopped for a moment: not sent. */
    rc = QX_FB_createHandle(fb->kind == KIND_INTERNAL ? child : parent, &h);
    if (rc != QX_FB_OK) return rc;
    setProps(h, seq);
    rc = fb->blob.size == 0
             ? QX_FB_OK
             : addPieces(h, QX_FB_DATA_BLOB, QX_FB_DATA_BLOB_END, &fb->blob, fb->blobPieces);
    for (i = 0; rc == QX_FB_OK && i < fb->nFiles; ++i) rc = addFile(h, seq, i, &fb->files[i], fb->how[i]);
    if (rc == QX_FB_OK && fb->kind == KIND_DUMP) {
        snprintf(path, sizeof path, "%s/%u.x", gArgs.src, (unsigned)seq);
        writeFile(path, &fb->dumpFile);
        rc = QX_FB_addFbMemoryDump(h, QX_FB_DUMP_FILE_BY_PATH, path, (uint32_t)strlen(path) + 1,
                                   QX_FB_DUMP_DATA_BY_CNT, fb->dump.data, fb->dump.size);
    }
    if (rc == QX_FB_OK) rc = QX_FB_sendFbData(h, seq);
    QX_FB_destroyHandle(&h);
    return rc;
}

/* ---- folders ---- */

/* Number of entries other than ".", ".." and ".inuse"; prints them when asked. */
static int folderEntries(const char *dir, int print) {
    return host_folderEntries(dir, 0, print ? "crash_host" : NULL);
}

/* On the monotonic clock: the harness moves the wall clock during a run. */
static int waitEmpty(uint32_t seconds) {
    struct timespec pause = {0, 50 * 1000 * 1000}, now;
    time_t end;
    clock_gettime(CLOCK_MONOTONIC, &now);
    end = now.tv_sec + (time_t)seconds;
    while (folderEntries(gArgs.dir, 0) != 0 || folderEntries(gArgs.child, 0) != 0) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec >= end) {
            folderEntries(gArgs.dir, 1);
            folderEntries(gArgs.child, 1);
            return 0;
        }
        nanosleep(&pause, NULL);
    }
    return 1;
}

static void ackWrite(int fd, uint32_t seq) {
    char line[16];
    int n = snprintf(line, sizeof line, "%u\n", (unsigned)seq);
    if (write(fd, line, (size_t)n) != n || fsync(fd) != 0) die("acknowledgement log", errno);
}

/* Binary search for the largest BLOB a fresh handle may take: the pool
 * refuses n bytes exactly when used + n > capacity. */
static long probeUsed(QX_FB_CTX *ctx, uint32_t capacity) {
    uint32_t lo = 0, hi = capacity;
    Bytes b;
    uint64_t s = 1;
    b = randomBytes(&s, capacity);
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo + 1) / 2;
        FbHandle *h = NULL;
        int32_t rc;
        CHECK(QX_FB_createHandle(ctx, &h));
        rc = QX_FB_addFbData(h, QX_FB_DATA_BLOB, b.data, mid);
        CHECK(QX_FB_destroyHandle(&h));
        if (rc == QX_FB_OK) {
            lo = mid;
        } else if (rc == QX_FB_ERR_BATCH_POOL_FULL) {
            hi = mid - 1;
        } else {
            die("probe add", rc);
        }
    }
    free(b.data);
    return lo == 0 ? -1 : (long)(capacity - lo);
}

/* ---- shared-context mode: processes killed at random ---- */

/* What the processes of one shared run tell each other (an anonymous
 * shared mapping made before the first fork). */
typedef struct {
    uint32_t nextSeq;     /* the next sequence number to send */
    uint32_t sendersEnd;  /* senders: finish the feedback at hand and exit */
    uint32_t ownerEnd;    /* service process: drain, stop and exit */
    uint32_t ownerInStop; /* the service process is inside QX_FB_stopService */
} SharedRun;

static SharedRun *gRun;

static void usage(void);

static uint32_t loadU32(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static void storeU32(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

static void pauseMs(uint32_t ms) {
    struct timespec pause;
    pause.tv_sec = (time_t)(ms / 1000);
    pause.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&pause, NULL);
}

/* The service process: starts the service (taking over one whose process
 * was killed), and now and then stops and starts it again, so that kills
 * also land inside a stop. At the end it waits until the folder is empty
 * and stops for good. */
static int sharedOwner(QX_FB_CTX *ctx, uint64_t seed) {
    uint64_t s = seed;
    time_t end;
    int32_t rc;
    if (QX_FB_startService(ctx) != QX_FB_OK) return 4;
    while (!loadU32(&gRun->ownerEnd)) {
        pauseMs(100 + below(&s, 600));
        if (below(&s, 3) != 0) continue;
        storeU32(&gRun->ownerInStop, 1);
        rc = QX_FB_stopService(ctx);
        storeU32(&gRun->ownerInStop, 0);
        if (rc == QX_FB_OK && QX_FB_startService(ctx) != QX_FB_OK) return 4;
        if (rc != QX_FB_OK && rc != QX_FB_ERR_HANDLES_REMAIN) return 5;
    }
    end = time(NULL) + (time_t)gArgs.waitS;
    while (folderEntries(gArgs.dir, 0) != 0) {
        if (time(NULL) >= end) {
            folderEntries(gArgs.dir, 1);
            return 3;
        }
        pauseMs(50);
    }
    /* Every sender has ended: a handle a killed one held must not hold the stop. */
    rc = QX_FB_stopService(ctx);
    if (rc != QX_FB_OK) {
        fprintf(stderr, "crash_host: the final stop failed (%d)\n", (int)rc);
        return 6;
    }
    return 0;
}

static int sharedSender(QX_FB_CTX *ctx, int ackFd) {
    while (!loadU32(&gRun->sendersEnd)) {
        const uint32_t seq = __atomic_fetch_add(&gRun->nextSeq, 1, __ATOMIC_ACQ_REL);
        Feedback fb;
        int32_t rc;
        makeFeedback(gArgs.seed, seq, &fb);
        rc = sendOne(ctx, ctx, seq, &fb);
        freeFeedback(&fb);
        if (rc == QX_FB_OK) ackWrite(ackFd, seq);
        if (gArgs.paceMs != 0) pauseMs(gArgs.paceMs);
    }
    return 0;
}

static pid_t sharedFork(QX_FB_CTX *ctx, int owner, int ackFd, uint64_t seed) {
    pid_t pid = fork();
    if (pid < 0) die("fork", errno);
    if (pid == 0) _exit(owner ? sharedOwner(ctx, seed) : sharedSender(ctx, ackFd));
    return pid;
}

static void killAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
}

/* Exit status of a child that ends by itself within `seconds`; -1 when it
 * does not (it is killed then). */
static int reapWithin(pid_t pid, uint32_t seconds) {
    time_t end = time(NULL) + (time_t)seconds;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (time(NULL) >= end) {
            killAndReap(pid);
            return -1;
        }
        pauseMs(50);
    }
}

static int runShared(const uint8_t *cert, uint32_t certSize) {
    static const char *guid = "6b1e4d0a-3c2f-4e8b-9a7d-1f0c2b3a4d5e";
    enum { MAX_SENDERS = 16 };
    pid_t senders[MAX_SENDERS];
    pid_t owner;
    uint32_t n = gArgs.senders != 0 ? gArgs.senders : 3, i;
    uint32_t killsOwner = 0, killsInStop = 0, killsSender = 0;
    uint64_t s = gArgs.seed * 7919u + 1;
    QX_FB_CTX *ctx;
    time_t end;
    int ackFd, status = 0, st;

    if (n > MAX_SENDERS || gArgs.ack == NULL || gArgs.src == NULL) usage();
    gRun = mmap(NULL, sizeof *gRun, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (gRun == MAP_FAILED) die("mmap", errno);
    memset(gRun, 0, sizeof *gRun);
    gRun->nextSeq = gArgs.first;
    ackFd = open(gArgs.ack, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (ackFd < 0) die(gArgs.ack, errno);
    CHECK(QX_FB_initEng(QX_FB_INIT_TYPE_SHARED, NULL));
    ctx = openCtx(gArgs.dir, guid, cert, certSize, 0, 0);

    owner = sharedFork(ctx, 1, ackFd, host_splitmix(&s));
    for (i = 0; i < n; ++i) senders[i] = sharedFork(ctx, 0, ackFd, 0);
    end = time(NULL) + (time_t)(gArgs.duration != 0 ? gArgs.duration : 20);
    while (time(NULL) < end) {
        pauseMs(100 + below(&s, 900));
        if (below(&s, 3) == 0) {
            /* The service process; half of the time in the middle of a stop. */
            int inStop = 0;
            if (below(&s, 2) == 0) {
                int tries;
                for (tries = 0; tries < 200 && !inStop; ++tries) {
                    inStop = loadU32(&gRun->ownerInStop) != 0;
                    if (!inStop) pauseMs(10);
                }
                if (inStop) pauseMs(below(&s, 20));
            }
            if (loadU32(&gRun->ownerInStop)) ++killsInStop;
            killAndReap(owner);
            storeU32(&gRun->ownerInStop, 0);
            ++killsOwner;
            owner = sharedFork(ctx, 1, ackFd, host_splitmix(&s));
        } else {
            i = below(&s, n);
            killAndReap(senders[i]);
            ++killsSender;
            senders[i] = sharedFork(ctx, 0, ackFd, 0);
        }
    }
    storeU32(&gRun->sendersEnd, 1);
    for (i = 0; i < n; ++i) {
        st = reapWithin(senders[i], 120);
        if (st != 0) {
            fprintf(stderr, "crash_host: sender %u ended with %d\n", (unsigned)i, st);
            status = 3;
        }
    }
    storeU32(&gRun->ownerEnd, 1);
    st = reapWithin(owner, gArgs.waitS + 60);
    if (st != 0) {
        fprintf(stderr, "crash_host: the service process ended with %d\n", st);
        status = 3;
    }
    printf("KILLS %u %u %u\n", (unsigned)killsOwner, (unsigned)killsInStop, (unsigned)killsSender);
    /* The service ran in other processes: the stop here clears what a
     * killed one may have left, and the context can be freed. */
    CHECK(QX_FB_stopService(ctx));
    CHECK(QX_FB_freeCtx(&ctx));
    CHECK(QX_FB_uninitEng());
    close(ackFd);
    if (status == 0) printf("DONE\n");
    fflush(stdout);
    return status;
}

static void usage(void) {
    fprintf(stderr, "usage: crash_host gen|send|drain|shared|probe [options] (see the source)\n");
    exit(1);
}

static void parseArgs(int argc, char **argv) {
    static const struct option opts[] = {
        {"dir", 1, 0, 'w'},   {"child", 1, 0, 'c'}, {"cert", 1, 0, 'C'},  {"ack", 1, 0, 'a'},
        {"src", 1, 0, 's'},   {"out", 1, 0, 'o'},   {"log", 1, 0, 'l'},   {"seed", 1, 0, 'S'},
        {"first", 1, 0, 'f'}, {"count", 1, 0, 'n'}, {"port", 1, 0, 'p'},  {"pace-ms", 1, 0, 'm'},
        {"wait", 1, 0, 't'},  {"hint", 1, 0, 'h'},  {"senders", 1, 0, 'N'}, {"duration", 1, 0, 'D'},
        {"shared", 0, 0, 'x'}, {"off-hour", 1, 0, 'O'}, {0, 0, 0, 0}};
    int c;
    gArgs.first = 1;
    gArgs.count = 1;
    while ((c = getopt_long(argc, argv, "", opts, NULL)) != -1) {
        switch (c) {
        case 'w': gArgs.dir = optarg; break;
        case 'c': gArgs.child = optarg; break;
        case 'C': gArgs.cert = optarg; break;
        case 'a': gArgs.ack = optarg; break;
        case 's': gArgs.src = optarg; break;
        case 'o': gArgs.out = optarg; break;
        case 'l': gArgs.log = optarg; break;
        case 'S': gArgs.seed = strtoull(optarg, NULL, 10); break;
        case 'f': gArgs.first = (uint32_t)strtoul(optarg, NULL, 10); break;
        case 'n': gArgs.count = (uint32_t)strtoul(optarg, NULL, 10); break;
        case 'p': gArgs.port = (uint32_t)strtoul(optarg, NULL, 10); break;
        case 'm': gArgs.paceMs = (uint32_t)strtoul(optarg, NULL, 10); break;
        case 't': gArgs.waitS = (uint32_t)strtoul(optarg, NULL, 10); break;
        case 'h': gArgs.hint = (uint32_t)strtoul(optarg, NULL, 10); break;
        case 'N': gArgs.senders = (uint32_t)strtoul(optarg, NULL, 10); break;
        case 'D': gArgs.duration = (uint32_t)strtoul(optarg, NULL, 10); break;
        case 'x': gArgs.shared = 1; break;
        case 'O': gArgs.offHour = (uint32_t)strtoul(optarg, NULL, 0); break;
        default: usage();
        }
    }
}

static int runGen(void) {
    uint32_t seq, i;
    char path[4096];
    if (gArgs.out == NULL) usage();
    for (seq = gArgs.first; seq < gArgs.first + gArgs.count; ++seq) {
        Feedback fb;
        FILE *f;
        makeFeedback(gArgs.seed, seq, &fb);
        snprintf(path, sizeof path, "%s/%u.kind", gArgs.out, (unsigned)seq);
        if ((f = fopen(path, "w")) == NULL) die(path, errno);
        fprintf(f, "%d\n", fb.kind);
        fclose(f);
        snprintf(path, sizeof path, "%s/%u.blob", gArgs.out, (unsigned)seq);
        writeFile(path, &fb.blob);
        for (i = 0; i < fb.nFiles; ++i) {
            snprintf(path, sizeof path, "%s/%u.f%u", gArgs.out, (unsigned)seq, (unsigned)i);
            writeFile(path, &fb.files[i]);
        }
        if (fb.kind == KIND_DUMP) {
            snprintf(path, sizeof path, "%s/%u.x", gArgs.out, (unsigned)seq);
            writeFile(path, &fb.dumpFile);
            snprintf(path, sizeof path, "%s/%u.d", gArgs.out, (unsigned)seq);
            writeFile(path, &fb.dump);
        }
        freeFeedback(&fb);
    }
    return 0;
}

int main(int argc, char **argv) {
    static const char *parentGuid = "6b1e4d0a-3c2f-4e8b-9a7d-1f0c2b3a4d5e";
    static const char *childGuid = "0c9d8e7f-6a5b-4c3d-8e2f-1a0b9c8d7e6f";
    const char *mode;
    QX_FB_CTX *child = NULL;
    uint8_t *cert;
    uint32_t certSize = 0, seq, capacityKiB = 0;
    int probe, status = 0;

    host_name = "crash_host";
    if (argc < 2) usage();
    mode = argv[1];
    parseArgs(argc - 1, argv + 1);
    if (strcmp(mode, "gen") == 0) return runGen();
    probe = strcmp(mode, "probe") == 0;
    if (!probe && strcmp(mode, "send") != 0 && strcmp(mode, "drain") != 0 &&
        strcmp(mode, "shared") != 0) {
        usage();
    }
    if (gArgs.dir == NULL || gArgs.child == NULL || gArgs.cert == NULL || gArgs.port == 0) usage();
    if (gArgs.log != NULL && (gLog = fopen(gArgs.log, "a")) == NULL) die(gArgs.log, errno);

    if ((cert = host_readAll(gArgs.cert, &certSize)) == NULL) die(gArgs.cert, errno);
    QX_FB_initLog(1, logWrite, logFilter);
    if (strcmp(mode, "shared") == 0) {
        status = runShared(cert, certSize);
        free(cert);
        return status;
    }
    CHECK(QX_FB_initEng(gArgs.shared ? QX_FB_INIT_TYPE_SHARED : QX_FB_INIT_TYPE_PRIVATE, NULL));
    if (probe) capacityKiB = gArgs.hint / 1024 + 2;
    /* A probe keeps every hour off so that nothing leaves the folders. */
    gParent = openCtx(gArgs.dir, parentGuid, cert, certSize, probe ? 0xffffffu : gArgs.offHour,
                      probe ? capacityKiB : 0);
    child = openCtx(gArgs.child, childGuid, cert, certSize, probe ? 0xffffffu : gArgs.offHour,
                    probe ? capacityKiB : 0);
    free(cert);
    CHECK(QX_FB_setCtxOpt(child, QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC, (const void *)forwardToParent,
                          sizeof(void *)));
    CHECK(QX_FB_startService(gParent));
    CHECK(QX_FB_startService(child));

    if (probe) {
        printf("USED %s %ld\n", gArgs.dir, probeUsed(gParent, capacityKiB * 1024));
        printf("USED %s %ld\n", gArgs.child, probeUsed(child, capacityKiB * 1024));
        fflush(stdout);
    } else if (strcmp(mode, "drain") == 0) {
        status = waitEmpty(gArgs.waitS) ? 0 : 3;
    } else {
        int ackFd;
        if (gArgs.ack == NULL || gArgs.src == NULL) usage();
        ackFd = open(gArgs.ack, O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (ackFd < 0) die(gArgs.ack, errno);
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (seq = gArgs.first; seq < gArgs.first + gArgs.count; ++seq) {
            Feedback fb;
            int32_t rc;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (gArgs.duration != 0 && now.tv_sec - start.tv_sec >= (time_t)gArgs.duration) break;
            makeFeedback(gArgs.seed, seq, &fb);
            rc = sendOne(gParent, child, seq, &fb);
            freeFeedback(&fb);
            if (rc == QX_FB_OK) {
                ackWrite(ackFd, seq);
            } else {
                fprintf(stderr, "crash_host: feedback %u not sent (%d)\n", (unsigned)seq, (int)rc);
            }
            if (gArgs.paceMs != 0) {
                struct timespec pause = {(time_t)(gArgs.paceMs / 1000),
                                         (long)(gArgs.paceMs % 1000) * 1000000L};
                nanosleep(&pause, NULL);
            }
        }
        close(ackFd);
        if (gArgs.waitS != 0 && !waitEmpty(gArgs.waitS)) status = 3;
    }
    CHECK(QX_FB_stopService(child));
    CHECK(QX_FB_stopService(gParent));
    CHECK(QX_FB_freeCtx(&child));
    CHECK(QX_FB_freeCtx(&gParent));
    CHECK(QX_FB_uninitEng());
    if (status == 0 && !probe) printf("DONE\n");
    return status;
}
