#include "qxfb_pkg.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/qxfb_sha1.h"
#include "qxfb_backoff.h"
#include "qxfb_crypt.h"
#include "qxfb_log.h"
#include "util/qxuf_guid.h"
#include "util/qxuf_io.h"
#include "util/qxuf_sys.h"

namespace {

constexpr mode_t kPkgFileMode = 0600;
// Fresh temporary names tried before giving up: a clash means another
// writer picked the same GUID, which a new one resolves.
constexpr int kTempNameTries = 8;

// Stores the value least significant byte first whatever the host's byte order, so the digest over
// the tag is the same everywhere: 0x1234 becomes 34 12 00 00.
void putU32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Inverse of putU32. Each byte is widened to 32 unsigned bits before its shift, because a byte of
// 0x80 or more shifted left by 24 as a plain int would overflow the sign bit.
uint32_t getU32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A tag describes its file when its size is the file's payload. The all-zero
// tag that a package gets when it is created (its real tag is written last)
// never describes a finished package: a BLOB's digest is that of its name's
// GUID and a file's that of its content, neither all zero.
bool _tagMatchesFile(const FbPkgTag &tag, off_t fileSize) {
    // The lower bound comes first because the subtraction is unsigned and would wrap for a file
    // shorter than its tag block. A file of 164 bytes needs a tag size of exactly 100.
    if (fileSize < static_cast<off_t>(QXFB_PKG_TAG_BLOCK_SIZE) ||
        static_cast<uint64_t>(fileSize) - QXFB_PKG_TAG_BLOCK_SIZE != tag.size) {
        return false;
    }
    // A file cut off right after creation is 64 bytes long and has tag size 0, so it passes the
    // size test above; only this comparison refuses it.
    static const uint8_t kZero[sizeof tag.digest] = {};
    return !(tag.attempts == 0 && tag.kind == 0 && tag.size == 0 &&
             std::memcmp(tag.digest, kZero, sizeof kZero) == 0);
}

// *pErr-like value of a file that ended within what had to be read whole:
// proof that it is too short (reported as QXFB_PKG_BAD).
constexpr int kShortFile = -1;

// Reads `len` bytes at `offset` whole: 0, kShortFile when the file ends
// before them, or the errno of the failed call.
int _preadWhole(int fd, void *buf, size_t len, off_t offset) {
    const QxufSysCalls &sys = qxuf_sys();
    size_t done = 0;
    while (done < len) {
        const ssize_t n = sys.pread(fd, static_cast<uint8_t *>(buf) + done, len - done,
                                    offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno != 0 ? errno : EIO;
        }
        if (n == 0) return kShortFile;
        done += static_cast<size_t>(n);
    }
    return 0;
}

void _setErr(int *pErr, int err) {
    if (pErr != nullptr) *pErr = err;
}

// A read-only medium is said once per start of a context's service (for
// the last context that said it): every later write, count or deletion
// refused for it is logged at DEBUG only. Deliveries go on; the packages stay until the folder is
// writable again.
const QX_FB_CTX *sgpReadOnlyNoted = nullptr;

void _noteReadOnly(const QX_FB_CTX *ctx) {
    if (__atomic_exchange_n(&sgpReadOnlyNoted, ctx, __ATOMIC_ACQ_REL) == ctx) return;
    QXFB_ERROR("[ERROR] Working folder (%s) is read-only: packages are delivered without "
               "counting attempts and can not be deleted! (%d)",
               ctx->szWorkDir, QX_FB_ERR_FILE_DELETE);
}

// Reads and checks the tag of an open package and leaves the descriptor at
// offset 64. Only a tag block read whole that fails its check (or a file
// that ends within it) proves the package bad: it is deleted. Any other
// failure leaves the package as it is, for a later try. On failure the
// descriptor is closed, *pErr tells which (QXFB_PKG_BAD or the errno) and
// the failure is logged as the open operation `func`.
bool _loadTag(const QX_FB_CTX *ctx, const char *pkgId, FdGuard &fd, FbPkgTag *tag,
              const char *func, int *pErr) {
    const QxufSysCalls &sys = qxuf_sys();
    uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];
    int err = _preadWhole(fd.get(), block, sizeof block, 0);
    struct stat st;
    if (err == 0 && sys.fstat(fd.get(), &st) != 0) err = errno != 0 ? errno : EIO;
    FbPkgTag read;  // the caller's record stays as it was on a refusal
    if (err == 0) err = qx_fb_checkFbPkgTagBlock(block, static_cast<int64_t>(st.st_size), &read);
    if (err == 0 && sys.lseek(fd.get(), QXFB_PKG_TAG_BLOCK_SIZE, SEEK_SET) !=
                        static_cast<off_t>(QXFB_PKG_TAG_BLOCK_SIZE)) {
        err = errno != 0 ? errno : EIO;
    }
    if (err == 0) {
        *tag = read;
        _setErr(pErr, 0);
        return true;
    }
    fd.reset();
    if (err == kShortFile || err == QXFB_PKG_BAD || err == QXFB_PKG_BAD_DIGEST) {
        _setErr(pErr, err == kShortFile ? QXFB_PKG_BAD : err);
        (void)qx_fb_deleteFbPkg(ctx, pkgId);
        QXFB_LOG_AS(func, QX_FB_LOG_ERROR,
                    err == kShortFile ? "[ERROR] Retrieving tag of package (%s) is failed!"
                                      : "[ERROR] Unpacking tag of package (%s) is failed!",
                    pkgId);
        return false;
    }
    _setErr(pErr, err);
    QXFB_LOG_AS(func, QX_FB_LOG_ERROR,
                "[ERROR] Reading tag of package (%s) is failed! It stays for a later "
                "try.ErrorCode(%d %s)",
                pkgId, err, std::strerror(err));
    return false;
}

