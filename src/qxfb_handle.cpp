#include "qxfb_handle.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qxfb_crypt.h"
#include "qxfb_log.h"
#include "qxfb_pkg.h"
#include "qxfb_store.h"
#include "util/qxuf_proc.h"
#include "util/qxuf_sys.h"

// ---- Handles and properties ----------------------------------------------

namespace {

constexpr uint32_t kSidMaxSize = 128;  // SID data with its NUL
// X-HEADER keys up to this length (with its NUL) need no allocation.
constexpr uint32_t kShortKeySize = 16;

// Header keys of the property IDs 0-11.
const char *const kPropKeys[] = {"SID",   "PID", "PVer", "PLC",    "PPf",     "OSName",
                                 "OSVer", "MID", "MVer", "IPList", "MACList", "ICat"};
constexpr uint32_t kPropKeyCount = sizeof kPropKeys / sizeof kPropKeys[0];

// Takes the caller's name so that the log entry is attributed to the property function rather than
// to this helper.
int32_t _unknownProp(const char *func, uint32_t propId) {
    QXFB_LOG_AS(func, QX_FB_LOG_ERROR, "[ERROR] Handle propperty ID (%d) is unknown! (%d)",
                static_cast<int>(propId), QX_FB_ERR_PROP_ID);
    return QX_FB_ERR_PROP_ID;
}

// X-HEADER "name=value": every line of "X-name" is removed when the value
// is empty; otherwise one more line is added.
int32_t _setXHeader(FbHandle *handle, const char *data, uint32_t size) {
    // `data` must be null-terminated, and `size` counts that NUL. The first '=' splits name from
    // value, so a value may itself contain '='.
    const char *eq = std::strchr(data, '=');
    if (eq == nullptr) {
        QXFB_LOG_AS("qx_fb_setHandleProp", QX_FB_LOG_ERROR,
                    "[ERROR] Format of property (%d) is incorrect! (%d)",
                    static_cast<int>(QX_FB_HANDLE_PROP_X_HEADER), QX_FB_ERR_PROP_FORMAT);
        return QX_FB_ERR_PROP_FORMAT;
    }
    const size_t nameLen = static_cast<size_t>(eq - data);
    const size_t keySize = nameLen + 3;  // "X-", name, NUL
    char shortKey[kShortKeySize];
    char *key = shortKey;
    // With 16 bytes on the stack, names of up to 13 characters need no allocation; the "X-" prefix
    // and the NUL take the other 3.
    if (keySize > sizeof shortKey) {
        key = static_cast<char *>(std::malloc(keySize));
        if (key == nullptr) {
            QXFB_LOG_AS("qx_fb_setHandleProp", QX_FB_LOG_ERROR,
                        "[ERROR] Allocating memory for data of property (%d) is failed! (%d)",
                        static_cast<int>(QX_FB_HANDLE_PROP_X_HEADER), QX_FB_ERR_NO_MEMORY);
            return QX_FB_ERR_NO_MEMORY;
        }
    }
    key[0] = 'X';
    key[1] = '-';
    std::memcpy(key + 2, data, nameLen);
    key[nameLen + 2] = '\0';
    const char *value = eq + 1;
    // Still counts the NUL: "Lang=en" has size 8 and nameLen 4, which gives 3 for "en" and its
    // NUL. "Lang=" has size 6 and gives 1, the empty value that selects the purge below.
    const uint32_t valueSize = size - static_cast<uint32_t>(nameLen) - 1;
    int32_t rc;
    if (valueSize == 1) {
        rc = qx_fb_purgeHeader(handle, key);
    } else {
        rc = qx_fb_insertHeader(handle, key, value, valueSize);
    }
    if (key != shortKey) std::free(key);
    return rc;
}

// ---- Handles per process (shared-context mode) ----------------------------
//
// Called with the handle pool mutex held.

// The record of the calling process; with `create`, a free record is taken
// for it when it has none. null when it has none (the table full).
HandleProcRecord *_ownRecord(QX_FB_CTX *ctx, bool create) {
    const pid_t self = getpid();
    const uint64_t start = qxuf_selfStartTime();
    HandleProcRecord *free = nullptr;
    for (HandleProcRecord &r : ctx->handleProcs) {
        // A start time of 0 could not be read (no descriptor for /proc at
        // the time): the PID alone tells the record, and the time is filled
        // in once it is known.
        if (r.pid == self && (r.nStartTime == start || r.nStartTime == 0 || start == 0)) {
            if (r.nStartTime == 0) r.nStartTime = start;
            return &r;
        }
        if (r.pid == 0 && free == nullptr) free = &r;
    }
    if (!create || free == nullptr) return nullptr;
    free->pid = self;
    free->nStartTime = start;
    free->nCount = 0;
    return free;
}

// Subtracts the handles of every process that has ended from the count.
// true when any were reclaimed.
bool _reclaimDeadRecords(QX_FB_CTX *ctx) {
    bool reclaimed = false;
    for (HandleProcRecord &r : ctx->handleProcs) {
        if (r.pid == 0 || qxuf_isProcessAlive(r.pid, r.nStartTime)) continue;
        if (r.nCount > 0) {
            QXFB_WARN("[WARN] %u handle(s) of process %d that has ended are reclaimed", r.nCount,
                      static_cast<int>(r.pid));
            ctx->nHandleCount = r.nCount >= ctx->nHandleCount ? 0 : ctx->nHandleCount - r.nCount;
            reclaimed = true;
        }
        r = HandleProcRecord{};
    }
    return reclaimed;
}

}  // namespace

