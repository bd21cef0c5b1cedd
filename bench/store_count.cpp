// The single steps of bench/run_store_bench.sh that are counted from
// outside: system calls per thread (under strace -ff) and guest
// instructions on 32-bit ARM (under qemu-arm with bench/qemu_insn_count.c).
// Every step runs for the engine and for a reference of store_ref.h, so
// that the script can take differences between runs of N and M feedbacks.
//
//   store_count send engine|refa|refb N DIR
//       N 1 KiB BLOB feedbacks on the main thread, nothing delivered (the
//       engine's service holds its batches).
//   store_count deliver engine|refa N PORT CONTAINER DIR
//       N feedbacks queued, then delivered to 127.0.0.1:PORT: by the
//       engine's service thread, or by reference (a) on a thread of its
//       own (so each has its own strace file).
//   store_count e2e engine|refa N PORT CONTAINER DIR
//       N feedbacks added, sent and delivered (engine: BATCH_ENTRY_NUM 16,
//       the service wakes as they come; reference (a): N durable sends,
//       then one drain on a kept connection).
//   store_count fill N DIR       N reference packages, one syncfs
//   store_count rebuild DIR      an engine start (the rebuild) and stop
//   store_count scan DIR         opens each package and reads its tag
//
// DIR is made when missing. Exit status 0 when every step worked.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

int usage() {
    std::fprintf(stderr,
                 "usage: store_count send engine|refa|refb N DIR\n"
                 "       store_count deliver|e2e engine|refa N PORT CONTAINER DIR\n"
                 "       store_count fill N DIR | rebuild DIR | scan DIR\n");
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

// deliver (e2e false) or e2e.
int deliverStep(bool e2e, const std::string &who, int n, uint16_t port, const std::string &cert,
                const std::string &dir) {
    (void)mkdir(dir.c_str(), 0700);
    QX_FB_CTX *ctx = openEngine(dir + "/work", port, cert, !e2e);
    if (ctx == nullptr) return 1;
    bool ok = true;
    if (who == "engine") {
        ok = engineSends(ctx, std::string(kBlob, 'x'), 1, n) && engineDrain(ctx);
    } else if (who == "refa") {
        RefStore store;
        ok = store.open(dir + "/refa", samplePayload());
        for (int i = 0; ok && i < n; ++i) ok = store.send(static_cast<uint64_t>(i));
        const auto drain = [&] {
            NetSession session;
            NetSessionScope scope(&session);
            ok = ok && store.drain(ctx) == n;
        };
        if (e2e) {
            drain();
        } else {
            std::thread t(drain);
            t.join();
        }
    } else {
        ok = false;
    }
    closeEngine(&ctx);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    const std::string step = argv[1];
    if (QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr) != QX_FB_OK) return 1;
    int rc = 2;
    if (step == "send" && argc == 5) {
        rc = sendStep(argv[2], std::atoi(argv[3]), argv[4]);
    } else if ((step == "deliver" || step == "e2e") && argc == 7) {
        rc = deliverStep(step == "e2e", argv[2], std::atoi(argv[3]), static_cast<uint16_t>(std::atoi(argv[4])),
                         readFile(argv[5]), argv[6]);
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