// How a folder takes a package under a name without replacing one, as the
// first placement in it found out.
enum QxfbPlaceMode : uint8_t {
    kPlaceUnknown = 0,
    kPlaceNoReplaceRename = 1,  // renameat2 with RENAME_NOREPLACE
    kPlaceHardLink = 2,         // link, then unlink of the source
    kPlaceLockedRename = 3,     // neither (FAT media): see _renameLocked
};

// Answers of a file system that lacks the call, as opposed to a failure of it.
bool _unsupported(int err) {
    return err == EINVAL || err == ENOSYS || err == EPERM || err == EOPNOTSUPP;
}

// Placements of this process into folders whose file system can neither
// rename without replacing nor link (vfat, exFAT): the check that the name
// is free and the rename that takes it are one step for every writer that
// holds this lock. In shared mode every placement runs under the context's
// Blob transaction mutex, which serialises the writers of all processes;
// this lock adds the same for the threads of a private context.
pthread_mutex_t gPlaceMutex = PTHREAD_MUTEX_INITIALIZER;

class PlaceLock {
public:
    explicit PlaceLock(bool take) : taken_(take) {
        if (taken_) pthread_mutex_lock(&gPlaceMutex);
    }
    ~PlaceLock() {
        if (taken_) pthread_mutex_unlock(&gPlaceMutex);
    }
    PlaceLock(const PlaceLock &) = delete;
    PlaceLock &operator=(const PlaceLock &) = delete;

private:
    bool taken_;
};

// A plain rename after the check that `dst` does not exist (as anything):
// EEXIST when it does. Writers that hold the placement lock can not take
// the name between the check and the rename.
int _renameLocked(const QX_FB_CTX *ctx, const char *src, const char *dst) {
    const QxufSysCalls &sys = qxuf_sys();
    PlaceLock lock(ctx->bSharedRecord == 0);
    struct stat st;
    if (sys.lstat(dst, &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    if (sys.rename(src, dst) != 0) return errno;
    return 0;
}

// no-replace rename: 0, or the errno (EEXIST when `dst` exists). The first
// call in a folder finds the way the file system offers (a no-replace
// rename, else a hard link, else a rename under the placement lock) and
// keeps it for the folder. An EEXIST proves nothing about the way: some
// file systems refuse an existing name before they look at the flag.
int _renameNoReplace(QX_FB_CTX *ctx, const char *src, const char *dst) {
    const QxufSysCalls &sys = qxuf_sys();
    const uint8_t mode = __atomic_load_n(&ctx->nPlaceMode, __ATOMIC_ACQUIRE);
    auto found = [ctx](uint8_t way) { __atomic_store_n(&ctx->nPlaceMode, way, __ATOMIC_RELEASE); };
    if (mode == kPlaceLockedRename) return _renameLocked(ctx, src, dst);
    if (mode == kPlaceUnknown || mode == kPlaceNoReplaceRename) {
        if (sys.renameNoReplace(src, dst) == 0) {
            if (mode == kPlaceUnknown) found(kPlaceNoReplaceRename);
            return 0;
        }
        const int err = errno;
        if (mode == kPlaceNoReplaceRename || !_unsupported(err)) return err;
    }
    if (sys.link(src, dst) == 0) {
        if (mode == kPlaceUnknown) found(kPlaceHardLink);
        (void)sys.unlink(src);
        return 0;
    }
    const int err = errno;
    if (mode == kPlaceHardLink || !_unsupported(err)) return err;
    found(kPlaceLockedRename);
    return _renameLocked(ctx, src, dst);
}

}  // namespace

// Builds "<work folder>/<package ID>" in `out`. *pSize is the capacity on entry and the size
// including the NUL on return, also when the buffer was too small, so that a caller can learn what
// is needed. A work folder of 8 characters and an ID of 42 give 8 + 1 + 42 + 1 = 52. `out` is left
// untouched on failure.
char *_genFbPkgPath(const QX_FB_CTX *ctx, const char *pkgId, char *out, uint32_t *pSize) {
    if (ctx == nullptr || pkgId == nullptr || out == nullptr || pSize == nullptr) {
        QXFB_ERROR("[ERROR] Input arguments are invalid!");
        return nullptr;
    }
    char path[QXFB_PATH_MAX];
    int len = std::snprintf(path, sizeof path, "%s/%s", ctx->szWorkDir, pkgId);
    if (len < 0) {
        QXFB_ERROR("[ERROR] Formating path string is failed!");
        return nullptr;
    }
    const uint32_t needed = static_cast<uint32_t>(len) + 1U;
    // A path that did not fit the work buffer is too long whatever the
    // caller's capacity: it was cut.
    if (needed > *pSize || needed > sizeof path) {
        *pSize = needed;
        QXFB_ERROR("[ERROR] Buffer size for path string is too small!");
        return nullptr;
    }
    std::memcpy(out, path, needed);
    *pSize = needed;
    return out;
}

int _openFbPkg(const QX_FB_CTX *ctx, const char *pkgId, int flags) {
    if (pkgId == nullptr) {
        QXFB_ERROR("[ERROR] Input arguments are invalid!");
        return -1;
    }
    char path[QXFB_PATH_MAX];
    uint32_t size = sizeof path;
    if (_genFbPkgPath(ctx, pkgId, path, &size) == nullptr) {
        QXFB_ERROR("[ERROR] Generating path of package (%s) is failed!", pkgId);
        return -1;
    }
    // A FIFO must not block the engine, and a link must not lead it to a
    // file outside its folder.
    FdGuard fd;
    do {
        fd.reset(qxuf_sys().open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, kPkgFileMode));
    } while (fd.get() < 0 && errno == EINTR);
    // A file this call created exclusively is a new regular file.
    const bool created = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    struct stat st;
    if (fd.get() >= 0 && !created && qxuf_sys().fstat(fd.get(), &st) == 0 &&
        !S_ISREG(st.st_mode)) {
        fd.reset();
        errno = EINVAL;
    }
    if (fd.get() < 0) {
        int err = errno;
        if (err == EROFS) {
            _noteReadOnly(ctx);
            QXFB_DEBUG("[DEBUG] Opening file of package (%s) is failed!ErrorCode(%d %s)", pkgId,
                       err, std::strerror(err));
        } else {
            QXFB_ERROR("[ERROR] Opening file of package (%s) is failed!ErrorCode(%d %s)", pkgId,
                       err, std::strerror(err));
        }
        errno = err;  // for callers that tell the causes apart
        return -1;
    }
    return fd.release();
}