uint32_t qx_fb_reclaimHandles(QX_FB_CTX *ctx) {
    if (!ctx->bSharedRecord) {
        HandlePoolLock lock(ctx);
        return ctx->nHandleCount;
    }
    HandlePoolLock lock(ctx);
    if (_reclaimDeadRecords(ctx)) __atomic_store_n(&ctx->bOrphanTemps, 1, __ATOMIC_RELEASE);
    if (ctx->nHandleCount == 0 && __atomic_load_n(&ctx->bOrphanTemps, __ATOMIC_ACQUIRE) != 0) {
        BlobTransLock trans(ctx);
        qx_fb_storeRemoveOrphanTemps(ctx);
        __atomic_store_n(&ctx->bOrphanTemps, 0, __ATOMIC_RELEASE);
    }
    return ctx->nHandleCount;
}

int32_t qx_fb_createHandle(QX_FB_CTX *ctx, FbHandle **ppHandle) {
    auto *handle = static_cast<FbHandle *>(std::calloc(1, sizeof(FbHandle)));
    if (handle == nullptr) {
        QXFB_ERROR("[ERROR] Allocating memory for feedback handle is failed! (%d)",
                   QX_FB_ERR_NO_MEMORY);
        return QX_FB_ERR_NO_MEMORY;
    }
    handle->ctx = ctx;
    if (qx_fb_initHeader(handle) != QX_FB_OK) {
        std::free(handle);
        QXFB_FATAL("[FATAL] Extending memory for header buffer is failed! (%d)",
                   QX_FB_ERR_HEADER_EXTEND);
        return QX_FB_ERR_HEADER_EXTEND;
    }
    {
        HandlePoolLock lock(ctx);
        ++ctx->nHandleCount;
        if (ctx->bSharedRecord) {
            HandleProcRecord *own = _ownRecord(ctx, true);
            if (own == nullptr) {
                // Counted, but not reclaimable should this process die.
                if (_reclaimDeadRecords(ctx)) {
                    __atomic_store_n(&ctx->bOrphanTemps, 1, __ATOMIC_RELEASE);
                }
                own = _ownRecord(ctx, true);
            }
            if (own != nullptr) {
                ++own->nCount;
            } else {
                QXFB_WARN("[WARN] More than %u processes hold handles: this one's can not be "
                          "reclaimed should it end without destroying them",
                          QXFB_HANDLE_PROC_MAX);
            }
        }
    }
    *ppHandle = handle;
    QXFB_INFO("[INFO] Feedback handle has been successfully created!");
    return QX_FB_OK;
}

