/*
 * feedback_demo: a small host program for libqxfbeng.
 *
 * It runs one context on a working folder, sends one piece of feedback with
 * properties, a BLOB, a file given by path and a memory dump (a file part by
 * path and a dump part by content), waits until the service has delivered
 * every package to the feedback server, shuts the engine down and prints a
 * summary.
 *
 *   feedback_demo --host H --port P --cert CONTAINER --workdir DIR
 *                 [--file PATH] [--dump-file PATH] [--dump-data PATH]
 *                 [--guid GUID] [--timeout S] [--rate-limit KIB] [-v]
 *
 * Exit status: 0 when everything was delivered, 1 on any failure, 2 on a
 * usage error.
 *
 * Built against the public header and the shared library only (plain C99).
 */
#define _POSIX_C_SOURCE 200809L
/* 32-bit targets: without it, stat and readdir fail on large files and on
   file systems with 64-bit inode numbers. */
#define _FILE_OFFSET_BITS 64

#include <qxfbeng.h>

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#define PROG "feedback_demo"

/* A product GUID for the demo; --guid gives another. */
#define DEMO_PRODUCT_GUID "3f2a9c64-1b7e-4d05-9a8c-5e6f70819203"

/* Size of the generated dump part when --dump-data is not given. */
#define DEMO_DUMP_SIZE (24u * 1024u)

struct options {
    const char *host;
    long port;
    const char *cert;
    const char *workdir;
    const char *file;
    const char *dumpFile;
    const char *dumpData;
    const char *guid;
    long timeout;
    long rateLimit;
    int verbose;
};

/* ------------------------------------------------------------------ */
/* Output                                                              */
/* ------------------------------------------------------------------ */

static void say(const char *fmt, ...) {
    va_list ap;
    fputs(PROG ": ", stderr);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

static const char *codeText(int32_t rc) {
    switch (rc) {
    case QX_FB_OK: return "ok";
    case QX_FB_ERR_NOT_INITIALIZED: return "engine not initialised";
    case QX_FB_ERR_FOLDER_ACCESS: return "working folder not accessible";
    case QX_FB_ERR_FOLDER_IN_USE: return "working folder in use by another context";
    case QX_FB_ERR_FBS_INFO_NOT_SET: return "FBS_INFO not set";
    case QX_FB_ERR_CERT_NOT_SET: return "CERT not set";
    case QX_FB_ERR_GUID_NOT_SET: return "GUID not set";
    case QX_FB_ERR_GUID_FORMAT: return "bad GUID format";
    case QX_FB_ERR_SERVICE_STARTED: return "service already started";
    case QX_FB_ERR_SERVICE_NOT_STARTED: return "service not started";
    case QX_FB_ERR_BATCH_POOL_FULL: return "batch pool full";
    case QX_FB_ERR_HANDLES_REMAIN: return "handles remain";
    case QX_FB_ERR_FILE_TOO_LARGE: return "file too large";
    case QX_FB_ERR_RCM_INIT: return "file can not be opened";
    default: return "see the engine log";
    }
}

/* Reports a failed call; returns 1 when it failed. */
static int failed(const char *what, int32_t rc) {
    if (rc == QX_FB_OK) return 0;
    say("%s failed: %d (%s)", what, (int)rc, codeText(rc));
    return 1;
}

/* ------------------------------------------------------------------ */
/* Engine log channel                                                  */
/* ------------------------------------------------------------------ */

static int sgLogLevel = QX_FB_LOG_INFO;

static int logFilter(int level, const char *file, int line, const char *function) {
    (void)file;
    (void)line;
    (void)function;
    return level <= sgLogLevel;
}

static int logWriter(int level, const char *function, const char *file, int line,
                     const char *module, int reserved, const char *message, int length) {
    (void)module;
    (void)reserved;
    (void)level;
    /* One fprintf per message: stdio locks the stream, so lines from the
       service thread and the main thread do not interleave. */
    if (sgLogLevel >= QX_FB_LOG_DEBUG)
        fprintf(stderr, "  qxfbeng: %.*s  [%s %s:%d]\n", length, message,
                function ? function : "?", file ? file : "?", line);
    else
        fprintf(stderr, "  qxfbeng: %.*s\n", length, message);
    return 0;
}

/* ------------------------------------------------------------------ */
/* Transfer outcomes (POST_FEEDBACK_FUNC1, service thread)             */
/* ------------------------------------------------------------------ */

static pthread_mutex_t sgOutcomeLock = PTHREAD_MUTEX_INITIALIZER;
static unsigned sgHandled;
static unsigned sgFailed;

static int postFeedback1(int outcome) {
    pthread_mutex_lock(&sgOutcomeLock);
    if (outcome < 0)
        sgFailed++;
    else
        sgHandled++;
    pthread_mutex_unlock(&sgOutcomeLock);
    return 0;
}

static void outcomes(unsigned *handled, unsigned *failedCount) {
    pthread_mutex_lock(&sgOutcomeLock);
    *handled = sgHandled;
    *failedCount = sgFailed;
    pthread_mutex_unlock(&sgOutcomeLock);
}

/* ------------------------------------------------------------------ */
/* Helpers                                                             */
/* ------------------------------------------------------------------ */

/* Reads a whole file into a new buffer; returns 0 on success. */
static int readWhole(const char *path, uint8_t **data, uint32_t *size) {
    FILE *f = fopen(path, "rb");
    struct stat st;
    uint8_t *buf;
    size_t got;

    if (f == NULL) {
        say("%s: %s", path, strerror(errno));
        return -1;
    }
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        (unsigned long long)st.st_size > 64ull * 1024 * 1024) {
        say("%s: not a regular, non-empty file of at most 64 MiB", path);
        fclose(f);
        return -1;
    }
    buf = malloc((size_t)st.st_size);
    if (buf == NULL) {
        say("%s: out of memory", path);
        fclose(f);
        return -1;
    }
    got = fread(buf, 1, (size_t)st.st_size, f);
    fclose(f);
    if (got != (size_t)st.st_size) {
        say("%s: short read", path);
        free(buf);
        return -1;
    }
    *data = buf;
    *size = (uint32_t)got;
    return 0;
}