// Lays the tag out at fixed offsets: reserved at 0, attempts at 4, kind at 8, size at 12, digest
// at 16, then the SHA-1 of those QXFB_PKG_TAG_SIZE bytes. The digest is taken over the plain bytes
// and encrypted along with them, so _unpackFbPkgTag must decrypt before it can compare.
int _packFbPkgTag(const FbPkgTag *tag, uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE]) {
    if (tag == nullptr || block == nullptr) return -1;
    // Bytes 5 to 7 and the space after the SHA-1 belong to no field; clearing them keeps stack
    // contents out of the file and the digest reproducible.
    std::memset(block, 0, QXFB_PKG_TAG_BLOCK_SIZE);
    putU32(block + 0, tag->reserved);
    block[4] = tag->attempts;
    putU32(block + 8, tag->kind);
    putU32(block + 12, tag->size);
    std::memcpy(block + 16, tag->digest, sizeof tag->digest);
    sha1(block, QXFB_PKG_TAG_SIZE, block + QXFB_PKG_TAG_SIZE);
    qx_fb_encryptInfo(block, QXFB_PKG_TAG_BLOCK_SIZE);
    return 0;
}

// Decrypts `block` in place, so the caller's buffer no longer holds the stored form afterwards.
// `tag` is written only once every check has passed.
int _unpackFbPkgTag(uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE], FbPkgTag *tag) {
    if (tag == nullptr || block == nullptr) return -1;
    qx_fb_decryptInfo(block, QXFB_PKG_TAG_BLOCK_SIZE);
    uint8_t digest[QXFB_SHA1_DIGEST_SIZE];
    sha1(block, QXFB_PKG_TAG_SIZE, digest);
    if (std::memcmp(digest, block + QXFB_PKG_TAG_SIZE, sizeof digest) != 0) return -1;
    // A block with a non-zero reserved field is refused even when its digest is right, which is
    // why _closeWithTag clears that field before packing.
    if (getU32(block + 0) != 0) return -1;
    tag->reserved = 0;
    tag->attempts = block[4];
    tag->kind = getU32(block + 8);
    tag->size = getU32(block + 12);
    std::memcpy(tag->digest, block + 16, sizeof tag->digest);
    return 0;
}

int qx_fb_checkFbPkgTagBlock(uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE], int64_t fileSize,
                             FbPkgTag *tag) {
    FbPkgTag read;
    if (_unpackFbPkgTag(block, &read) != 0) return QXFB_PKG_BAD_DIGEST;
    if (!_tagMatchesFile(read, static_cast<off_t>(fileSize))) return QXFB_PKG_BAD;
    *tag = read;
    return 0;
}

