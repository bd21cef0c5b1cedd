#include "util/qxuf_io.h"

#include "util/qxuf_sys.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

ssize_t qxuf_readFull(int fd, void *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = qxuf_sys().read(fd, static_cast<uint8_t *>(buf) + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

namespace {

template <typename WriteFn>
bool writeAll(size_t len, WriteFn writeSome) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = writeSome(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // A zero return is no error and leaves errno stale, so a code is supplied before
            // giving up.
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool qxuf_writeFull(int fd, const void *buf, size_t len) {
    const auto *p = static_cast<const uint8_t *>(buf);
    return writeAll(len, [&](size_t done) { return qxuf_sys().write(fd, p + done, len - done); });
}

bool qxuf_writeFullAt(int fd, const void *buf, size_t len, off_t offset) {
    const auto *p = static_cast<const uint8_t *>(buf);
    return writeAll(len, [&](size_t done) {
        return qxuf_sys().pwrite(fd, p + done, len - done, offset + static_cast<off_t>(done));
    });
}

int qxuf_syncFd(int fd) {
    // fsync is not restarted by SA_RESTART everywhere.
    while (qxuf_sys().fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int qxuf_syncDir(const char *path) {
    const QxufSysCalls &sys = qxuf_sys();
    int fd;
    do {
        fd = sys.open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    const int err = qxuf_syncFd(fd);
    if (sys.close(fd) != 0 && err == 0) return errno;
    return err;
}
