// The system calls of the working folder's files, behind one replaceable
// table.
//
// Every open, stat, read, write, rename, unlink, sync and folder listing of
// a package, companion, key file or temporary goes through qxuf_sys(), so
// that one module can own those calls and a test can replace any of them
// (fail the Nth rename with EXDEV, every open with EMFILE, ...) without a
// branch in the engine. Each entry has the signature and the errno contract
// of the system call it is named after; renameNoReplace is renameat2 with
// RENAME_NOREPLACE on two paths (EINVAL, ENOSYS or ENOTSUP where the file
// system can not rename that way).
//
// The table is read with one atomic load per call. Replace it only while no
// engine call runs (before a context is allocated, after it is freed); the
// table handed in must outlive its use.
#ifndef QXUF_SYS_H
#define QXUF_SYS_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

struct QxufSysCalls {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat *st);
    int (*lstat)(const char *path, struct stat *st);
    ssize_t (*read)(int fd, void *buf, size_t len);
    ssize_t (*pread)(int fd, void *buf, size_t len, off_t offset);
    ssize_t (*write)(int fd, const void *buf, size_t len);
    ssize_t (*pwrite)(int fd, const void *buf, size_t len, off_t offset);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*renameNoReplace)(const char *src, const char *dst);
    int (*rename)(const char *src, const char *dst);
    int (*link)(const char *src, const char *dst);
    int (*unlink)(const char *path);
    int (*rmdir)(const char *path);
    int (*fsync)(int fd);
    int (*mkdir)(const char *path, mode_t mode);
    DIR *(*opendir)(const char *path);
    struct dirent *(*readdir)(DIR *dir);
    int (*closedir)(DIR *dir);
    // sync_file_range: starts (or waits for) writeback of a range. Only a
    // hint before an fsync; a table may leave it null, and then no hint is
    // given.
    int (*syncFileRange)(int fd, off64_t offset, off64_t nbytes, unsigned int flags);
    // open relative to a folder's descriptor (`name` a file name in it).
    int (*openat)(int dirFd, const char *name, int flags, mode_t mode);
};

// The table in use.
const QxufSysCalls &qxuf_sys();
// The system's own calls: for a replacement that forwards most of them.
const QxufSysCalls &qxuf_defaultSys();
// Puts `table` in use; null restores the system's calls.
void qxuf_setSys(const QxufSysCalls *table);

#endif  // QXUF_SYS_H
