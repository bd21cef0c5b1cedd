/* Fleet host: many devices in one process, each an engine context with a
 * working folder of its own, all sending to one load balancer. An ordinary
 * host of the engine (public header and shared library only) that
 * tests/fleet/run-fleet starts several times and checks against what the
 * backend behind the load balancer received.
 *
 *   fleet_host run --base DIR --first D --devices N --port P --cert FILE
 *                  --seed S --ack FILE [--host-format FMT] [--interval S]
 *                  [--period-ms MS] [--entry-num N] [--wait S] [--log FILE]
 *       devices D..D+N-1, device d in DIR/d<d>, its server the host name
 *       FMT with d (default "d%u.localhost", so that the load balancer can
 *       tell devices apart by their TLS server name) on port P. Prints
 *       "READY" once every service runs; then each device sends one BLOB
 *       every MS milliseconds (from a phase of its own) and appends
 *       "<d> <seq>\n" to the acknowledgement file once QX_FB_sendFbData
 *       returned 0. SIGUSR1 ends the sending; the process then waits up to
 *       S seconds for every folder to hold no package (nothing but
 *       ".inuse" and the engine's other names beginning with "."), prints
 *       "ACKED n", "NOTSENT n" and "LEFT n" (entries still in the folders)
 *       and exits 0 when nothing is left, 3 otherwise.
 *   fleet_host check --seed S
 *       reads lines "<d> <seq> <path>" from stdin and compares each file
 *       byte for byte with the BLOB device d sent as number seq; prints
 *       "BAD <d> <seq>" for each mismatch, then "CHECKED n BAD m".
 *
 * A BLOB is a pure function of the seed, the device and the number: a text
 * line naming all three, then 200 to 1023 bytes from a generator seeded
 * by them. Every feedback also carries them as the headers "X-Run",
 * "X-Dev" and "X-Seq".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <qxfbeng.h>

#include "host_common.h"

#define BLOB_MAX 1200

typedef struct {
    const char *base, *cert, *ack, *log, *hostFormat;
    uint64_t seed;
    uint32_t first, devices, port, interval, periodMs, entryNum, waitS;
} Args;

typedef struct {
    uint32_t id;
    char dir[4096];
    QX_FB_CTX *ctx;
    pthread_t thread;
    uint32_t acked, notSent;
} Device;

static Args gArgs;
static FILE *gLog;
static int gAckFd = -1;
static pthread_mutex_t gLogLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t gStopLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gStopCond;
static int gStop;

/* ---- reproducible content ---- */

/* The BLOB of feedback seq of device dev; returns its size. */
static uint32_t makeBlob(uint64_t seed, uint32_t dev, uint32_t seq, uint8_t *out) {
    uint64_t s = seed * 0x100000001b3ull ^ ((uint64_t)dev << 32 | seq);
    int head = snprintf((char *)out, BLOB_MAX, "fleet run=%llu dev=%u seq=%u\n", (unsigned long long)seed,
                        (unsigned)dev, (unsigned)seq);
    uint32_t size, i;
    host_splitmix(&s);
    size = (uint32_t)head + 200u + (uint32_t)(host_splitmix(&s) % 824u);
    for (i = (uint32_t)head; i < size; ++i) out[i] = (uint8_t)(host_splitmix(&s) >> 56);
    return size;
}

/* ---- engine set-up ---- */

static int logFilter(int level, const char *file, int line, const char *function) {
    (void)file; (void)line; (void)function;
    return gLog != NULL && level <= QX_FB_LOG_WARN;
}

static int logWrite(int level, const char *function, const char *file, int line,
                    const char *module, int reserved, const char *message, int length) {
    struct timespec now;
    (void)level; (void)file; (void)line; (void)module; (void)reserved; (void)length;
    if (gLog == NULL) return 0;
    clock_gettime(CLOCK_REALTIME, &now);
    pthread_mutex_lock(&gLogLock);
    fprintf(gLog, "%ld.%03ld %s: %s\n", (long)now.tv_sec, now.tv_nsec / 1000000L, function, message);
    fflush(gLog);
    pthread_mutex_unlock(&gLogLock);
    return 0;
}

static void setU32(QX_FB_CTX *ctx, uint32_t opt, uint32_t value) {
    CHECK(host_setU32(ctx, opt, value));
}