static long fileSize(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return (long)st.st_size;
}

/* Counts the main packages ("b.", "f.", "m.") left in the working folder;
   -1 when the folder can not be read. */
static int pendingPackages(const char *dir) {
    DIR *d = opendir(dir);
    struct dirent *e;
    int n = 0;
    if (d == NULL) return -1;
    for (;;) {
        const char *s;
        errno = 0;
        e = readdir(d);
        if (e == NULL) break;
        s = e->d_name;
        if ((s[0] == 'b' || s[0] == 'f' || s[0] == 'm') && s[1] == '.' && strlen(s) == 42) n++;
    }
    if (errno != 0) {
        int err = errno;
        closedir(d);
        errno = err;
        return -1;
    }
    closedir(d);
    return n;
}

static void sleepMs(long ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Sets a callback option: the option data is the function pointer itself. */
static int32_t setCallback(QX_FB_CTX *ctx, uint32_t optId, QX_FB_POST_FEEDBACK_FUNC1 fn) {
    const void *p;
    /* POSIX guarantees function and object pointers have one representation. */
    typedef char check_pointer_sizes[sizeof fn == sizeof p ? 1 : -1];
    (void)sizeof(check_pointer_sizes);
    memcpy(&p, &fn, sizeof p);
    return QX_FB_setCtxOpt(ctx, optId, p, (uint32_t)sizeof p);
}

static int32_t setU32(QX_FB_CTX *ctx, uint32_t optId, uint32_t value) {
    return QX_FB_setCtxOpt(ctx, optId, &value, (uint32_t)sizeof value);
}

static int32_t setProp(FbHandle *h, uint32_t propId, const char *value) {
    return QX_FB_setHandleProp(h, propId, value, (uint32_t)strlen(value) + 1);
}

/* Writes a small sample file for the file or the dump's file part when none
   was given; the path is stored in `path` (at least 64 bytes). */
static int writeSample(char *path, size_t pathSize, const char *what) {
    const char *tmp = getenv("TMPDIR");
    int fd;
    FILE *f;
    unsigned i;

    snprintf(path, pathSize, "%s/feedback_demo.%s.XXXXXX", tmp && *tmp ? tmp : "/tmp", what);
    fd = mkstemp(path);
    if (fd < 0) {
        say("can not create a sample file in %s: %s", tmp && *tmp ? tmp : "/tmp", strerror(errno));
        return -1;
    }
    f = fdopen(fd, "w");
    if (f == NULL) {
        close(fd);
        unlink(path);
        return -1;
    }
    fprintf(f, "feedback_demo sample %s\n", what);
    for (i = 0; i < 200; i++) fprintf(f, "%s line %03u: pid %ld\n", what, i, (long)getpid());
    if (fclose(f) != 0) {
        unlink(path);
        return -1;
    }
    return 0;
}

/* ------------------------------------------------------------------ */
/* Command line                                                        */
/* ------------------------------------------------------------------ */

static void usage(FILE *out) {
    fprintf(out,
            "Usage: " PROG " --host H --port P --cert CONTAINER --workdir DIR\n"
            "                     [--file PATH] [--dump-file PATH] [--dump-data PATH]\n"
            "                     [--guid GUID] [--timeout S] [--rate-limit KIB] [-v]\n"
            "\n"
            "Sends one feedback (properties, a BLOB, a file and a memory dump) to the\n"
            "feedback server H:P and waits until it is delivered.\n"
            "\n"
            "  --host H           feedback server host name or address\n"
            "  --port P           its HTTPS port\n"
            "  --cert CONTAINER   certificate container (made with qxfb-mkcert)\n"
            "  --workdir DIR      working folder of the context (created if missing)\n"
            "  --file PATH        file to attach (default: a generated sample file)\n"
            "  --dump-file PATH   file part of the memory dump (default: a generated sample)\n"
            "  --dump-data PATH   read the dump part from PATH (default: generated bytes)\n"
            "  --guid GUID        product GUID (default " DEMO_PRODUCT_GUID ")\n"
            "  --timeout S        seconds to wait for delivery (default 60)\n"
            "  --rate-limit KIB   transfer speed cap in KiB/s (default 0: no cap)\n"
            "  -v                 show the engine's DEBUG messages as well\n"
            "\n"
            "Exit status: 0 when everything was delivered, 1 on failure, 2 on usage errors.\n");
}

static int parseLong(const char *s, long lo, long hi, long *out) {
    char *end;
    long v;
    errno = 0;
    v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return -1;
    *out = v;
    return 0;
}

static int parseArgs(int argc, char **argv, struct options *o) {
    int i;
    memset(o, 0, sizeof *o);
    o->port = -1;
    o->timeout = 60;
    o->guid = DEMO_PRODUCT_GUID;
    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char **target = NULL;
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            usage(stdout);
            exit(0);
        }
        if (strcmp(a, "-v") == 0 || strcmp(a, "--verbose") == 0) {
            o->verbose = 1;
            continue;
        }
        if (i + 1 >= argc) {
            say("%s needs a value (see --help)", a);
            return -1;
        }
        if (strcmp(a, "--host") == 0) target = &o->host;
        else if (strcmp(a, "--cert") == 0) target = &o->cert;
        else if (strcmp(a, "--workdir") == 0) target = &o->workdir;
        else if (strcmp(a, "--file") == 0) target = &o->file;
        else if (strcmp(a, "--dump-file") == 0) target = &o->dumpFile;
        else if (strcmp(a, "--dump-data") == 0) target = &o->dumpData;
        else if (strcmp(a, "--guid") == 0) target = &o->guid;
        else if (strcmp(a, "--port") == 0) {
            if (parseLong(argv[++i], 1, 65535, &o->port) != 0) {
                say("--port must be 1 to 65535");
                return -1;
            }
            continue;
        } else if (strcmp(a, "--rate-limit") == 0) {
            if (parseLong(argv[++i], 0, 4194303, &o->rateLimit) != 0) {
                say("--rate-limit must be 0 to 4194303 KiB/s");
                return -1;
            }
            continue;
        } else if (strcmp(a, "--timeout") == 0) {
            if (parseLong(argv[++i], 1, 86400, &o->timeout) != 0) {
                say("--timeout must be 1 to 86400 seconds");
                return -1;
            }
            continue;
        } else {
            say("unknown argument %s (see --help)", a);
            return -1;
        }
        *target = argv[++i];
    }
    if (o->host == NULL || o->port < 0 || o->cert == NULL || o->workdir == NULL) {
        say("--host, --port, --cert and --workdir are required (see --help)");
        return -1;
    }
    if (strlen(o->host) > 256) {
        say("--host is longer than 256 characters");
        return -1;
    }
    if (strlen(o->guid) != 36) {
        say("--guid must be a GUID of 36 characters");
        return -1;
    }
    return 0;
}