int32_t qx_fb_freeHandle(FbHandle **ppHandle) {
    QXFB_LOG_NAME("qx_fb_destroyHandle");
    FbHandle *handle = *ppHandle;
    QX_FB_CTX *ctx = handle->ctx;
    std::free(handle);
    *ppHandle = nullptr;
    {
        HandlePoolLock lock(ctx);
        if (ctx->nHandleCount > 0) --ctx->nHandleCount;
        if (ctx->bSharedRecord) {
            HandleProcRecord *own = _ownRecord(ctx, false);
            if (own != nullptr && own->nCount > 0 && --own->nCount == 0) *own = HandleProcRecord{};
        }
    }
    QXFB_INFO("[INFO] Feedback handle has been successfully destroyed!");
    return QX_FB_OK;
}

// IDs covered by kPropKeys hold a single value that is replaced; X-HEADER may hold several lines.
// `size` includes the terminating NUL, so a SID of 127 characters passes and one of 128 is
// refused.
int32_t qx_fb_setHandleProp(FbHandle *handle, uint32_t propId, const char *data, uint32_t size) {
    int32_t rc;
    if (propId < kPropKeyCount) {
        if (propId == QX_FB_HANDLE_PROP_SID && size > kSidMaxSize) {
            QXFB_ERROR("[ERROR] Input data for property (%d) is too long! (%d)",
                       static_cast<int>(propId), QX_FB_ERR_PROP_TOO_LONG);
            return QX_FB_ERR_PROP_TOO_LONG;
        }
        // Old lines go first because qx_fb_insertHeader appends and lookups return the first
        // match; without the purge a read would keep finding the old value. The purge result can
        // be ignored, since it fails only for a null or empty key.
        const char *key = kPropKeys[propId];
        (void)qx_fb_purgeHeader(handle, key);
        rc = qx_fb_insertHeader(handle, key, data, size);
    } else if (propId == QX_FB_HANDLE_PROP_X_HEADER) {
        rc = _setXHeader(handle, data, size);
        // These two errors have already been logged where they arose, so they skip the general
        // message below.
        if (rc == QX_FB_ERR_PROP_FORMAT || rc == QX_FB_ERR_NO_MEMORY) return rc;
    } else {
        return _unknownProp(__func__, propId);
    }
    if (rc != QX_FB_OK) {
        QXFB_ERROR("[ERROR] Setting data for property (%d) is failed! (%d)",
                   static_cast<int>(propId), rc);
        return rc;
    }
    QXFB_INFO("[INFO] Data for property (%d) has been successfully set!", static_cast<int>(propId));
    return QX_FB_OK;
}

// `*pSize` is the capacity on entry and the needed size, NUL included, on return. A null `buf`
// therefore serves as a size query: it yields QX_FB_ERR_PROP_BUFFER_SIZE with `*pSize` filled in.
// When the property is not set, `*pSize` stays unchanged.
int32_t qx_fb_getHandleProp(FbHandle *handle, uint32_t propId, char *buf, uint32_t *pSize) {
    if (propId == QX_FB_HANDLE_PROP_X_HEADER) {
        QXFB_WARN("[WARN] Gettign X-HEADER property is not supported! (%d)",
                  QX_FB_ERR_PROP_GET_UNSUPPORTED);
        return QX_FB_ERR_PROP_GET_UNSUPPORTED;
    }
    if (propId >= kPropKeyCount) return _unknownProp(__func__, propId);
    const uint8_t *escaped = nullptr;
    uint32_t escapedLen = 0;
    if (qx_fb_findHeaderValue(handle, kPropKeys[propId], &escaped, &escapedLen) != QX_FB_OK) {
        QXFB_ERROR("[ERROR] Property (%d) has not been set yet! (%d)", static_cast<int>(propId),
                   QX_FB_ERR_PROP_NOT_SET);
        return QX_FB_ERR_PROP_NOT_SET;
    }
    // Decoding never lengthens a value, so the escaped length plus a NUL is enough. The value is
    // decoded here first because its real size is known only afterwards: "a%b" is stored as
    // "a%25b" (5 bytes), decodes to 3 and requires 4.
    auto *value = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(escapedLen) + 1));
    if (value == nullptr) {
        QXFB_ERROR("[ERROR] Allocating memory for header value buffer is failed! (%d)",
                   QX_FB_ERR_NO_MEMORY);
        return QX_FB_ERR_NO_MEMORY;
    }
    const uint32_t required = qx_fb_decodeHeaderValue(escaped, escapedLen, value) + 1;
    const bool fits = buf != nullptr && required <= *pSize;
    // The copy is all or nothing; a buffer that is too small is left untouched.
    if (fits) std::memcpy(buf, value, required);
    std::free(value);
    *pSize = required;
    if (!fits) {
        QXFB_ERROR("[ERROR] Required buffer size for property (%d) is (%u)! (%d)",
                   static_cast<int>(propId), required, QX_FB_ERR_PROP_BUFFER_SIZE);
        return QX_FB_ERR_PROP_BUFFER_SIZE;
    }
    QXFB_INFO("[INFO] Data for property (%d) has been successfully retrieved!",
              static_cast<int>(propId));
    return QX_FB_OK;
}