/* Only what the fleet needs differs from the defaults: the batch timer
 * (short, so that a run sees many intervals), and BATCH_ENTRY_NUM when
 * asked. NET_RETRY_NUM, the limits and the rate cap keep their defaults. */
static void openDevice(Device *d, const uint8_t *cert, uint32_t certSize) {
    static const char *guid = "5d1c0b7e-2f4a-4c6e-9b8d-3a2f1e0d9c8b";
    FBS_INFO fbs;
    if (mkdir(d->dir, 0700) != 0 && errno != EEXIST) die(d->dir, errno);
    CHECK(QX_FB_allocCtx(d->dir, &d->ctx));
    memset(&fbs, 0, sizeof fbs);
    snprintf(fbs.host, sizeof fbs.host, gArgs.hostFormat, (unsigned)d->id);
    fbs.port = (uint16_t)gArgs.port;
    CHECK(QX_FB_setCtxOpt(d->ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs));
    CHECK(QX_FB_setCtxOpt(d->ctx, QX_FB_CTX_OPT_CERT, cert, certSize));
    CHECK(QX_FB_setCtxOpt(d->ctx, QX_FB_CTX_OPT_GUID, guid, (uint32_t)strlen(guid) + 1));
    setU32(d->ctx, QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, gArgs.interval);
    if (gArgs.entryNum != 0) setU32(d->ctx, QX_FB_CTX_OPT_BATCH_ENTRY_NUM, gArgs.entryNum);
}

static int setText(FbHandle *h, uint32_t prop, const char *text) {
    return QX_FB_setHandleProp(h, prop, text, (uint32_t)strlen(text) + 1);
}

static int32_t sendOne(const Device *d, uint32_t seq, uint8_t *blob) {
    FbHandle *h = NULL;
    char line[64];
    uint32_t size = makeBlob(gArgs.seed, d->id, seq, blob);
    int32_t rc = QX_FB_createHandle(d->ctx, &h);
    if (rc != QX_FB_OK) return rc;
    if ((rc = setText(h, QX_FB_HANDLE_PROP_SID, "fleet")) == QX_FB_OK &&
        (rc = setText(h, QX_FB_HANDLE_PROP_PID, "fleet-host")) == QX_FB_OK &&
        (rc = setText(h, QX_FB_HANDLE_PROP_PVER, "1.0")) == QX_FB_OK &&
        (rc = setText(h, QX_FB_HANDLE_PROP_PLC, "en-US")) == QX_FB_OK &&
        (rc = setText(h, QX_FB_HANDLE_PROP_PPF, "Linux")) == QX_FB_OK) {
        snprintf(line, sizeof line, "Run=%llu", (unsigned long long)gArgs.seed);
        rc = setText(h, QX_FB_HANDLE_PROP_X_HEADER, line);
    }
    if (rc == QX_FB_OK) {
        snprintf(line, sizeof line, "Dev=%u", (unsigned)d->id);
        rc = setText(h, QX_FB_HANDLE_PROP_X_HEADER, line);
    }
    if (rc == QX_FB_OK) {
        snprintf(line, sizeof line, "Seq=%u", (unsigned)seq);
        rc = setText(h, QX_FB_HANDLE_PROP_X_HEADER, line);
    }
    if (rc == QX_FB_OK) rc = QX_FB_addFbData(h, QX_FB_DATA_BLOB_END, blob, size);
    if (rc == QX_FB_OK) rc = QX_FB_sendFbData(h, seq);
    QX_FB_destroyHandle(&h);
    return rc;
}

static void ackWrite(uint32_t dev, uint32_t seq) {
    char line[32];
    int n = snprintf(line, sizeof line, "%u %u\n", (unsigned)dev, (unsigned)seq);
    /* One append per line: lines of several threads never mix. */
    if (write(gAckFd, line, (size_t)n) != n) die("acknowledgement log", errno);
}

static void addMs(struct timespec *t, uint64_t ms) {
    uint64_t ns = (uint64_t)t->tv_nsec + (ms % 1000u) * 1000000u;
    t->tv_sec += (time_t)(ms / 1000u + ns / 1000000000u);
    t->tv_nsec = (long)(ns % 1000000000u);
}

