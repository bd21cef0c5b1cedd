#include "util/qxuf_proc.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/qxuf_io.h"

namespace {

// Fields of /proc/<pid>/stat after the command name: the state is the
// first, the start time the twentieth.
constexpr int kStartTimeField = 19;

struct ProcStat {
    char state;
    uint64_t startTime;
};

// Reads the state and start time of `pid`; false when /proc does not have
// them. They are read from the entry of the process's main thread, which
// holds the same values as /proc/<pid>/stat: a user-mode emulator (qemu)
// answers a process's own /proc/<pid>/stat with a made-up text whose start
// time differs from what every other process reads, and leaves the task
// entries alone.
bool _readProcStat(pid_t pid, ProcStat *out) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/stat", static_cast<long>(pid),
                  static_cast<long>(pid));
    FdGuard fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    char buf[1024];
    const ssize_t n = qxuf_readFull(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = '\0';
    // The command name is in parentheses and may itself hold any of them.
    const char *p = std::strrchr(buf, ')');
    if (p == nullptr) return false;
    ++p;
    for (int field = 0; field <= kStartTimeField; ++field) {
        while (*p == ' ') ++p;
        if (*p == '\0') return false;
        if (field == 0) out->state = *p;
        if (field == kStartTimeField) {
            char *end = nullptr;
            out->startTime = std::strtoull(p, &end, 10);
            return end != p;
        }
        while (*p != ' ' && *p != '\0') ++p;
    }
    return false;
}

// The caller's own start time and the PID it belongs to (a forked child
// finds its parent's PID here and reads its own). No lock, so that a fork
// at any moment leaves nothing held.
pid_t sgSelfPid = 0;
uint64_t sgSelfStartTime = 0;

}  // namespace

uint64_t qxuf_procStartTime(pid_t pid) {
    ProcStat st{};
    if (!_readProcStat(pid, &st) || st.state == 'Z' || st.state == 'X') return 0;
    return st.startTime;
}

uint64_t qxuf_selfStartTime() {
    const pid_t self = getpid();
    if (__atomic_load_n(&sgSelfPid, __ATOMIC_ACQUIRE) == self) {
        return __atomic_load_n(&sgSelfStartTime, __ATOMIC_RELAXED);
    }
    // Racing threads read the same value. A failed read (0: no descriptor
    // for /proc now) is not remembered.
    const uint64_t t = qxuf_procStartTime(self);
    if (t == 0) return 0;
    __atomic_store_n(&sgSelfStartTime, t, __ATOMIC_RELAXED);
    __atomic_store_n(&sgSelfPid, self, __ATOMIC_RELEASE);
    return t;
}

bool qxuf_isProcessAlive(pid_t pid, uint64_t startTime) {
    if (pid <= 0) return false;
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    ProcStat st{};
    if (!_readProcStat(pid, &st)) return true;  // exists; nothing more to tell
    if (st.state == 'Z' || st.state == 'X') return false;
    return startTime == 0 || st.startTime == startTime;
}