// Relies on the flag bits kept by qx_fb_insertHeader and qx_fb_purgeHeader. The table order
// decides which code is returned when several properties are missing: with SID and PLC both
// absent, the SID code is returned. Internal handles are exempt.
int32_t qx_fb_verifyHandleRequiredProp(const FbHandle *handle) {
    if ((handle->flags & QX_FB_HANDLE_FLAG_INTERNAL) != 0) return QX_FB_OK;
    static const struct {
        uint32_t bit;
        int32_t code;
    } kRequired[] = {
        {QX_FB_HANDLE_FLAG_SID, QX_FB_ERR_SID_NOT_SET},
        {QX_FB_HANDLE_FLAG_PID, QX_FB_ERR_PID_NOT_SET},
        {QX_FB_HANDLE_FLAG_PVER, QX_FB_ERR_PVER_NOT_SET},
        {QX_FB_HANDLE_FLAG_PLC, QX_FB_ERR_PLC_NOT_SET},
        {QX_FB_HANDLE_FLAG_PPF, QX_FB_ERR_PPF_NOT_SET},
    };
    for (const auto &r : kRequired) {
        if ((handle->flags & r.bit) == 0) {
            QXFB_ERROR("[ERROR] Required property has been set yet! (%d)", r.code);
            return r.code;
        }
    }
    return QX_FB_OK;
}

// ---- Header buffer -------------------------------------------------------

namespace {

constexpr uint8_t kLineFeed = 0x0A;

// Grows the header buffer by `increment` zero-filled bytes, keeping its
// content and the offset of hdrEnd.
int32_t _extendHeaderMem(FbHandle *handle, uint32_t increment) {
    const uint32_t oldCap = handle->hdrCap;
    // Summed in 64 bits so that a capacity beyond 32 bits is detected instead of wrapping to a
    // small allocation.
    const uint64_t newCap64 = static_cast<uint64_t>(oldCap) + increment;
    uint8_t *buf = nullptr;
    if (newCap64 <= UINT32_MAX) {
        buf = static_cast<uint8_t *>(std::calloc(1, static_cast<size_t>(newCap64)));
    }
    // The old buffer has not been touched at this point, so after a failure the handle keeps its
    // header and stays usable.
    if (buf == nullptr) {
        QXFB_ERROR("[ERROR] Allocating memory for extending header buffer is failed!");
        return QX_FB_ERR_FAILURE;
    }
    const uint32_t newCap = static_cast<uint32_t>(newCap64);
    if (handle->hdrBuf != nullptr) {
        // hdrEnd points into the buffer about to be freed, so its offset is taken first and
        // applied to the new one. Other pointers into the header, such as those from
        // qx_fb_findHeaderValue, become invalid here.
        const size_t used = static_cast<size_t>(handle->hdrEnd - handle->hdrBuf);
        std::memcpy(buf, handle->hdrBuf, oldCap);
        std::free(handle->hdrBuf);
        handle->hdrEnd = buf + used;
    } else {
        handle->hdrEnd = buf;
    }
    handle->hdrBuf = buf;
    handle->hdrCap = newCap;
    QXFB_DEBUG("[DEBUG] Memory for header buffer has been successfully extended from (%u) to (%u)!",
               oldCap, newCap);
    return QX_FB_OK;
}

bool _isKeyChar(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
}

// True when the line starting at `line` (ending before `end`) begins with
// key immediately followed by '='.
bool _lineHasKey(const uint8_t *line, const uint8_t *end, const char *key, size_t keyLen) {
    // The strict length test keeps line[keyLen] inside the line. Requiring '=' right there stops
    // "PID" from matching a line such as "PIDX=1". The comparison is case-sensitive.
    return static_cast<size_t>(end - line) > keyLen && std::memcmp(line, key, keyLen) == 0 &&
           line[keyLen] == '=';
}

}  // namespace