/* Waits until `until` or a stop; returns nonzero on a stop. */
static int waitUntil(const struct timespec *until) {
    int stop;
    pthread_mutex_lock(&gStopLock);
    while (!gStop && pthread_cond_timedwait(&gStopCond, &gStopLock, until) != ETIMEDOUT) {
    }
    stop = gStop;
    pthread_mutex_unlock(&gStopLock);
    return stop;
}

static void *deviceMain(void *arg) {
    Device *d = arg;
    uint8_t blob[BLOB_MAX];
    uint64_t s = gArgs.seed ^ ((uint64_t)d->id * 0x9e3779b97f4a7c15ull);
    struct timespec next;
    uint32_t seq = 1;
    clock_gettime(CLOCK_MONOTONIC, &next);
    /* Sends are spread over the period; what the engine makes of them is
     * what the run measures. */
    addMs(&next, host_splitmix(&s) % (gArgs.periodMs ? gArgs.periodMs : 1));
    while (!waitUntil(&next)) {
        int32_t rc = sendOne(d, seq, blob);
        if (rc == QX_FB_OK) {
            ackWrite(d->id, seq);
            ++d->acked;
        } else {
            ++d->notSent;
            if (d->notSent == 1) fprintf(stderr, "fleet_host: device %u: send failed (%d)\n", d->id, (int)rc);
        }
        ++seq;
        addMs(&next, gArgs.periodMs);
    }
    return NULL;
}

/* ---- folders ---- */

static long entriesLeft(const Device *devs, uint32_t n) {
    long left = 0;
    uint32_t i;
    for (i = 0; i < n; ++i) {
        int e = host_folderEntries(devs[i].dir, 1, NULL);
        left += e < 0 ? 1 : e;
    }
    return left;
}

/* ---- modes ---- */

static void usage(void) {
    fprintf(stderr, "usage: fleet_host run|check [options] (see the source)\n");
    exit(1);
}

static void parseArgs(int argc, char **argv) {
    static const struct option opts[] = {
        {"base", 1, 0, 'b'},     {"first", 1, 0, 'f'},    {"devices", 1, 0, 'n'},   {"port", 1, 0, 'p'},
        {"cert", 1, 0, 'C'},     {"seed", 1, 0, 'S'},     {"ack", 1, 0, 'a'},       {"log", 1, 0, 'l'},
        {"host-format", 1, 0, 'H'}, {"interval", 1, 0, 'i'}, {"period-ms", 1, 0, 'm'},
        {"entry-num", 1, 0, 'e'}, {"wait", 1, 0, 't'},    {0, 0, 0, 0}};
    int c;
    gArgs.devices = 1;
    gArgs.interval = 3;
    gArgs.periodMs = 1000;
    gArgs.waitS = 120;
    gArgs.hostFormat = "d%u.localhost";
    while ((c = getopt_long(argc, argv, "", opts, NULL)) != -1) {
        switch (c) {
        case 'b': gArgs.base = optarg; break;
        case 'f': gArgs.first = (uint32_t)strtoul(optarg, NULL, 10); break;
        case 'n': gArgs.devices = (uint32_t)strtoul(optarg, NULL, 10); break;
        case 'p': gArgs.port = (uint32_t)strtoul(optarg, NULL, 10); break;
        case 'C': gArgs.cert = optarg; break;
        case 'S': gArgs.seed = strtoull(optarg, NULL, 10); break;
        case 'a': gArgs.ack = optarg; break;
        case 'l': gArgs.log = optarg; break;
        case 'H': gArgs.hostFormat = optarg; break;
        case 'i': gArgs.interval = (uint32_t)strtoul(optarg, NULL, 10); break;
        case 'm': gArgs.periodMs = (uint32_t)strtoul(optarg, NULL, 10); break;
        case 'e': gArgs.entryNum = (uint32_t)strtoul(optarg, NULL, 10); break;
        case 't': gArgs.waitS = (uint32_t)strtoul(optarg, NULL, 10); break;
        default: usage();
        }
    }
}

