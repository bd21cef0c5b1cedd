#include "util/qxuf_sys.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

#ifndef RENAME_NOREPLACE
constexpr unsigned kRenameNoReplace = 1;
#else
constexpr unsigned kRenameNoReplace = RENAME_NOREPLACE;
#endif

int _open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int _openat(int dirFd, const char *name, int flags, mode_t mode) {
    return ::openat(dirFd, name, flags, mode);
}
int _fstat(int fd, struct stat *st) { return ::fstat(fd, st); }
int _lstat(const char *path, struct stat *st) { return ::lstat(path, st); }
int _mkdir(const char *path, mode_t mode) { return ::mkdir(path, mode); }

int _renameNoReplace(const char *src, const char *dst) {
#ifdef SYS_renameat2
    return static_cast<int>(
        syscall(SYS_renameat2, AT_FDCWD, src, AT_FDCWD, dst, kRenameNoReplace));
#else
    (void)src;
    (void)dst;
    errno = ENOSYS;
    return -1;
#endif
}

const QxufSysCalls kSystemCalls = {
    _open,  ::close,  _fstat, _lstat, ::read,  ::pread,  ::write,   ::pwrite,  ::lseek,   _renameNoReplace,
    ::rename, ::link, ::unlink, ::rmdir, ::fsync, _mkdir, ::opendir, ::readdir, ::closedir,
    ::sync_file_range,
    _openat,
};

const QxufSysCalls *sgpSys = &kSystemCalls;

}  // namespace

const QxufSysCalls &qxuf_sys() { return *__atomic_load_n(&sgpSys, __ATOMIC_ACQUIRE); }

const QxufSysCalls &qxuf_defaultSys() { return kSystemCalls; }

void qxuf_setSys(const QxufSysCalls *table) {
    __atomic_store_n(&sgpSys, table != nullptr ? table : &kSystemCalls, __ATOMIC_RELEASE);
}