// Placed after header lines, which each end in a line feed, this single byte forms an empty line.
const uint8_t QX_FB_HEADER_BLOCK_END[1] = {kLineFeed};

int32_t qx_fb_initHeader(FbHandle *handle) {
    if (_extendHeaderMem(handle, QX_FB_HEADER_INITIAL_CAP) != QX_FB_OK) {
        return QX_FB_ERR_HEADER_EXTEND;
    }
    // The first line is all spaces and has no '=', so no key lookup matches it. It is slack for
    // qx_fb_writeHeaderBlock, which cuts up to 7 bytes off the front to reach a multiple of 8; the
    // padding must hold at least 7 spaces, or that cut would reach the line feed or real header
    // data.
    std::memset(handle->hdrBuf, ' ', QX_FB_HEADER_PADDING_LEN - 1);
    handle->hdrBuf[QX_FB_HEADER_PADDING_LEN - 1] = kLineFeed;
    handle->hdrEnd = handle->hdrBuf + QX_FB_HEADER_PADDING_LEN;
    return QX_FB_OK;
}

void qx_fb_freeHeader(FbHandle *handle) {
    std::free(handle->hdrBuf);
    handle->hdrBuf = nullptr;
    handle->hdrEnd = nullptr;
    handle->hdrCap = 0;
}

// Keeping '=' and line feeds out of keys is what lets a line be split at its first '=' and found
// by scanning for line feeds.
int qx_fb_isValidHeaderKey(const char *key) {
    if (key == nullptr || key[0] == '\0') return 0;
    for (const char *p = key; *p != '\0'; ++p) {
        if (!_isKeyChar(static_cast<uint8_t>(*p))) return 0;
    }
    return 1;
}

// Returns 0 for keys that are not required, so callers can set or clear the result in the flags
// without a test.
uint32_t qx_fb_requiredHeaderBit(const char *key) {
    static const struct {
        const char *key;
        uint32_t bit;
    } kRequired[] = {
        {"SID", QX_FB_HANDLE_FLAG_SID},   {"PID", QX_FB_HANDLE_FLAG_PID},
        {"PVer", QX_FB_HANDLE_FLAG_PVER}, {"PLC", QX_FB_HANDLE_FLAG_PLC},
        {"PPf", QX_FB_HANDLE_FLAG_PPF},
    };
    if (key == nullptr) return 0;
    for (const auto &r : kRequired) {
        if (std::strcmp(key, r.key) == 0) return r.bit;
    }
    return 0;
}

// Escapes the two bytes that would break the format: a line feed would end the line early, and a
// bare '%' would make decoding ambiguous. "50%" followed by a line feed becomes "50%25%0A". `dst`
// needs room for 3 * len bytes; no NUL is added.
uint32_t qx_fb_escapeHeaderValue(const uint8_t *src, uint32_t len, uint8_t *dst) {
    uint8_t *out = dst;
    for (uint32_t i = 0; i < len; ++i) {
        const uint8_t c = src[i];
        if (c == '%') {
            *out++ = '%';
            *out++ = '2';
            *out++ = '5';
        } else if (c == kLineFeed) {
            *out++ = '%';
            *out++ = '0';
            *out++ = 'A';
        } else {
            *out++ = c;
        }
    }
    return static_cast<uint32_t>(out - dst);
}