int32_t qx_fb_getFbPkgSize(const QX_FB_CTX *ctx, const char *pkgId, int withTag, int *pErr) {
    _setErr(pErr, EINVAL);
    if (pkgId == nullptr) {
        QXFB_ERROR("[ERROR] Input package ID is invalid!");
        return -1;
    }
    char path[QXFB_PATH_MAX];
    uint32_t size = sizeof path;
    if (_genFbPkgPath(ctx, pkgId, path, &size) == nullptr) {
        QXFB_ERROR("[ERROR] Generating path of package (%s) is failed!", pkgId);
        return -1;
    }
    struct stat st;
    int err = qxuf_sys().lstat(path, &st) != 0 ? errno : 0;
    // Anything but a regular file is no package.
    if (err == 0 && !S_ISREG(st.st_mode)) err = EINVAL;
    _setErr(pErr, err);
    if (err != 0) {
        QXFB_INFO("[INFO] Retrieving status of package (%s) is failed! ErrorCode(%d %s)", pkgId,
                  err, std::strerror(err));
        return -1;
    }
    if (st.st_size > static_cast<off_t>(INT32_MAX)) {
        QXFB_ERROR("[ERROR] Size of package (%s) is out of range!", pkgId);
        return -1;
    }
    const int32_t fileSize = static_cast<int32_t>(st.st_size);
    return withTag != 0 ? fileSize : fileSize - static_cast<int32_t>(QXFB_PKG_TAG_BLOCK_SIZE);
}

int32_t qx_fb_deleteFbPkg(const QX_FB_CTX *ctx, const char *pkgId) {
    if (pkgId == nullptr) {
        QXFB_ERROR("[ERROR] Input package ID is invalid! (%d)", QX_FB_ERR_PKG_ID);
        return QX_FB_ERR_PKG_ID;
    }
    char path[QXFB_PATH_MAX];
    uint32_t size = sizeof path;
    if (_genFbPkgPath(ctx, pkgId, path, &size) == nullptr) {
        QXFB_ERROR("[ERROR] Generating path of package (%s) is failed! (%d)", pkgId,
                   QX_FB_ERR_PKG_PATH);
        return QX_FB_ERR_PKG_PATH;
    }
    if (qxuf_sys().unlink(path) != 0) {
        int err = errno;
        if (err == EROFS) {
            _noteReadOnly(ctx);
            QXFB_DEBUG("[DEBUG] Deleting file of package (%s) is failed! (%d) ErrorCode(%d %s)",
                       pkgId, QX_FB_ERR_FILE_DELETE, err, std::strerror(err));
            return QX_FB_ERR_FILE_DELETE;
        }
        QXFB_ERROR("[ERROR] Deleting file of package (%s) is failed! (%d) ErrorCode(%d %s)", pkgId,
                   QX_FB_ERR_FILE_DELETE, err, std::strerror(err));
        return QX_FB_ERR_FILE_DELETE;
    }
    QXFB_DEBUG("[DEBUG] File of package ID (%s) has been successfully deleted!", pkgId);
    return QX_FB_OK;
}

int32_t qx_fb_renameFbPkg(QX_FB_CTX *ctx, const char *srcId, const char *dstId) {
    if (srcId == nullptr) {
        QXFB_ERROR("[ERROR] Input source package ID is invalid! (%d)", QX_FB_ERR_PKG_ID);
        return QX_FB_ERR_PKG_ID;
    }
    if (dstId == nullptr) {
        QXFB_ERROR("[ERROR] Input destination package ID is invalid! (%d)", QX_FB_ERR_PKG_ID);
        return QX_FB_ERR_PKG_ID;
    }
    char srcPath[QXFB_PATH_MAX];
    uint32_t srcSize = sizeof srcPath;
    if (_genFbPkgPath(ctx, srcId, srcPath, &srcSize) == nullptr) {
        QXFB_ERROR("[ERROR] Generating path of source package (%s) is failed! (%d)", srcId,
                   QX_FB_ERR_PKG_PATH);
        return QX_FB_ERR_PKG_PATH;
    }
    char dstPath[QXFB_PATH_MAX];
    uint32_t dstSize = sizeof dstPath;
    if (_genFbPkgPath(ctx, dstId, dstPath, &dstSize) == nullptr) {
        QXFB_ERROR("[ERROR] Generating path of destination package (%s) is failed! (%d)", dstId,
                   QX_FB_ERR_PKG_PATH);
        return QX_FB_ERR_PKG_PATH;
    }
    // One step, so that of two writers of the same name exactly one wins.
    int err = _renameNoReplace(ctx, srcPath, dstPath);
    struct stat st;
    // Only a package is a duplicate: anything else in the way is a failure.
    if (err == EEXIST && (qxuf_sys().lstat(dstPath, &st) != 0 || !S_ISREG(st.st_mode))) err = ENOTDIR;
    if (err == EEXIST) {
        (void)qx_fb_deleteFbPkg(ctx, srcId);
        QXFB_WARN("[WARN] Package ID (%s) exists already! (%d)", dstId, QX_FB_ERR_PKG_EXISTS);
        return QX_FB_ERR_PKG_EXISTS;
    }
    if (err != 0) {
        QXFB_ERROR("[ERROR] Renaming package from (%s) to (%s) is failed! (%d) ErrorCode(%d %s)",
                   srcId, dstId, QX_FB_ERR_FILE_RENAME, err, std::strerror(err));
        return QX_FB_ERR_FILE_RENAME;
    }
    QXFB_DEBUG("[DEBUG] Package has been successfully renamed from (%s) to (%s)!", srcId, dstId);
    return QX_FB_OK;
}

