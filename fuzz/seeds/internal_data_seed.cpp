// Writes the internal data of real feedback as the engine hands it to a
// SEND_FEEDBACK_FUNC, for the seed corpus of internal_data_fuzz:
//   internal_data_seed OUT_PREFIX
// writes OUT_PREFIX-blob (a BLOB only), OUT_PREFIX-files (a BLOB and two
// files) and OUT_PREFIX-dump (a memory dump), each with the mode byte 0 of
// the target in front.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qxfbeng.h"

namespace {

// capture() replaces this on every send that reaches it, so writeSeed() must run before the next
// QX_FB_sendFbData().
std::string gCaptured;

// Copies the bytes because the engine's buffer lives only during the call. The answer 1 takes the
// feedback over: the engine deletes its packages and queues nothing for the service.
int capture(uint32_t, const uint8_t *data, uint32_t size) {
    gCaptured.assign(reinterpret_cast<const char *>(data), size);
    return 1;
}

void check(int32_t rc, const char *what) {
    if (rc == QX_FB_OK) return;
    fprintf(stderr, "internal_data_seed: %s failed (%d)\n", what, rc);
    exit(1);
}

// The size must count the NUL, so "4.2.0" goes in with size 6.
int32_t text(FbHandle *h, uint32_t id, const char *value) {
    return QX_FB_setHandleProp(h, id, value, static_cast<uint32_t>(strlen(value) + 1));
}

void writeSeed(const std::string &path) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) exit(1);
    fputc(0, f);
    fwrite(gCaptured.data(), 1, gCaptured.size(), f);
    fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: internal_data_seed OUT_PREFIX\n");
        return 2;
    }
    // An array, not a pointer to a literal, because mkdtemp() writes the final name over the X
    // characters.
    char dir[] = "/tmp/qxfb_seed_XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const char guid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Starting the service only asks that CERT is set. The engine looks at the bytes when it makes
    // a request, and capture() leaves no package to request anything for.
    const uint8_t cert[44] = {0};
    FBS_INFO fbs;
    memset(&fbs, 0, sizeof fbs);
    snprintf(fbs.host, sizeof fbs.host, "127.0.0.1");
    fbs.port = 9;
    QX_FB_CTX *ctx = nullptr;
    check(QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr), "init");
    check(QX_FB_allocCtx(dir, &ctx), "allocCtx");
    check(QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs), "FBS_INFO");
    check(QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_CERT, cert, sizeof cert), "CERT");
    // sizeof counts the NUL: 36 characters plus 1 give the 37 bytes this option demands.
    check(QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_GUID, guid, sizeof guid), "GUID");
    QX_FB_SEND_FEEDBACK_FUNC fn = &capture;
    check(QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC,
                          reinterpret_cast<const void *>(fn), sizeof(void *)),
          "SEND_FEEDBACK_FUNC");
    // The GUID and callback options are refused once the service runs, and a handle can only be
    // created while it does, so this call sits between the two.
    check(QX_FB_startService(ctx), "startService");
    FbHandle *h = nullptr;
    check(QX_FB_createHandle(ctx, &h), "createHandle");
    // A send needs these five properties, SID to PPf. They stay with the handle, so setting them
    // once serves all three seeds.
    check(text(h, QX_FB_HANDLE_PROP_SID, "crash-report"), "SID");
    check(text(h, QX_FB_HANDLE_PROP_PID, "product"), "PID");
    check(text(h, QX_FB_HANDLE_PROP_PVER, "4.2.0"), "PVer");
    check(text(h, QX_FB_HANDLE_PROP_PLC, "en-US"), "PLC");
    check(text(h, QX_FB_HANDLE_PROP_PPF, "linux-armv7"), "PPf");
    check(text(h, QX_FB_HANDLE_PROP_X_HEADER, "Build=42"), "X-HEADER");

    check(QX_FB_addFbData(h, QX_FB_DATA_BLOB_END, "event=crash\nsignal=11\n", 22), "BLOB");
    check(QX_FB_sendFbData(h, 0), "send");
    writeSeed(std::string(argv[1]) + "-blob");

    check(QX_FB_addFbData(h, QX_FB_DATA_BLOB_END, "event=log\n", 10), "BLOB");
    // Each _END call closes its file, so the next one opens a second file. The sizes leave out the
    // literal's NUL.
    check(QX_FB_addFbData(h, QX_FB_DATA_FILE_BY_CNT_END, "line 1\nline 2\n", 14), "file");
    check(QX_FB_addFbData(h, QX_FB_DATA_FILE_BY_CNT_END, "settings=1\n", 11), "file");
    check(QX_FB_sendFbData(h, 0), "send");
    writeSeed(std::string(argv[1]) + "-files");

    const char exe[] = "/bin/true";
    const uint8_t dump[] = "MDMP dump bytes";
    // The file part is read from disk, so /bin/true must exist and not be empty. The dump part is
    // 16 bytes, its literal's NUL included.
    check(QX_FB_addFbMemoryDump(h, QX_FB_DUMP_FILE_BY_PATH, exe, sizeof exe, QX_FB_DUMP_DATA_BY_CNT,
                                dump, sizeof dump),
          "dump");
    check(QX_FB_sendFbData(h, 0), "send");
    writeSeed(std::string(argv[1]) + "-dump");

    // Stopping fails while a handle exists, and freeing fails while the service runs, so the order
    // of these calls is fixed.
    check(QX_FB_destroyHandle(&h), "destroyHandle");
    check(QX_FB_stopService(ctx), "stopService");
    check(QX_FB_freeCtx(&ctx), "freeCtx");
    check(QX_FB_uninitEng(), "uninit");
    // rmdir() needs an empty folder: the taken-over packages are deleted already, and
    // QX_FB_freeCtx() has removed the lock file.
    rmdir(dir);
    return 0;
}