/* ------------------------------------------------------------------ */
/* The feedback                                                        */
/* ------------------------------------------------------------------ */

struct sent {
    uint32_t blobSize[2];
    long fileSize;
    long dumpFileSize;
    uint32_t dumpSize;
    int sends;
};

/* Sets the properties: the five required ones, the OS and one free header.
   They stay on the handle for every send. */
static int describe(FbHandle *h, char *sid, uint32_t sidSize) {
    struct utsname un;
    char platform[2 * sizeof(((struct utsname *)0)->sysname) + 2];

    if (failed("QX_FB_genGuid", QX_FB_genGuid(sid, &sidSize))) return -1;
    if (uname(&un) != 0) {
        strcpy(un.sysname, "unknown");
        strcpy(un.machine, "unknown");
        strcpy(un.release, "unknown");
    }
    snprintf(platform, sizeof platform, "%s-%s", un.sysname, un.machine);
    if (failed("setting SID", setProp(h, QX_FB_HANDLE_PROP_SID, sid)) ||
        failed("setting PID", setProp(h, QX_FB_HANDLE_PROP_PID, "qxfb-feedback-demo")) ||
        failed("setting PVer", setProp(h, QX_FB_HANDLE_PROP_PVER, "1.0.0")) ||
        failed("setting PLC", setProp(h, QX_FB_HANDLE_PROP_PLC, "en-US")) ||
        failed("setting PPf", setProp(h, QX_FB_HANDLE_PROP_PPF, platform)) ||
        failed("setting OSName", setProp(h, QX_FB_HANDLE_PROP_OSNAME, un.sysname)) ||
        failed("setting OSVer", setProp(h, QX_FB_HANDLE_PROP_OSVER, un.release)) ||
        failed("setting X-Demo", setProp(h, QX_FB_HANDLE_PROP_X_HEADER, "Demo=feedback_demo")))
        return -1;
    return 0;
}