namespace {

// Writes the zero tag of a new package and leaves the descriptor at offset
// 64. On failure the descriptor is closed and the file deleted.
bool _writeZeroTag(const QX_FB_CTX *ctx, const char *pkgId, FdGuard &fd, FbPkgTag *tag,
                   const char *func) {
    std::memset(tag, 0, sizeof *tag);
    uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];
    if (_packFbPkgTag(tag, block) != 0) {
        fd.reset();
        (void)qx_fb_deleteFbPkg(ctx, pkgId);
        QXFB_LOG_AS(func, QX_FB_LOG_ERROR, "[ERROR] Packing tag of package (%s) is failed!", pkgId);
        return false;
    }
    // Without the whole zero tag the payload would land below offset 64.
    if (!qxuf_writeFullAt(fd.get(), block, sizeof block, 0) ||
        qxuf_sys().lseek(fd.get(), QXFB_PKG_TAG_BLOCK_SIZE, SEEK_SET) !=
            static_cast<off_t>(QXFB_PKG_TAG_BLOCK_SIZE)) {
        int err = errno;
        fd.reset();
        (void)qx_fb_deleteFbPkg(ctx, pkgId);
        QXFB_LOG_AS(func, QX_FB_LOG_ERROR,
                    "[ERROR] Writing tag of package (%s) is failed!ErrorCode(%d %s)", pkgId, err,
                    std::strerror(err));
        return false;
    }
    return true;
}

int32_t _closeWithTag(int fd, FbPkgTag *tag, bool sync, const char *func) {
    if (fd < 0) {
        QXFB_LOG_AS(func, QX_FB_LOG_WARN, "[WARN] Input file descriptor (%d) is invalid!", fd);
        return -1;
    }
    if (tag == nullptr) {
        QXFB_LOG_AS(func, QX_FB_LOG_ERROR, "[ERROR] Input package tag is invalid!");
        return -1;
    }
    FdGuard guard(fd);
    tag->reserved = 0;
    uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];
    if (_packFbPkgTag(tag, block) != 0) {
        QXFB_LOG_AS(func, QX_FB_LOG_ERROR, "[ERROR] Packing package tag is failed!");
        return -1;
    }
    if (!qxuf_writeFullAt(fd, block, sizeof block, 0)) {
        int err = errno;
        QXFB_LOG_AS(func, QX_FB_LOG_ERROR,
                    "[ERROR] Writing tag of package file (%d) is failed!ErrorCode(%d %s)", fd, err,
                    std::strerror(err));
        return -1;
    }
    const int syncErr = sync ? qxuf_syncFd(fd) : 0;
    if (syncErr != 0) {
        QXFB_LOG_AS(func, QX_FB_LOG_ERROR,
                    "[ERROR] Syncing package file (%d) is failed!ErrorCode(%d %s)", fd, syncErr,
                    std::strerror(syncErr));
        return -1;
    }
    // Errors of delayed writes may only show here.
    if (qxuf_sys().close(guard.release()) != 0) {
        int err = errno;
        QXFB_LOG_AS(func, QX_FB_LOG_ERROR,
                    "[ERROR] Closing package file (%d) is failed!ErrorCode(%d %s)", fd, err,
                    std::strerror(err));
        return -1;
    }
    QXFB_LOG_AS(func, QX_FB_LOG_DEBUG, "[DEBUG] Package file (%d) has been successfully closed!",
                fd);
    return 0;
}

}  // namespace

int32_t qx_fb_replaceFbPkg(const QX_FB_CTX *ctx, const char *srcId, const char *dstId) {
    QXFB_LOG_NAME("qx_fb_renameFbPkg");
    char srcPath[QXFB_PATH_MAX];
    char dstPath[QXFB_PATH_MAX];
    uint32_t srcSize = sizeof srcPath;
    uint32_t dstSize = sizeof dstPath;
    if (srcId == nullptr || dstId == nullptr ||
        _genFbPkgPath(ctx, srcId, srcPath, &srcSize) == nullptr ||
        _genFbPkgPath(ctx, dstId, dstPath, &dstSize) == nullptr) {
        QXFB_ERROR("[ERROR] Generating path of package is failed! (%d)", QX_FB_ERR_PKG_PATH);
        return QX_FB_ERR_PKG_PATH;
    }
    if (qxuf_sys().rename(srcPath, dstPath) != 0) {
        int err = errno;
        QXFB_ERROR("[ERROR] Renaming package from (%s) to (%s) is failed! (%d) ErrorCode(%d %s)",
                   srcId, dstId, QX_FB_ERR_FILE_RENAME, err, std::strerror(err));
        return QX_FB_ERR_FILE_RENAME;
    }
    QXFB_DEBUG("[DEBUG] Package has been successfully renamed from (%s) to (%s)!", srcId, dstId);
    return QX_FB_OK;
}

int qx_fb_openFbPkgForReadOnly(const QX_FB_CTX *ctx, const char *pkgId, FbPkgTag *tag,
                               int *pErr) {
    _setErr(pErr, EINVAL);
    if (pkgId == nullptr) {
        QXFB_ERROR("[ERROR] Input package ID is invalid!");
        return -1;
    }
    if (tag == nullptr) {
        QXFB_ERROR("[ERROR] Input data tag is invalid!");
        return -1;
    }
    FdGuard fd(_openFbPkg(ctx, pkgId, O_RDONLY));
    if (fd.get() < 0) {
        _setErr(pErr, errno);
        QXFB_ERROR("[ERROR] Opening file of package (%s) for reading is failed!", pkgId);
        return -1;
    }
    if (!_loadTag(ctx, pkgId, fd, tag, __func__, pErr)) return -1;
    QXFB_DEBUG("[DEBUG] File of package (%s) has been successfully opened for reading!", pkgId);
    return fd.release();
}

