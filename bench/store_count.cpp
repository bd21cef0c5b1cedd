// The single steps of bench/run_store_bench.sh that are counted from
// outside: system calls per thread (under strace -ff) and guest
// instructions on 32-bit ARM (under qemu-arm with bench/qemu_insn_count.c).
// Every step runs for the engine and for a reference of store_ref.h, so
// that the script can take differences between runs of N and M feedbacks.
//
//   store_count send engine|refa|refb N DIR
//       N 1 KiB BLOB feedbacks on the main thread, nothing delivered (the
//       engine's service holds its batches).
//   store_count deliver engine|refa|refa-curl N PORT CONTAINER DIR
//       N feedbacks queued, then delivered to 127.0.0.1:PORT: by the
//       engine's service thread, or by reference (a) on a thread of its
//       own (so each has its own strace file).
//   store_count e2e engine|refa|refa-curl N PORT CONTAINER DIR
//       N feedbacks added, sent and delivered on the main thread (engine:
//       the service's steps after every 16 sends; reference (a): N durable
//       sends, then one drain on a kept connection).
//       refa-curl is reference (a) with its requests made by a bare
//       libcurl client; CONTAINER is then the folder of ca.pem, client.pem
//       and client.key.
//   store_count codec N          N package images made and read back in
//                                memory (tag and payload encrypted, then
//                                checked and decrypted): the format's own
//                                share of an end-to-end count
//   store_count fill N DIR       N reference packages, one syncfs
//   store_count rebuild DIR      an engine start (the rebuild) and stop
//   store_count scan DIR         opens each package and reads its tag
//
// DIR is made when missing. Exit status 0 when every step worked. With
// QXFB_BENCH_LOG set the engine's warnings and errors go to stderr.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "store_ref.h"

namespace {

using namespace storeref;

constexpr size_t kBlob = 1024;

std::string readFile(const char *path) {
    std::string out;
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// QXFB_BENCH_LOG set: the engine's warnings and errors go to stderr.
int logFilter(int level, const char *, int, const char *) { return level <= QX_FB_LOG_WARN; }
int logWrite(int, const char *function, const char *, int, const char *, int, const char *message, int) {
    std::fprintf(stderr, "%s: %s\n", function, message);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: store_count send engine|refa|refb N DIR\n"
                 "       store_count deliver|e2e engine|refa|refa-curl N PORT CONTAINER|CERTDIR DIR\n"
                 "       store_count codec N | fill N DIR | rebuild DIR | scan DIR\n");
    return 2;
}

// Opens each package of `dir`, reads its tag block and checks it. The
// number of good tags, -1 when a package can not be read.
long scanTags(const std::string &dir) {
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return -1;
    long good = 0;
    for (const auto &name : listPackages(dir)) {
        const int fd = openat(dfd, name.c_str(), O_RDONLY | O_CLOEXEC);
        uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];
        FbPkgTag tag;
        if (fd >= 0 && read(fd, block, sizeof block) == sizeof block && _unpackFbPkgTag(block, &tag) == 0) ++good;
        if (fd >= 0) close(fd);
    }
    close(dfd);
    return good;
}

int sendStep(const std::string &who, int n, const std::string &dir) {
    (void)mkdir(dir.c_str(), 0700);
    if (who == "engine") {
        QX_FB_CTX *ctx = openEngine(dir + "/work", 1, "unused", true);
        const bool ok = ctx != nullptr && engineSends(ctx, std::string(kBlob, 'x'), 1, n);
        closeEngine(&ctx);
        return ok ? 0 : 1;
    }
    const std::string payload = samplePayload();
    if (who == "refa") {
        RefStore store;
        if (!store.open(dir + "/refa", payload)) return 1;
        for (int i = 0; i < n; ++i) {
            if (!store.send(static_cast<uint64_t>(i))) return 1;
        }
        return 0;
    }
    if (who == "refb") {
        RefLog log;
        if (!log.open(dir + "/refb.log", QXFB_PKG_TAG_BLOCK_SIZE + payload.size())) return 1;
        for (int i = 0; i < n; ++i) {
            if (!log.send()) return 1;
        }
        return 0;
    }
    return usage();
}

// Reference (a)'s drain with the requests of `who`: "refa" through the
// engine's request code on the session bound to the calling thread,
// "refa-curl" by a bare libcurl client. The packages delivered, -1.
long refDrain(const RefStore &store, const std::string &who, QX_FB_CTX *ctx, uint16_t port,
              const std::string &certDir) {
    if (who == "refa") return store.drain(ctx);
    CurlPoster poster;
    if (!poster.open(port, certDir)) return -1;
    return store.drain([&](const std::string &body) { return poster.post(body); });
}

bool isRef(const std::string &who) { return who == "refa" || who == "refa-curl"; }

