/* A wall-clock shim for the crash harness, loaded with LD_PRELOAD.
 *
 * CLOCK_REALTIME, CLOCK_REALTIME_COARSE, time() and gettimeofday() are moved
 * by an offset in seconds that the harness changes while the program runs;
 * the monotonic and boot-time clocks stay as they are. The offset is the
 * first 8 bytes (a native int64_t) of the file named by QXFB_TIME_SHIM_FILE,
 * mapped shared so that a write of the harness is seen at once. Without the
 * variable, or when the file can not be mapped, the offset is 0.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*ClockGettimeFn)(clockid_t, struct timespec *);

static const int64_t *gOffset;
static ClockGettimeFn gRealClockGettime;
static pthread_once_t gOnce = PTHREAD_ONCE_INIT;

static void shimInit(void) {
    const char *path = getenv("QXFB_TIME_SHIM_FILE");
    gRealClockGettime = (ClockGettimeFn)dlsym(RTLD_NEXT, "clock_gettime");
    if (path != NULL) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            void *map = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
            close(fd);
            if (map != MAP_FAILED) gOffset = (const int64_t *)map;
        }
    }
}

static int64_t shimOffset(void) {
    pthread_once(&gOnce, shimInit);
    return gOffset != NULL ? __atomic_load_n(gOffset, __ATOMIC_RELAXED) : 0;
}

static int realClock(clockid_t id, struct timespec *ts) {
    pthread_once(&gOnce, shimInit);
    if (gRealClockGettime != NULL) return gRealClockGettime(id, ts);
    return (int)syscall(SYS_clock_gettime, id, ts);
}

int clock_gettime(clockid_t id, struct timespec *ts) {
    int rc = realClock(id, ts);
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
        ts->tv_sec = (time_t)((int64_t)ts->tv_sec + shimOffset());
    }
    return rc;
}

time_t time(time_t *out) {
    struct timespec ts;
    time_t now = (time_t)-1;
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0) now = ts.tv_sec;
    if (out != NULL) *out = now;
    return now;
}

int gettimeofday(struct timeval *tv, void *tz) {
    struct timespec ts;
    (void)tz;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
    return 0;
}