int qx_fb_openFbPkgForReadWrite(const QX_FB_CTX *ctx, const char *pkgId, int create,
                                FbPkgTag *tag, int *pErr) {
    _setErr(pErr, EINVAL);
    if (pkgId == nullptr) {
        QXFB_ERROR("[ERROR] Input package ID is invalid!");
        return -1;
    }
    if (tag == nullptr) {
        QXFB_ERROR("[ERROR] Input data tag is invalid!");
        return -1;
    }
    const int flags = create != 0 ? (O_RDWR | O_CREAT | O_TRUNC) : O_RDWR;
    FdGuard fd(_openFbPkg(ctx, pkgId, flags));
    if (fd.get() < 0) {
        const int err = errno;
        _setErr(pErr, err);
        if (err != EROFS) {  // said once, by the open
            QXFB_ERROR("[ERROR] Opening file of package (%s) for reading and writing is failed!",
                       pkgId);
        }
        return -1;
    }
    if (create != 0) {
        if (!_writeZeroTag(ctx, pkgId, fd, tag, __func__)) return -1;
        _setErr(pErr, 0);
    } else if (!_loadTag(ctx, pkgId, fd, tag, __func__, pErr)) {
        return -1;
    }
    QXFB_DEBUG("[DEBUG] File of package (%s) has been successfully opened for writing!", pkgId);
    return fd.release();
}

// Creates an empty file under a fresh temporary ID, without a tag. `tmpId` and `guid` receive the
// name and the GUID it was made from, and are overwritten on each try. The caller owns both the
// descriptor and the file, and has to rename or delete the latter.
int qx_fb_createTempFile(const QX_FB_CTX *ctx, char tmpId[QXFB_PKG_ID_SIZE], uint8_t guid[16]) {
    if (tmpId == nullptr || guid == nullptr) {
        QXFB_ERROR("[ERROR] Input arguments are invalid!");
        return -1;
    }
    for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
        char text[QXUF_GUID_TEXT_SIZE];
        if (qxuf_genGuid(guid) != 0) {
            QXFB_ERROR("[ERROR] Generating UUID is failed!");
            return -1;
        }
        if (qxuf_formatGuid(guid, 0, text) != 0) {
            QXFB_ERROR("[ERROR] Converting UUID to string format is failed!");
            return -1;
        }
        std::snprintf(tmpId, QXFB_PKG_ID_SIZE, "%s%s", QXFB_PKG_PREFIX_TEMP, text);
        // _openFbPkg can also fail before any system call, for example on a path that is too long.
        // Without the reset, an EEXIST left from earlier would then look like a name clash and
        // cause pointless retries.
        errno = 0;
        // O_EXCL makes the creation fail if the name exists, so two writers can never share a
        // temporary file.
        const int fd = _openFbPkg(ctx, tmpId, O_RDWR | O_CREAT | O_EXCL);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    QXFB_ERROR("[ERROR] Opening file of package (%s) is failed!ErrorCode(%d %s)", tmpId, EEXIST,
               std::strerror(EEXIST));
    return -1;
}

int qx_fb_createTempFbPkg(const QX_FB_CTX *ctx, char tmpId[QXFB_PKG_ID_SIZE], uint8_t guid[16],
                          FbPkgTag *tag) {
    QXFB_LOG_NAME("qx_fb_openFbPkgForReadWrite");
    if (tag == nullptr) {
        QXFB_ERROR("[ERROR] Input data tag is invalid!");
        return -1;
    }
    FdGuard fd(qx_fb_createTempFile(ctx, tmpId, guid));
    if (fd.get() < 0) {
        QXFB_ERROR("[ERROR] Opening file of package (%s) for reading and writing is failed!",
                   tmpId != nullptr ? tmpId : "");
        return -1;
    }
    if (!_writeZeroTag(ctx, tmpId, fd, tag, qxfbLogName)) return -1;
    QXFB_DEBUG("[DEBUG] File of package (%s) has been successfully opened for writing!", tmpId);
    return fd.release();
}

// Logs as the close it is, with a sync.
int32_t qx_fb_commitFbPkg(int fd, FbPkgTag *tag) {
    return _closeWithTag(fd, tag, true, "qx_fb_closeFbPkg");
}

// Call it after the renames it is meant to secure. `ctx` is used unchecked and must not be null.
int32_t qx_fb_syncWorkDir(const QX_FB_CTX *ctx) {
    const int err = qxuf_syncDir(ctx->szWorkDir);
    if (err != 0) {
        QXFB_ERROR("[ERROR] Syncing working folder (%s) is failed! (%d) ErrorCode(%d %s)",
                   ctx->szWorkDir, QX_FB_ERR_PKG_OPEN_RW, err, std::strerror(err));
        return QX_FB_ERR_PKG_OPEN_RW;
    }
    return QX_FB_OK;
}

// Writes the tag without waiting for the disk, so a crash shortly afterwards may lose the update,
// such as a raised attempt count.
int32_t qx_fb_closeFbPkg(int fd, FbPkgTag *tag) { return _closeWithTag(fd, tag, false, __func__); }