// Reverses qx_fb_escapeHeaderValue. Just "%25" and "%0A" are decoded; other sequences, such as
// "%41" or a '%' among the last two bytes, are copied as they are. `dst` needs len + 1 bytes for
// the added NUL, which the result does not count.
uint32_t qx_fb_decodeHeaderValue(const uint8_t *src, uint32_t len, uint8_t *dst) {
    uint32_t n = 0;
    uint32_t i = 0;
    while (i < len) {
        if (src[i] == '%' && len - i >= 3) {
            if (src[i + 1] == '2' && src[i + 2] == '5') {
                dst[n++] = '%';
                i += 3;
                continue;
            }
            if (src[i + 1] == '0' && src[i + 2] == 'A') {
                dst[n++] = kLineFeed;
                i += 3;
                continue;
            }
        }
        dst[n++] = src[i++];
    }
    dst[n] = 0;
    return n;
}

// Appends one line without looking for existing ones with the same key; replacing is up to the
// caller. `size` must count the value's NUL, so an empty value has size 1 and is stored as "key=".
int32_t qx_fb_insertHeader(FbHandle *handle, const char *key, const void *value, uint32_t size) {
    if (!qx_fb_isValidHeaderKey(key)) {
        QXFB_ERROR("[ERROR] Input parameter of header key is invalid! (%d)",
                   QX_FB_ERR_INVALID_PARAM);
        return QX_FB_ERR_INVALID_PARAM;
    }
    if (value == nullptr) {
        QXFB_ERROR("[ERROR] Input parameter of header value is invalid! (%d)",
                   QX_FB_ERR_INVALID_PARAM);
        return QX_FB_ERR_INVALID_PARAM;
    }
    const auto *val = static_cast<const uint8_t *>(value);
    // A 0 before the last byte would end the text scans early and hide every
    // later line, so such a value is refused like one without its NUL.
    if (size == 0 || val[size - 1] != 0 || std::memchr(val, 0, size - 1) != nullptr) {
        QXFB_ERROR("[ERROR] Input header value is not null-ended! (%d)",
                   QX_FB_ERR_NOT_NULL_ENDED);
        return QX_FB_ERR_NOT_NULL_ENDED;
    }

    // Worst case: every byte is '%' or a line feed and grows to three.
    const uint64_t escCap = static_cast<uint64_t>(size) * 3;
    uint8_t *esc = nullptr;
    if (escCap <= UINT32_MAX) {
        esc = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(escCap)));
    }
    if (esc == nullptr) {
        QXFB_ERROR("[ERROR] Allocating memory for encoded header buffer is failed! (%d)",
                   QX_FB_ERR_NO_MEMORY);
        return QX_FB_ERR_NO_MEMORY;
    }
    // The final 0 is escaped too and counted once in E.
    const uint32_t escLen = qx_fb_escapeHeaderValue(val, size, esc);  // E
    const size_t keyLen = std::strlen(key);
    // escLen counts the NUL, which is not stored, so its place pays for the '=' and the extra 1
    // for the line feed. PID with value "7" gives 3 + 2 + 1 = 6, the length of "PID=7" and its
    // line feed.
    const uint64_t lineLen = keyLen + static_cast<uint64_t>(escLen) + 1;  // N
    const uint64_t used = handle->hdrBuf != nullptr
                              ? static_cast<uint64_t>(handle->hdrEnd - handle->hdrBuf)
                              : 0;
    // The extra 1 keeps at least one 0 byte behind the last line, so the buffer can also be read
    // as a null-terminated string.
    if (used + 1 + lineLen > handle->hdrCap) {
        // Rounds up to the next multiple of the initial capacity, strictly above lineLen, so a
        // single extension fits the line and the 0 after it whatever space was left.
        const uint64_t increment = (lineLen / QX_FB_HEADER_INITIAL_CAP) * QX_FB_HEADER_INITIAL_CAP +
                                   QX_FB_HEADER_INITIAL_CAP;
        if (increment > UINT32_MAX ||
            _extendHeaderMem(handle, static_cast<uint32_t>(increment)) != QX_FB_OK) {
            std::free(esc);
            QXFB_FATAL("[FATAL] Extending memory for header buffer is failed! (%d)",
                       QX_FB_ERR_HEADER_EXTEND);
            return QX_FB_ERR_HEADER_EXTEND;
        }
    }

    // Taken after the possible extension, which moves the buffer. Everything that can fail is done
    // by now, so a line is never left half written.
    uint8_t *p = handle->hdrEnd;
    std::memcpy(p, key, keyLen);
    p += keyLen;
    *p++ = '=';
    std::memcpy(p, esc, escLen - 1);
    p += escLen - 1;
    *p++ = kLineFeed;
    handle->hdrEnd = p;
    std::free(esc);

    handle->flags |= qx_fb_requiredHeaderBit(key);
    QXFB_INFO("[INFO] Header (%s) has been successfully inserted!", key);
    return QX_FB_OK;
}