/* Adds a BLOB of a few KiB, in pieces of 1 KiB, and closes it. */
static int addBlob(FbHandle *h, const char *title, const char *sid, uint32_t *size) {
    char text[4096];
    size_t n, off;
    unsigned i;

    n = (size_t)snprintf(text, sizeof text, "feedback_demo %s: sid %s, pid %ld\n", title, sid,
                         (long)getpid());
    for (i = 1; n + 64 < sizeof text; i++)
        n += (size_t)snprintf(text + n, sizeof text - n,
                              "event %03u: the demo host did something noteworthy\n", i);
    for (off = 0; off < n; off += 1024) {
        size_t piece = n - off < 1024 ? n - off : 1024;
        if (failed("adding BLOB data", QX_FB_addFbData(h, QX_FB_DATA_BLOB, text + off, (uint32_t)piece)))
            return -1;
    }
    if (failed("closing the BLOB", QX_FB_addFbData(h, QX_FB_DATA_BLOB_END, NULL, 0))) return -1;
    *size = (uint32_t)n;
    return 0;
}

/* Sends two feedbacks on one handle: a BLOB with a file, then a BLOB with a
   memory dump (a handle that holds a dump takes no other file). */
static int sendFeedback(FbHandle *h, const char *filePath, const char *dumpFilePath,
                        const uint8_t *dump, uint32_t dumpSize, struct sent *s) {
    char sid[37];

    if (describe(h, sid, sizeof sid) != 0) return -1;

    /* 1: a report BLOB and a file by path; the engine reads the file now. */
    if (addBlob(h, "report", sid, &s->blobSize[0]) != 0) return -1;
    s->fileSize = fileSize(filePath);
    if (failed("adding the file",
               QX_FB_addFbData(h, QX_FB_DATA_FILE_BY_PATH, filePath, (uint32_t)strlen(filePath) + 1)))
        return -1;
    if (failed("QX_FB_sendFbData (report)", QX_FB_sendFbData(h, 0))) return -1;
    s->sends++;

    /* 2: a crash BLOB and a memory dump: its file part by path, its dump
       part by content. */
    if (addBlob(h, "crash", sid, &s->blobSize[1]) != 0) return -1;
    s->dumpFileSize = fileSize(dumpFilePath);
    s->dumpSize = dumpSize;
    if (failed("adding the memory dump",
               QX_FB_addFbMemoryDump(h, QX_FB_DUMP_FILE_BY_PATH, dumpFilePath,
                                     (uint32_t)strlen(dumpFilePath) + 1, QX_FB_DUMP_DATA_BY_CNT,
                                     dump, dumpSize)))
        return -1;
    if (failed("QX_FB_sendFbData (crash)", QX_FB_sendFbData(h, 0))) return -1;
    s->sends++;
    return 0;
}

/* What the engine says of its queue: the packages still waiting and how
   the service's feedback steps went (QX_FB_CTX_OPT_QUEUE_STATUS). */
