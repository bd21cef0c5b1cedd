// Faults at chosen system calls of the engine's working folder, through the
// system-call table of util/qxuf_sys: every call is counted by kind, and the
// Nth call of a kind (counted from when the fault was armed) fails with a
// chosen errno, once or from then on. Optionally only calls on a path whose
// file name begins with a given text count (for the calls that take a path).
//
// An open by a folder's descriptor (openat) counts as an Open of the file
// it names. Faults of several kinds may be armed at once. One SysFault at a
// time; it puts the system's calls back when it goes.
// A fault may count only the calls of the thread that armed it (a host
// thread's send) or only those of the other threads (the service thread).
// Arm and clear it while no engine call runs, or from the thread that makes
// the calls; the counters themselves are safe on every thread.
#ifndef QXFB_TEST_SYS_FAULT_H
#define QXFB_TEST_SYS_FAULT_H

#include <cstdint>
#include <string>

#include "util/qxuf_sys.h"

namespace qxfbtest {

// Whose calls a fault counts and fails.
enum class Threads {
    Any,
    Arming,  // the thread that called failNth
    Others,  // every thread but that one
};

enum class Sys {
    Open,
    Close,
    Fstat,
    Lstat,
    Read,
    Pread,
    Write,
    Pwrite,
    Lseek,
    RenameNoReplace,
    Rename,
    Link,
    Unlink,
    Rmdir,
    Fsync,
    Mkdir,
    Opendir,
    Readdir,
    Closedir,
    Count
};
const char *sysName(Sys kind);

class SysFault {
public:
    SysFault();
    ~SysFault();
    SysFault(const SysFault &) = delete;
    SysFault &operator=(const SysFault &) = delete;

    // The `nth` call of `kind` from now on (1: the next one) fails with
    // `err`; with `sticky` every later call of that kind too. `namePrefix`
    // (path calls only): only calls on a file whose name begins with it
    // count. Replaces an earlier fault of that kind; faults of several
    // kinds may be armed at once.
    void failNth(Sys kind, uint64_t nth, int err, bool sticky = false,
                 const std::string &namePrefix = "", Threads threads = Threads::Any);
    // No further failures.
    void clear();
    // Calls of `kind` since this object was made.
    uint64_t calls(Sys kind) const;
    // Failures injected since this object was made.
    uint64_t injected() const;
};

}  // namespace qxfbtest

#endif