// Removes every line with the key, not just the first. Finding none still counts as success, which
// lets qx_fb_setHandleProp call it before a first insertion.
int32_t qx_fb_purgeHeader(FbHandle *handle, const char *key) {
    if (key == nullptr || key[0] == '\0') {
        QXFB_ERROR("[ERROR] Input parameter of header key is invalid! (%d)",
                   QX_FB_ERR_INVALID_PARAM);
        return QX_FB_ERR_INVALID_PARAM;
    }
    const size_t keyLen = std::strlen(key);
    uint32_t removed = 0;
    uint8_t *pos = handle->hdrBuf;
    while (pos != nullptr && pos < handle->hdrEnd) {
        auto *lf = static_cast<uint8_t *>(
            std::memchr(pos, kLineFeed, static_cast<size_t>(handle->hdrEnd - pos)));
        if (lf == nullptr) break;
        if (_lineHasKey(pos, lf, key, keyLen)) {
            const size_t tail = static_cast<size_t>(handle->hdrEnd - (lf + 1));
            const size_t lineLen = static_cast<size_t>(lf + 1 - pos);
            // The ranges may overlap, hence memmove. The following line now starts at `pos`, so
            // the loop continues without advancing; stepping on would miss a second matching line
            // directly behind the first.
            std::memmove(pos, lf + 1, tail);
            // Clear the vacated bytes so that everything from hdrEnd on is 0.
            std::memset(pos + tail, 0, lineLen);
            handle->hdrEnd = pos + tail;
            ++removed;
            continue;
        }
        pos = lf + 1;
    }
    // Cleared even when nothing was removed, which is correct because no line with this key
    // remains.
    handle->flags &= ~qx_fb_requiredHeaderBit(key);
    QXFB_INFO("[INFO] %u entities of header (%s) have been successfully purged!", removed, key);
    return QX_FB_OK;
}

// Yields the value still escaped and not null-terminated, as a pointer into the handle's buffer.
// It holds only until the header is next changed or freed, so decode or copy it first. The outputs
// are untouched when nothing is found.
int32_t qx_fb_findHeaderValue(const FbHandle *handle, const char *key, const uint8_t **pValue,
                              uint32_t *pLen) {
    if (key == nullptr || key[0] == '\0') return QX_FB_ERR_INVALID_PARAM;
    const size_t keyLen = std::strlen(key);
    const uint8_t *pos = handle->hdrBuf;
    while (pos != nullptr && pos < handle->hdrEnd) {
        const auto *lf = static_cast<const uint8_t *>(
            std::memchr(pos, kLineFeed, static_cast<size_t>(handle->hdrEnd - pos)));
        if (lf == nullptr) break;
        if (_lineHasKey(pos, lf, key, keyLen)) {
            *pValue = pos + keyLen + 1;
            *pLen = static_cast<uint32_t>(lf - *pValue);
            return QX_FB_OK;
        }
        pos = lf + 1;
    }
    return QX_FB_ERR_PROP_NOT_SET;
}

// ---- Header block of a BLOB package ----------------------------------------