int32_t qx_fb_countFbPkgAttempt(const QX_FB_CTX *ctx, const char *pkgId) {
    FbPkgTag tag;
    int err = 0;
    const int fd = qx_fb_openFbPkgForReadWrite(ctx, pkgId, 0, &tag, &err);
    if (fd < 0) return err == EROFS ? 1 : -1;
    ++tag.attempts;
    return qx_fb_closeFbPkg(fd, &tag);
}

int32_t qx_fb_dupFbPkgDataTag(const QX_FB_CTX *ctx, const char *pkgId, FbPkgTag *tag,
                              int *pErr) {
    FdGuard fd(qx_fb_openFbPkgForReadOnly(ctx, pkgId, tag, pErr));
    if (fd.get() < 0) {
        QXFB_ERROR("[ERROR] Opening file of package (%s) for reading is failed!", pkgId);
        return -1;
    }
    // Only read: the descriptor is closed without writing the tag back.
    return 0;
}

int qx_fb_savePkgDedupKey(const QX_FB_CTX *ctx, const char *pkgId, const char *key) {
    if (pkgId == nullptr) {
        QXFB_ERROR("[ERROR] Input package ID is invalid!");
        return 0;
    }
    if (key == nullptr) {
        QXFB_ERROR("[ERROR] Input arguments are invalid!");
        return 0;
    }
    char keyFileId[QXFB_PKG_ID_SIZE];
    qx_fb_genDedupKeyFileId(keyFileId, pkgId);
    // Written aside and renamed into place: a reader sees the whole key or
    // none.
    char tmpId[QXFB_PKG_ID_SIZE];
    uint8_t guid[16];
    FdGuard fd(qx_fb_createTempFile(ctx, tmpId, guid));
    if (fd.get() < 0) {
        QXFB_ERROR("[ERROR] Opening file of package (%s) for reading and writing is failed!",
                   keyFileId);
        return 0;
    }
    if (!qxuf_writeFull(fd.get(), key, QXFB_DEDUP_KEY_LEN) || qxuf_syncFd(fd.get()) != 0 ||
        qxuf_sys().close(fd.release()) != 0) {
        fd.reset();
        (void)qx_fb_deleteFbPkg(ctx, tmpId);
        QXFB_ERROR("[ERROR] Write dedup key of package (%s) failed!", pkgId);
        return 0;
    }
    if (qx_fb_replaceFbPkg(ctx, tmpId, keyFileId) != QX_FB_OK) {
        (void)qx_fb_deleteFbPkg(ctx, tmpId);
        QXFB_ERROR("[ERROR] Write dedup key of package (%s) failed!", pkgId);
        return 0;
    }
    return 1;
}

