// Import of internal data on arbitrary bytes, into a handle of a context in
// a temporary folder. After every input:
// - a refused import leaves the handle empty, no file in the folder and the
//   batch pool untouched;
// - an accepted import holds a BLOB first and file contents after it, each
//   package in its own "t." file, with the batch pool charged exactly their
//   payload bytes; the handle is then sent with a callback that takes the
//   feedback over, which exercises the internal-data send and the
//   composition, and must leave the folder empty again.
//
// Input: the first byte chooses how the rest becomes internal data:
//   0 the bytes as they are (nearly always refused by the checksum);
//   1 the bytes with a correct checksum appended;
//   2 records (kind, size, payload...) packed as real tag blocks, then the
//     checksum, so that the walk over the packages is reached.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/qxfb_sha1.h"
#include "qxfb_ctx.h"
#include "qxfb_data.h"
#include "qxfb_handle.h"
#include "qxfb_pkg.h"
#include "qxfb_service.h"
#include "qxfbeng.h"

namespace {

char gDir[64];
QX_FB_CTX *gCtx = nullptr;
FbHandle *gHandle = nullptr;
int gCallbackCalls = 0;

const char kGuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

int takeOver(uint32_t, const uint8_t *data, uint32_t size) {
    ++gCallbackCalls;
    // The buffer is the composed feedback: it must import again.
    if (data == nullptr || size < 21) abort();
    return 1;
}

void fail(const char *what) {
    fprintf(stderr, "internal_data_fuzz: %s\n", what);
    abort();
}

// Number of names in the working folder other than its lock file.
int folderEntries(bool tempOnly) {
    DIR *d = opendir(gDir);
    if (d == nullptr) fail("working folder gone");
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (!tempOnly || std::strncmp(e->d_name, "t.", 2) == 0) ++n;
    }
    closedir(d);
    return n;
}

uint32_t poolUsed() {
    BatchPoolLock lock(gCtx);
    return gCtx->nBatchPoolUsed;
}

void removeFolder() {
    if (gCtx != nullptr) {
        if (gHandle != nullptr) (void)qx_fb_destroyHandle(&gHandle);
        (void)QX_FB_freeCtx(&gCtx);
    }
    QX_FB_uninitEng();
    DIR *d = opendir(gDir);
    if (d != nullptr) {
        while (struct dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            std::string path = std::string(gDir) + "/" + e->d_name;
            unlink(path.c_str());
        }
        closedir(d);
    }
    rmdir(gDir);
}

uint32_t getU16(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

// Mode 2: each record is kind (1 byte), size (2 bytes), then up to `size`
// payload bytes from the input. A kind byte with bit 7 set marks a record
// whose tag block gets one byte flipped.
std::string buildRecords(const uint8_t *p, size_t n) {
    std::string out;
    size_t i = 0;
    while (i + 3 <= n) {
        const uint8_t kindByte = p[i];
        const uint32_t size = getU16(p + i + 1);
        i += 3;
        FbPkgTag tag{};
        tag.kind = kindByte & 0x7Fu;
        if (tag.kind > 3) tag.kind = kindByte;  // occasionally an odd kind
        tag.size = size;
        const size_t avail = n - i < size ? n - i : size;
        sha1(p + i, static_cast<uint32_t>(avail), tag.digest);
        uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];
        if (_packFbPkgTag(&tag, block) != 0) fail("packing a tag failed");
        if ((kindByte & 0x80u) != 0 && avail > 0) block[p[i] % sizeof block] ^= 0x01;
        out.append(reinterpret_cast<const char *>(block), sizeof block);
        out.append(reinterpret_cast<const char *>(p + i), avail);
        i += avail;
    }
    return out;
}

std::string withChecksum(const std::string &body) {
    uint8_t digest[QXFB_SHA1_DIGEST_SIZE];
    sha1(body.data(), static_cast<uint32_t>(body.size()), digest);
    return body + std::string(reinterpret_cast<const char *>(digest), sizeof digest);
}