uint32_t qx_fb_headerBlockLen(const FbHandle *handle, uint32_t tailLen) {
    const uint32_t total = static_cast<uint32_t>(handle->hdrEnd - handle->hdrBuf) + tailLen;
    // Rounds down, since the surplus is cut from the padding: 45 header bytes and a tail of 6 make
    // 51, giving 48. The result must agree with what qx_fb_writeHeaderBlock writes, because it
    // sizes the buffer.
    return total - total % 8;
}

uint32_t qx_fb_writeHeaderBlock(const FbHandle *handle, const uint8_t *tail, uint32_t tailLen,
                                uint8_t *dst) {
    // `dst` must hold qx_fb_headerBlockLen bytes for the same tailLen. The handle's own buffer
    // stays in clear and unchanged, since joining and encrypting happen in `dst`.
    const uint32_t used = static_cast<uint32_t>(handle->hdrEnd - handle->hdrBuf);
    // Cutting at the front keeps the header lines and the tail whole. With used = 45 and tailLen =
    // 6, drop is 3 and len 48: 42 header bytes are copied, then the 6 tail bytes.
    const uint32_t drop = (used + tailLen) % 8;  // D, spaces of the padding line
    const uint32_t len = used + tailLen - drop;  // L
    std::memcpy(dst, handle->hdrBuf + drop, used - drop);
    if (tailLen > 0) std::memcpy(dst + (used - drop), tail, tailLen);
    qx_fb_encryptInfo(dst, len);
    return len;
}

int32_t qx_fb_buildHeaderBlock(const FbHandle *handle, const uint8_t *tail, uint32_t tailLen,
                               uint8_t **ppBlock, uint32_t *pLen) {
    // On success the caller owns the block and releases it with std::free; on failure neither
    // output is set.
    const uint32_t len = qx_fb_headerBlockLen(handle, tailLen);
    // At least one byte, so that an empty block still yields a buffer.
    auto *block = static_cast<uint8_t *>(std::malloc(len > 0 ? len : 1));
    if (block == nullptr) return QX_FB_ERR_NO_MEMORY;
    qx_fb_writeHeaderBlock(handle, tail, tailLen, block);
    *ppBlock = block;
    *pLen = len;
    return QX_FB_OK;
}

// ---- Header backup -----------------------------------------------------------

int32_t qx_fb_backupHeader(const FbHandle *handle, FbHeaderBackup *backup) {
    *backup = FbHeaderBackup{};
    uint8_t *copy = nullptr;
    // Copies the whole capacity rather than just the used part, so the zero bytes behind hdrEnd
    // are there again after a restore.
    if (handle->hdrBuf != nullptr && handle->hdrCap > 0) {
        copy = static_cast<uint8_t *>(std::malloc(handle->hdrCap));
        if (copy == nullptr) return QX_FB_ERR_HEADER_BACKUP;
        std::memcpy(copy, handle->hdrBuf, handle->hdrCap);
    }
    backup->flags = handle->flags;
    backup->hdrCap = copy != nullptr ? handle->hdrCap : 0;
    backup->hdrBuf = copy;
    // Stored as an offset because hdrEnd itself points into the handle's buffer, not into the
    // copy.
    backup->endOffset = copy != nullptr ? static_cast<uint32_t>(handle->hdrEnd - handle->hdrBuf) : 0;
    return QX_FB_OK;
}

// Moves the saved buffer into the handle instead of copying it, so it cannot fail. The current
// header is freed, and lines inserted since the backup are lost along with their flag bits.
// Emptying the backup leaves the handle as sole owner, so a later qx_fb_freeHeaderBackup does not
// free the buffer in use.
void qx_fb_restoreHeader(FbHandle *handle, FbHeaderBackup *backup) {
    handle->flags = backup->flags;
    std::free(handle->hdrBuf);
    handle->hdrBuf = backup->hdrBuf;
    handle->hdrCap = backup->hdrCap;
    handle->hdrEnd = backup->hdrBuf != nullptr ? backup->hdrBuf + backup->endOffset : nullptr;
    *backup = FbHeaderBackup{};
}

// For a backup that is not restored. Harmless on an emptied one, because std::free accepts null.
void qx_fb_freeHeaderBackup(FbHeaderBackup *backup) {
    std::free(backup->hdrBuf);
    *backup = FbHeaderBackup{};
}