void qx_fb_forgetReadOnlyNote(const QX_FB_CTX *ctx) {
    const QX_FB_CTX *expected = ctx;
    (void)__atomic_compare_exchange_n(&sgpReadOnlyNoted, &expected, nullptr, false,
                                      __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

bool qx_fb_isPkgGone(int err) {
    return err == ENOENT || err == QXFB_PKG_BAD || err == QXFB_PKG_BAD_DIGEST;
}

// True when `text` is exactly `len` lower-case hex digits and then a NUL. A shorter string ends
// the loop at its NUL, which is no digit, so text[len] is read only after `len` digits: with `len`
// 4, "ab12" passes while "ab1", "AB12" and "ab123" fail.
bool qx_fb_isPkgHexText(const char *text, size_t len) {
    if (text == nullptr) return false;
    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return text[len] == '\0';
}

int qx_fb_getPkgDedupKey(const QX_FB_CTX *ctx, const char *pkgId, char key[QXFB_DEDUP_KEY_SIZE],
                         int *pErr) {
    _setErr(pErr, EINVAL);
    if (pkgId == nullptr) {
        QXFB_ERROR("[ERROR] Input package ID is invalid!");
        return 0;
    }
    if (key == nullptr) {
        QXFB_ERROR("[ERROR] Input arguments are invalid!");
        return 0;
    }
    char keyFileId[QXFB_PKG_ID_SIZE];
    qx_fb_genDedupKeyFileId(keyFileId, pkgId);
    std::memset(key, 0, QXFB_DEDUP_KEY_SIZE);
    FdGuard fd(_openFbPkg(ctx, keyFileId, O_RDONLY));
    if (fd.get() < 0) {
        // A link or anything but a regular file under the key's name is no
        // key.
        const int err = errno;
        _setErr(pErr, err == ELOOP || err == EINVAL ? QXFB_PKG_BAD : err);
        QXFB_ERROR("[ERROR] Opening dedup key file of package (%s) for reading failed!", pkgId);
        return 0;
    }
    // The key goes into a request path: anything but 40 lower-case hex
    // digits read whole counts as no key.
    int err = _preadWhole(fd.get(), key, QXFB_DEDUP_KEY_LEN, 0);
    if (err == kShortFile || (err == 0 && !qx_fb_isPkgHexText(key, QXFB_DEDUP_KEY_LEN))) {
        err = QXFB_PKG_BAD;
    }
    _setErr(pErr, err);
    if (err == QXFB_PKG_BAD) {
        std::memset(key, 0, QXFB_DEDUP_KEY_SIZE);
        QXFB_ERROR("[ERROR] Reading dedup key file of package (%s) failed!", pkgId);
        return 0;
    }
    if (err != 0) {
        std::memset(key, 0, QXFB_DEDUP_KEY_SIZE);
        QXFB_ERROR("[ERROR] Reading dedup key file of package (%s) failed! It stays for a later "
                   "try.ErrorCode(%d %s)",
                   pkgId, err, std::strerror(err));
        return 0;
    }
    return 1;
}

namespace {

// The engine's own dot files: a name that is one of the exact names, or
// begins with one of the prefixes.
const char *const kEngineDotNames[] = {".inuse", QXFB_BACKOFF_FILE, QXFB_BACKOFF_TEMP_FILE};
const char *const kEngineDotPrefixes[] = {".cfg.", ".cfg-tmp."};

const char *const kPackagePrefixes[] = {QXFB_PKG_PREFIX_BLOB, QXFB_PKG_PREFIX_FILE,
                                        QXFB_PKG_PREFIX_DUMP};
const char *const kCompanionPrefixes[] = {QXFB_PKG_PREFIX_HEADER, QXFB_PKG_PREFIX_DUPBLOB,
                                          QXFB_PKG_PREFIX_DEDUPKEY};

bool _hasAnyPrefix(const char *name, const char *const *prefixes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (std::strncmp(name, prefixes[i], std::strlen(prefixes[i])) == 0) return true;
    }
    return false;
}

// 8-4-4-4-12 lower-case hex digits, as qxuf_formatGuid writes them.
bool _isGuidText(const char *text) {
    static const size_t kDashes[] = {8, 13, 18, 23};
    if (std::strlen(text) != QXUF_GUID_TEXT_SIZE - 1) return false;
    size_t dash = 0;
    for (size_t i = 0; i < QXUF_GUID_TEXT_SIZE - 1; ++i) {
        if (dash < 4 && i == kDashes[dash]) {
            if (text[i] != '-') return false;
            ++dash;
        } else if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

FbFolderName qx_fb_classifyFolderName(const char *name) {
    if (name == nullptr || name[0] == '\0') return FbFolderName::kForeign;
    if (name[0] == '.') {
        for (const char *own : kEngineDotNames) {
            if (std::strcmp(name, own) == 0) return FbFolderName::kEngineDot;
        }
        return _hasAnyPrefix(name, kEngineDotPrefixes, 2) ? FbFolderName::kEngineDot
                                                           : FbFolderName::kOtherDot;
    }
    const size_t hexLen = QXFB_PKG_ID_MAX_LEN - 2;
    if (std::strlen(name) == QXFB_PKG_ID_MAX_LEN && qx_fb_isPkgHexText(name + 2, hexLen)) {
        if (_hasAnyPrefix(name, kPackagePrefixes, 3)) return FbFolderName::kPackage;
        if (_hasAnyPrefix(name, kCompanionPrefixes, 3)) return FbFolderName::kCompanion;
    }
    if (std::strncmp(name, QXFB_PKG_PREFIX_TEMP, 2) == 0 && _isGuidText(name + 2)) {
        return FbFolderName::kTemp;
    }
    return FbFolderName::kForeign;
}

void qx_fb_genFbPkgId(char out[QXFB_PKG_ID_SIZE], int dumpFlag, const char *hexText) {
    if (out == nullptr) return;
    // Only the value 1 selects the dump prefix; any other non-zero flag gives a file ID.
    const char *prefix = dumpFlag == 1 ? QXFB_PKG_PREFIX_DUMP : QXFB_PKG_PREFIX_FILE;
    std::snprintf(out, QXFB_PKG_ID_SIZE, "%s%s", prefix, hexText != nullptr ? hexText : "");
}

// Swaps the two-character prefix of a package ID for the key prefix, so "f.ab12" leaves "ab12"
// behind it. IDs that differ only in their prefix therefore map to the same key file. A null ID or
// one shorter than two characters yields the bare prefix.
void qx_fb_genDedupKeyFileId(char out[QXFB_PKG_ID_SIZE], const char *pkgId) {
    if (out == nullptr) return;
    const char *rest = "";
    if (pkgId != nullptr && pkgId[0] != '\0' && pkgId[1] != '\0') rest = pkgId + 2;
    std::snprintf(out, QXFB_PKG_ID_SIZE, "%s%s", QXFB_PKG_PREFIX_DEDUPKEY, rest);
}

// Dumps count as files here; use qx_fb_isDumpPkg to tell them apart. Only the first two characters
// are looked at, so the rest of the ID may be malformed.
int qx_fb_isFilePkg(const char *pkgId) {
    if (pkgId == nullptr) return 0;
    return std::strncmp(pkgId, QXFB_PKG_PREFIX_FILE, 2) == 0 ||
                   std::strncmp(pkgId, QXFB_PKG_PREFIX_DUMP, 2) == 0
               ? 1
               : 0;
}

int qx_fb_isDumpPkg(const char *pkgId) {
    if (pkgId == nullptr) return 0;
    return std::strncmp(pkgId, QXFB_PKG_PREFIX_DUMP, 2) == 0 ? 1 : 0;
}
