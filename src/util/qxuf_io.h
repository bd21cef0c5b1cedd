// Descriptor helpers shared by the modules that read and write package files.
#ifndef QXUF_IO_H
#define QXUF_IO_H

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

#include "util/qxuf_sys.h"

// Owns a descriptor until it is released or closed.
class FdGuard {
public:
    explicit FdGuard(int fd = -1) : fd_(fd) {}
    ~FdGuard() { reset(); }
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) (void)qxuf_sys().close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Reads up to `len` bytes from the current offset, retrying interrupted and
// partial reads; fewer only at end of file or on an error (-1 when nothing
// could be read, errno set).
ssize_t qxuf_readFull(int fd, void *buf, size_t len);
// Writes all `len` bytes at the current offset. false on a short write, with
// errno telling why (EIO when the system wrote nothing without an error).
bool qxuf_writeFull(int fd, const void *buf, size_t len);
// The same at `offset`, leaving the file offset alone.
bool qxuf_writeFullAt(int fd, const void *buf, size_t len, off_t offset);

// Stable storage. Files are synced before they are renamed into place and
// a folder after names in it changed, so that what a caller was told is
// written survives a power cut. Both return 0 or the errno of the failed
// step. Like the reads and writes above they go through the system-call
// table of util/qxuf_sys, where benchmarks and tests replace fsync.
int qxuf_syncFd(int fd);
int qxuf_syncDir(const char *path);

#endif  // QXUF_IO_H