// N feedbacks queued, then delivered: by the engine's service thread, or
// by reference (a) on a thread of its own.
int deliverStep(const std::string &who, int n, uint16_t port, const std::string &certArg, const std::string &dir) {
    const std::string cert = who == "refa-curl" ? "unused" : readFile(certArg.c_str());
    (void)mkdir(dir.c_str(), 0700);
    QX_FB_CTX *ctx = openEngine(dir + "/work", port, cert, true);
    if (ctx == nullptr) return 1;
    bool ok = true;
    if (who == "engine") {
        ok = engineSends(ctx, std::string(kBlob, 'x'), 1, n) && engineDrain(ctx);
    } else if (isRef(who)) {
        RefStore store;
        ok = store.open(dir + "/refa", samplePayload());
        for (int i = 0; ok && i < n; ++i) ok = store.send(static_cast<uint64_t>(i));
        std::thread t([&] {
            NetSession session;
            NetSessionScope scope(&session);
            ok = ok && refDrain(store, who, ctx, port, certArg) == n;
        });
        t.join();
    } else {
        ok = false;
    }
    closeEngine(&ctx);
    return ok ? 0 : 1;
}

// N feedbacks added, sent and delivered, all on the main thread over one
// kept connection, so that an instruction count is exact. The engine's
// service is started (sends need it) but holds its batches; the main
// thread runs the service's steps itself after every 16 sends, as the
// service does with BATCH_ENTRY_NUM 16. Reference (a): N durable sends,
// then one drain.
int e2eStep(const std::string &who, int n, uint16_t port, const std::string &certArg, const std::string &dir) {
    const std::string cert = who == "refa-curl" ? "unused" : readFile(certArg.c_str());
    (void)mkdir(dir.c_str(), 0700);
    QX_FB_CTX *ctx = openEngine(dir + "/work", port, cert, true);
    if (ctx == nullptr) return 1;
    NetSession session;
    NetSessionScope scope(&session);
    bool ok = true;
    if (who == "engine") {
        const std::string blob(kBlob, 'x');
        for (int sent = 0; ok && sent < n; sent += 16) {
            ok = engineSends(ctx, blob, static_cast<uint32_t>(sent), std::min(16, n - sent));
            _activateBatch(ctx);
            while (ok && _doFeedback(ctx) == 1) {
            }
            qx_fb_netSessionIdle();
        }
        ok = ok && poolEmpty(ctx);
    } else if (isRef(who)) {
        RefStore store;
        ok = store.open(dir + "/refa", samplePayload());
        for (int i = 0; ok && i < n; ++i) ok = store.send(static_cast<uint64_t>(i));
        ok = ok && refDrain(store, who, ctx, port, certArg) == n;
    } else {
        ok = false;
    }
    // No stop: under qemu-arm the service's wake-up signal can not be sent
    // (its guests lack the highest real-time signals), and the thread would
    // wait for it.
    std::fflush(nullptr);
    std::_Exit(ok ? 0 : 1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    const std::string step = argv[1];
    if (std::getenv("QXFB_BENCH_LOG") != nullptr) QX_FB_initLog(1, logWrite, logFilter);
    if (QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr) != QX_FB_OK) return 1;
    int rc = 2;
    if (step == "send" && argc == 5) {
        rc = sendStep(argv[2], std::atoi(argv[3]), argv[4]);
    } else if ((step == "deliver" || step == "e2e") && argc == 7) {
        const auto run = step == "e2e" ? e2eStep : deliverStep;
        rc = run(argv[2], std::atoi(argv[3]), static_cast<uint16_t>(std::atoi(argv[4])), argv[5], argv[6]);
    } else if (step == "codec" && argc == 3) {
        RefStore store;
        const std::string payload = samplePayload();
        rc = store.open(".", payload) ? 0 : 1;
        for (long i = 0, n = std::atol(argv[2]); rc == 0 && i < n; ++i) {
            std::string image = store.image(static_cast<uint64_t>(i));
            FbPkgTag tag;
            rc = _unpackFbPkgTag(reinterpret_cast<uint8_t *>(&image[0]), &tag) == 0 && tag.size == payload.size() ? 0 : 1;
            qx_fb_decryptInfo(&image[QXFB_PKG_TAG_BLOCK_SIZE], tag.size);
            if (image.compare(QXFB_PKG_TAG_BLOCK_SIZE, std::string::npos, payload) != 0) rc = 1;
        }
    } else if (step == "fill" && argc == 4) {
        RefStore store;
        const long n = std::atol(argv[2]);
        rc = store.open(argv[3], samplePayload()) ? 0 : 1;
        for (long i = 0; rc == 0 && i < n; ++i) rc = store.send(static_cast<uint64_t>(i), false) ? 0 : 1;
        sync();
    } else if (step == "rebuild" && argc == 3) {
        QX_FB_CTX *ctx = openEngine(argv[2], 1, "unused", true);
        rc = ctx != nullptr ? 0 : 1;
        closeEngine(&ctx);
    } else if (step == "scan" && argc == 3) {
        rc = scanTags(argv[2]) >= 0 ? 0 : 1;
    } else {
        rc = usage();
    }
    QX_FB_uninitEng();
    return rc;
}