static int readQueueStatus(QX_FB_CTX *ctx, QX_FB_QUEUE_STATUS *st) {
    uint32_t size = sizeof *st;
    return failed("reading QUEUE_STATUS",
                  QX_FB_getCtxOpt(ctx, QX_FB_CTX_OPT_QUEUE_STATUS, st, &size)) ? -1 : 0;
}

/* A time of the queue status (seconds since the epoch) as UTC text. */
static const char *statusTime(int64_t t, char *buf, size_t size) {
    time_t tt = (time_t)t;
    struct tm utc;
    if (t == 0) return "never";
    if ((int64_t)tt != t || gmtime_r(&tt, &utc) == NULL ||
        strftime(buf, size, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0) {
        snprintf(buf, size, "%lld", (long long)t);
    }
    return buf;
}

static void printQueueStatus(const QX_FB_QUEUE_STATUS *st) {
    char failure[32], delivery[32];
    printf("  queue:           %u package(s), %llu bytes waiting, oldest %lld s\n",
           (unsigned)st->entries, (unsigned long long)st->bytes, (long long)st->oldestAge);
    printf("  feedback steps:  %u failed in a row; last failure %d (%s); last delivery %s\n",
           (unsigned)st->failedSteps, (int)st->lastFailureCode,
           statusTime(st->lastFailureTime, failure, sizeof failure),
           statusTime(st->lastDeliveryTime, delivery, sizeof delivery));
}

int main(int argc, char **argv) {
    struct options o;
    uint8_t *cert = NULL;
    uint32_t certSize = 0;
    uint8_t *dump = NULL;
    uint32_t dumpSize = 0;
    char sampleFile[512] = "";
    char sampleDump[512] = "";
    const char *filePath;
    const char *dumpFilePath;
    QX_FB_CTX *ctx = NULL;
    FbHandle *h = NULL;
    FBS_INFO fbs;
    char guid[37];
    int engineUp = 0, serviceUp = 0;
    int ok = 0, sentOk = 0, shutdownOk = 1;
    int left = -1;
    unsigned handled = 0, failedSteps = 0;
    QX_FB_QUEUE_STATUS queue;
    int haveQueue = 0;
    double t0, waited = 0;
    struct sent s;
    uint32_t major = 0, minor = 0, build = 0;

    memset(&s, 0, sizeof s);
    if (parseArgs(argc, argv, &o) != 0) return 2;
    sgLogLevel = o.verbose ? QX_FB_LOG_DEBUG : QX_FB_LOG_INFO;

    if (readWhole(o.cert, &cert, &certSize) != 0) return 1;
    if (o.dumpData != NULL) {
        if (readWhole(o.dumpData, &dump, &dumpSize) != 0) goto out;
    } else {
        /* A stand-in memory image: a header and a recognisable pattern. */
        uint32_t i;
        dumpSize = DEMO_DUMP_SIZE;
        dump = malloc(dumpSize);
        if (dump == NULL) goto out;
        for (i = 0; i < dumpSize; i++) dump[i] = (uint8_t)((i * 2654435761u) >> 24);
        memcpy(dump, "DEMO-MEMORY-IMAGE", 17);
    }
    filePath = o.file;
    if (filePath == NULL) {
        if (writeSample(sampleFile, sizeof sampleFile, "file") != 0) goto out;
        filePath = sampleFile;
    }
    dumpFilePath = o.dumpFile;
    if (dumpFilePath == NULL) {
        if (writeSample(sampleDump, sizeof sampleDump, "dumpfile") != 0) goto out;
        dumpFilePath = sampleDump;
    }
    if (mkdir(o.workdir, 0700) != 0 && errno != EEXIST) {
        say("%s: %s", o.workdir, strerror(errno));
        goto out;
    }

    QX_FB_initLog(1, logWriter, logFilter);
    QX_FB_getEngineVersion(&major, &minor, &build, NULL, NULL);
    say("engine %u.%u.%04u, server %s:%ld, working folder %s", (unsigned)major, (unsigned)minor,
        (unsigned)build, o.host, o.port, o.workdir);

    if (failed("QX_FB_initEng", QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, NULL))) goto out;
    engineUp = 1;
    if (failed("QX_FB_allocCtx", QX_FB_allocCtx(o.workdir, &ctx))) goto out;

    memset(&fbs, 0, sizeof fbs);
    memcpy(fbs.host, o.host, strlen(o.host) + 1);
    fbs.port = (uint16_t)o.port;
    memcpy(guid, o.guid, 36);
    guid[36] = '\0';
    if (failed("setting FBS_INFO", QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs)) ||
        failed("setting CERT", QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_CERT, cert, certSize)) ||
        failed("setting GUID", QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_GUID, guid, sizeof guid)) ||
        /* Send at once, and look at the folder again every second. */
        failed("setting BATCH_ENTRY_NUM", setU32(ctx, QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 1)) ||
        failed("setting BATCH_TIME_INTERVAL", setU32(ctx, QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 1)) ||
        failed("setting RATE_LIMIT", setU32(ctx, QX_FB_CTX_OPT_RATE_LIMIT, (uint32_t)o.rateLimit)) ||
        /* Keep failed packages for another attempt until the time-out. */
        failed("setting NET_RETRY_NUM", setU32(ctx, QX_FB_CTX_OPT_NET_RETRY_NUM, 0)) ||
        failed("setting POST_FEEDBACK_FUNC1",
               setCallback(ctx, QX_FB_CTX_OPT_POST_FEEDBACK_FUNC1, postFeedback1)))
        goto out;

    if (failed("QX_FB_startService", QX_FB_startService(ctx))) goto out;
    serviceUp = 1;
    if (failed("QX_FB_createHandle", QX_FB_createHandle(ctx, &h))) goto out;

    say("sending two feedbacks: BLOB + file %s, BLOB + memory dump %s", filePath, dumpFilePath);
    sentOk = sendFeedback(h, filePath, dumpFilePath, dump, dumpSize, &s) == 0;
    /* The engine has its own copies now. */
    if (sampleFile[0]) unlink(sampleFile);
    if (sampleDump[0]) unlink(sampleDump);
    sampleFile[0] = sampleDump[0] = '\0';

    /* Whatever was sent is delivered before the engine stops. */
    if (s.sends > 0) {
        say("waiting for delivery (at most %ld s)", o.timeout);
        t0 = now();
        for (;;) {
            left = pendingPackages(o.workdir);
            waited = now() - t0;
            if (left < 0) {
                say("%s: can not list the folder: %s", o.workdir, strerror(errno));
                break;
            }
            if (left == 0 || waited >= (double)o.timeout) break;
            sleepMs(100);
        }
        outcomes(&handled, &failedSteps);
        haveQueue = readQueueStatus(ctx, &queue) == 0;
        /* An empty folder without any transfer would mean the packages went
           elsewhere: not a delivery. */
        ok = sentOk && left == 0 && handled > 0;
    }