static int runCheck(void) {
    static uint8_t blob[BLOB_MAX], got[BLOB_MAX + 1];
    char path[4096];
    unsigned dev, seq;
    long checked = 0, bad = 0;
    while (scanf("%u %u %4095s", &dev, &seq, path) == 3) {
        uint32_t size = makeBlob(gArgs.seed, dev, seq, blob);
        FILE *f = fopen(path, "rb");
        size_t n = f != NULL ? fread(got, 1, sizeof got, f) : 0;
        if (f != NULL) fclose(f);
        ++checked;
        if (f == NULL || n != size || memcmp(got, blob, size) != 0) {
            printf("BAD %u %u\n", dev, seq);
            ++bad;
        }
    }
    printf("CHECKED %ld BAD %ld\n", checked, bad);
    return 0;
}

static int runDevices(void) {
    pthread_condattr_t attr;
    sigset_t usr1;
    Device *devs;
    uint8_t *cert;
    uint32_t certSize = 0, i;
    unsigned long acked = 0, notSent = 0;
    long left;
    time_t end;
    int sig;

    if (gArgs.base == NULL || gArgs.cert == NULL || gArgs.ack == NULL || gArgs.port == 0 ||
        gArgs.devices == 0) {
        usage();
    }
    /* SIGUSR1 is taken by sigwait below; every thread inherits the mask. */
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    if (pthread_sigmask(SIG_BLOCK, &usr1, NULL) != 0) die("pthread_sigmask", errno);
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&gStopCond, &attr);
    pthread_condattr_destroy(&attr);

    if (gArgs.log != NULL && (gLog = fopen(gArgs.log, "a")) == NULL) die(gArgs.log, errno);
    gAckFd = open(gArgs.ack, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (gAckFd < 0) die(gArgs.ack, errno);
    if ((devs = calloc(gArgs.devices, sizeof *devs)) == NULL) die("out of memory", 0);
    if ((cert = host_readAll(gArgs.cert, &certSize)) == NULL) die(gArgs.cert, errno);
    QX_FB_initLog(1, logWrite, logFilter);
    CHECK(QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, NULL));
    for (i = 0; i < gArgs.devices; ++i) {
        devs[i].id = gArgs.first + i;
        snprintf(devs[i].dir, sizeof devs[i].dir, "%s/d%u", gArgs.base, (unsigned)devs[i].id);
        openDevice(&devs[i], cert, certSize);
    }
    free(cert);
    /* Every service starts at (nearly) the same moment, as on devices
     * that boot together. */
    for (i = 0; i < gArgs.devices; ++i) CHECK(QX_FB_startService(devs[i].ctx));
    for (i = 0; i < gArgs.devices; ++i) {
        if (pthread_create(&devs[i].thread, NULL, deviceMain, &devs[i]) != 0) die("pthread_create", errno);
    }
    printf("READY\n");
    fflush(stdout);

    while (sigwait(&usr1, &sig) != 0) {
    }
    pthread_mutex_lock(&gStopLock);
    gStop = 1;
    pthread_cond_broadcast(&gStopCond);
    pthread_mutex_unlock(&gStopLock);
    for (i = 0; i < gArgs.devices; ++i) {
        pthread_join(devs[i].thread, NULL);
        acked += devs[i].acked;
        notSent += devs[i].notSent;
    }
    printf("ACKED %lu\nNOTSENT %lu\n", acked, notSent);
    fflush(stdout);

    end = time(NULL) + (time_t)gArgs.waitS;
    while ((left = entriesLeft(devs, gArgs.devices)) != 0 && time(NULL) < end) {
        struct timespec pause = {0, 200 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    printf("LEFT %ld\n", left);
    fflush(stdout);
    for (i = 0; i < gArgs.devices; ++i) CHECK(QX_FB_stopService(devs[i].ctx));
    for (i = 0; i < gArgs.devices; ++i) CHECK(QX_FB_freeCtx(&devs[i].ctx));
    CHECK(QX_FB_uninitEng());
    free(devs);
    close(gAckFd);
    return left == 0 ? 0 : 3;
}

int main(int argc, char **argv) {
    const char *mode;
    host_name = "fleet_host";
    if (argc < 2) usage();
    mode = argv[1];
    parseArgs(argc - 1, argv + 1);
    if (strcmp(mode, "check") == 0) return runCheck();
    if (strcmp(mode, "run") == 0) return runDevices();
    usage();
    return 1;
}