void checkImported() {
    const FbContent *c = gHandle->contents;
    if (c == nullptr || c->type != QX_FB_CONTENT_BLOB) fail("accepted import without BLOB first");
    if ((gHandle->flags & QX_FB_HANDLE_FLAG_INTERNAL) == 0) fail("accepted import not marked");
    uint64_t charged = 0;
    int count = 0;
    for (; c != nullptr; c = c->next) {
        if (c != gHandle->contents && c->type != QX_FB_CONTENT_FILE) fail("odd content type");
        if (c->fd != -1) fail("imported content left open");
        charged += c->charged;
        ++count;
    }
    if (charged != poolUsed()) fail("batch pool does not match the imported payload");
    if (folderEntries(true) != count || folderEntries(false) != count) {
        fail("imported packages and files differ");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::snprintf(gDir, sizeof gDir, "/tmp/qxfb_fuzz_XXXXXX");
    if (mkdtemp(gDir) == nullptr) fail("mkdtemp failed");
    if (QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr) != QX_FB_OK) fail("engine init failed");
    if (QX_FB_allocCtx(gDir, &gCtx) != QX_FB_OK) fail("context allocation failed");
    if (QX_FB_setCtxOpt(gCtx, QX_FB_CTX_OPT_GUID, kGuid, sizeof kGuid) != QX_FB_OK) fail("GUID");
    const uint32_t noLimit = 0;
    if (QX_FB_setCtxOpt(gCtx, QX_FB_CTX_OPT_BATCH_POOL_SIZE, &noLimit, sizeof noLimit) !=
        QX_FB_OK) {
        fail("BATCH_POOL_SIZE");
    }
    QX_FB_SEND_FEEDBACK_FUNC fn = &takeOver;
    if (QX_FB_setCtxOpt(gCtx, QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC, reinterpret_cast<const void *>(fn),
                        sizeof(void *)) != QX_FB_OK) {
        fail("SEND_FEEDBACK_FUNC");
    }
    if (qx_fb_createHandle(gCtx, &gHandle) != QX_FB_OK) fail("handle creation failed");
    atexit(removeFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    std::string input;
    switch (data[0] % 3) {
        case 0:
            input.assign(reinterpret_cast<const char *>(data + 1), size - 1);
            break;
        case 1:
            input = withChecksum(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
            break;
        default:
            input = withChecksum(buildRecords(data + 1, size - 1));
            break;
    }
    // The fuzzer's own bytes when passed raw, so that a read past the end is
    // caught.
    const uint8_t *bytes =
        data[0] % 3 == 0 ? data + 1 : reinterpret_cast<const uint8_t *>(input.data());
    const auto len = static_cast<uint32_t>(input.size());

    const int32_t rc =
        qx_fb_addFbData(gHandle, QX_FB_DATA_INTERNAL, len > 0 ? bytes : nullptr, len);
    if (rc != QX_FB_OK) {
        if (gHandle->contents != nullptr || (gHandle->flags & QX_FB_HANDLE_FLAG_INTERNAL) != 0) {
            fail("refused import changed the handle");
        }
        if (folderEntries(false) != 0) fail("refused import left a file behind");
        if (poolUsed() != 0) fail("refused import charged the batch pool");
        return 0;
    }
    checkImported();
    const int callsBefore = gCallbackCalls;
    const int32_t sent = qx_fb_sendFbData(gHandle, 0);
    if (sent == QX_FB_OK && gCallbackCalls != callsBefore + 1) fail("send without callback");
    if (sent != QX_FB_OK) {
        // A send refused before writing keeps the content: drop it.
        qx_fb_discardContents(gCtx, &gHandle->contents);
        gHandle->flags &= ~QX_FB_HANDLE_FLAG_INTERNAL;
    }
    if (gHandle->contents != nullptr) fail("content left after the send");
    if (folderEntries(false) != 0) fail("send left a file behind");
    if (poolUsed() != 0) fail("batch pool not back to 0");
    {
        BatchPoolLock lock(gCtx);
        if (gCtx->nBatchEntryCount != 0 || gCtx->incomingList.head != nullptr) {
            fail("taken-over feedback was registered");
        }
    }
    // The handle's own header must be as before: just the padding line.
    if (gHandle->hdrEnd - gHandle->hdrBuf != 8) fail("header not restored");
    return 0;
}