out:
    if (h != NULL && failed("QX_FB_destroyHandle", QX_FB_destroyHandle(&h))) shutdownOk = 0;
    if (serviceUp && failed("QX_FB_stopService", QX_FB_stopService(ctx))) shutdownOk = 0;
    if (ctx != NULL && failed("QX_FB_freeCtx", QX_FB_freeCtx(&ctx))) shutdownOk = 0;
    if (engineUp && failed("QX_FB_uninitEng", QX_FB_uninitEng())) shutdownOk = 0;
    if (sampleFile[0]) unlink(sampleFile);
    if (sampleDump[0]) unlink(sampleDump);
    free(cert);
    free(dump);

    if (s.sends > 0) {
        printf("feedback_demo summary\n");
        printf("  server:          %s:%ld\n", o.host, o.port);
        printf("  feedback 1:      BLOB %u bytes, file %ld bytes (%s)\n", (unsigned)s.blobSize[0],
               s.fileSize, o.file ? o.file : "generated sample");
        if (s.sends > 1)
            printf("  feedback 2:      BLOB %u bytes, memory dump: file part %ld bytes (%s),\n"
                   "                   dump part %u bytes (%s)\n",
                   (unsigned)s.blobSize[1], s.dumpFileSize,
                   o.dumpFile ? o.dumpFile : "generated sample", (unsigned)s.dumpSize,
                   o.dumpData ? o.dumpData : "generated");
        printf("  transfers:       %u handled, %u failed attempts\n", handled, failedSteps);
        if (ok)
            printf("  result:          delivered in %.1f s\n", waited);
        else if (left > 0)
            printf("  result:          NOT delivered: %d package(s) left in %s after %ld s\n"
                   "                   (they stay there and go out on the next run)\n", left,
                   o.workdir, o.timeout);
        else
            printf("  result:          FAILED\n");
        if (haveQueue) printQueueStatus(&queue);
        if (!shutdownOk) printf("  shutdown:        FAILED\n");
    }
    return ok && shutdownOk ? 0 : 1;
}
