/*
 * Puts wrappers into the engine's system-call table that count calls and make chosen ones fail. A
 * wrapper asks hit() first: on true it returns the call's failure value with errno set, otherwise
 * it passes the call on to the default table. Counters and armed faults live in one process-wide
 * state behind a mutex, so SysFault objects hold no data of their own. The constructor resets that
 * state before it installs the table, and the destructor takes the table out before it disarms the
 * faults.
 */
#include "sys_fault.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace qxfbtest {

namespace {

struct Fault {
    bool armed = false;
    uint64_t seen = 0;  // matching calls since armed
    uint64_t nth = 0;
    int err = 0;
    bool sticky = false;
    std::string namePrefix;
    Threads threads = Threads::Any;
    std::thread::id armer;
};

bool threadMatches(const Fault &f) {
    if (f.threads == Threads::Any) return true;
    // On the arming thread the left side is true, so only Arming matches; on another thread it is
    // false, so only Others does.
    return (std::this_thread::get_id() == f.armer) == (f.threads == Threads::Arming);
}

struct FaultState {
    std::mutex mutex;
    uint64_t calls[static_cast<int>(Sys::Count)] = {};
    Fault faults[static_cast<int>(Sys::Count)];
    uint64_t injected = 0;
};

FaultState &state() {
    static FaultState s;
    return s;
}

// Compares the last path component only: the prefix "out" matches "/tmp/a/out-1" but not
// "/tmp/out/a". A call without a path does not match a non-empty prefix.
bool nameMatches(const std::string &prefix, const char *path) {
    if (prefix.empty()) return true;
    if (path == nullptr) return false;
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    return std::strncmp(name, prefix.c_str(), prefix.size()) == 0;
}

// Counts the call; true (errno set) when it is to fail.
bool hit(Sys kind, const char *path = nullptr) {
    FaultState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.calls[static_cast<int>(kind)];
    Fault &f = s.faults[static_cast<int>(kind)];
    // The call is already in calls here, but seen rises only for calls that pass the filters, so
    // nth counts matching calls.
    if (!f.armed || !nameMatches(f.namePrefix, path) || !threadMatches(f)) return false;
    ++f.seen;
    // With nth 3, matching calls 1 and 2 go through and 3 fails; 4 and later fail only when
    // sticky.
    if (f.seen < f.nth || (f.seen > f.nth && !f.sticky)) return false;
    ++s.injected;
    errno = f.err;
    return true;
}

const QxufSysCalls &sys() { return qxuf_defaultSys(); }

int fOpen(const char *p, int f, mode_t m) { return hit(Sys::Open, p) ? -1 : sys().open(p, f, m); }
int fClose(int fd) {
    if (hit(Sys::Close)) {
        (void)sys().close(fd);  // the descriptor is gone all the same, as after EIO
        return -1;
    }
    return sys().close(fd);
}
int fFstat(int fd, struct stat *st) { return hit(Sys::Fstat) ? -1 : sys().fstat(fd, st); }
int fLstat(const char *p, struct stat *st) { return hit(Sys::Lstat, p) ? -1 : sys().lstat(p, st); }
ssize_t fRead(int fd, void *b, size_t n) { return hit(Sys::Read) ? -1 : sys().read(fd, b, n); }
ssize_t fPread(int fd, void *b, size_t n, off_t o) {
    return hit(Sys::Pread) ? -1 : sys().pread(fd, b, n, o);
}
ssize_t fWrite(int fd, const void *b, size_t n) {
    return hit(Sys::Write) ? -1 : sys().write(fd, b, n);
}
ssize_t fPwrite(int fd, const void *b, size_t n, off_t o) {
    return hit(Sys::Pwrite) ? -1 : sys().pwrite(fd, b, n, o);
}
off_t fLseek(int fd, off_t o, int w) { return hit(Sys::Lseek) ? -1 : sys().lseek(fd, o, w); }
// Renames and links are matched by their target b, not by the source.
int fRenameNoReplace(const char *a, const char *b) {
    return hit(Sys::RenameNoReplace, b) ? -1 : sys().renameNoReplace(a, b);
}
int fRename(const char *a, const char *b) { return hit(Sys::Rename, b) ? -1 : sys().rename(a, b); }
int fLink(const char *a, const char *b) { return hit(Sys::Link, b) ? -1 : sys().link(a, b); }
int fUnlink(const char *p) { return hit(Sys::Unlink, p) ? -1 : sys().unlink(p); }
int fRmdir(const char *p) { return hit(Sys::Rmdir, p) ? -1 : sys().rmdir(p); }
int fFsync(int fd) { return hit(Sys::Fsync) ? -1 : sys().fsync(fd); }
int fMkdir(const char *p, mode_t m) { return hit(Sys::Mkdir, p) ? -1 : sys().mkdir(p, m); }
DIR *fOpendir(const char *p) { return hit(Sys::Opendir, p) ? nullptr : sys().opendir(p); }
// Null also means the end of the folder; only errno tells this failure apart.
struct dirent *fReaddir(DIR *d) { return hit(Sys::Readdir) ? nullptr : sys().readdir(d); }
int fClosedir(DIR *d) { return hit(Sys::Closedir) ? -1 : sys().closedir(d); }
// An open by a folder's descriptor counts as an open of the named file.
int fOpenat(int dir, const char *n, int f, mode_t m) {
    return hit(Sys::Open, n) ? -1 : sys().openat(dir, n, f, m);
}

// Filled by position, so the order must be that of the fields of QxufSysCalls. syncFileRange is
// the default one, neither counted nor failed.
const QxufSysCalls kFaultCalls = {
    fOpen,  fClose, fFstat,  fLstat, fRead,  fPread, fWrite,   fPwrite,  fLseek,   fRenameNoReplace,
    fRename, fLink, fUnlink, fRmdir, fFsync, fMkdir, fOpendir, fReaddir, fClosedir,
    qxuf_defaultSys().syncFileRange,
    fOpenat,
};

}  // namespace

const char *sysName(Sys kind) {
    // Indexed by the value of Sys, so the order must follow the enum.
    static const char *const kNames[] = {
        "open",   "close",  "fstat",  "lstat", "read",  "pread",   "write",
        "pwrite", "lseek",  "renameNoReplace",   "rename", "link",   "unlink",
        "rmdir",  "fsync",  "mkdir",  "opendir", "readdir", "closedir",
    };
    return kind < Sys::Count ? kNames[static_cast<int>(kind)] : "?";
}

SysFault::SysFault() {
    {
        FaultState &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (uint64_t &c : s.calls) c = 0;
        s.injected = 0;
        for (Fault &f : s.faults) f = Fault{};
    }
    qxuf_setSys(&kFaultCalls);
}

SysFault::~SysFault() {
    qxuf_setSys(nullptr);
    clear();
}

void SysFault::failNth(Sys kind, uint64_t nth, int err, bool sticky, const std::string &namePrefix,
                       Threads threads) {
    FaultState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Fault &f = s.faults[static_cast<int>(kind)];
    f.armed = true;
    f.seen = 0;
    f.nth = nth;
    f.err = err;
    f.sticky = sticky;
    f.namePrefix = namePrefix;
    f.threads = threads;
    f.armer = std::this_thread::get_id();
}

// Leaves calls and injected as they are, so both can still be read after the faults are gone.
void SysFault::clear() {
    FaultState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (Fault &f : s.faults) f = Fault{};
}

uint64_t SysFault::calls(Sys kind) const {
    FaultState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls[static_cast<int>(kind)];
}

uint64_t SysFault::injected() const {
    FaultState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.injected;
}

}  // namespace qxfbtest
