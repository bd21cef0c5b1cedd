// What durable acknowledgement costs: QX_FB_sendFbData per second for a
// small BLOB-only feedback (1 KiB) and for a BLOB with a 16 KiB file, with
// the syncs on (as the engine runs) and off (the fsync of the system-call
// table of util/qxuf_sys replaced by a no-op), on a real disk file system. With the syncs on, each
// package is synced before it is renamed into place and the folder once per
// send. After the benchmarks it prints sends/s of each and the ratio.
//
// The context runs its service with the batch timer off and BATCH_ENTRY_NUM
// 1000 (a pass brings at most 400 entries), so nothing is sent; the packages are deleted between
// passes (outside the time). The working folder is under /var/tmp by default
// (a disk; QXFB_BENCH_DIR chooses another place, /dev/shm shows the CPU cost
// alone); the program prints which. Figures are only meaningful in a Release
// build.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "qxfbeng.h"
#include "util/qxuf_sys.h"

namespace {

using namespace qxfbbench;

constexpr int kSendsPerPass = 200;

int noSync(int) { return 0; }

QxufSysCalls noSyncTable() {
    QxufSysCalls t = qxuf_defaultSys();
    t.fsync = noSync;
    return t;
}
const QxufSysCalls kNoSyncTable = noSyncTable();

struct Setup : BenchRun {
    std::string base;
    std::vector<uint8_t> blob;
    std::vector<uint8_t> file;

    bool start() {
        base = envOr("QXFB_BENCH_DIR", "/var/tmp");
        if (!makeFolder(base + "/qxfb-sync-bench.XXXXXX")) return false;
        blob.resize(1024);
        file.resize(16384);
        uint32_t x = 2463534242u;
        xorshiftFill(x, blob.data(), blob.data() + blob.size());
        xorshiftFill(x, file.data(), file.data() + file.size());
        if (!startIdleEngine()) return false;
        ready = true;
        return true;
    }
};

Setup gSetup;
double gRates[2][2] = {};  // [with file][syncs on]

int32_t setText(FbHandle *h, uint32_t id, const char *text) {
    return QX_FB_setHandleProp(h, id, text, static_cast<uint32_t>(std::string(text).size() + 1));
}

// One pass: kSendsPerPass feedbacks on one handle, timed; then the folder
// is emptied with the service stopped.
double sendPass(bool withFile, bool syncs) {
    qxuf_setSys(syncs ? nullptr : &kNoSyncTable);
    FbHandle *h = nullptr;
    if (QX_FB_createHandle(gSetup.ctx, &h) != QX_FB_OK) return -1;
    bool ok = setText(h, QX_FB_HANDLE_PROP_SID, "bench") == QX_FB_OK &&
              setText(h, QX_FB_HANDLE_PROP_PID, "bench") == QX_FB_OK &&
              setText(h, QX_FB_HANDLE_PROP_PVER, "1") == QX_FB_OK &&
              setText(h, QX_FB_HANDLE_PROP_PLC, "en-US") == QX_FB_OK &&
              setText(h, QX_FB_HANDLE_PROP_PPF, "bench") == QX_FB_OK;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; ok && i < kSendsPerPass; ++i) {
        // A different file each time, so that none is a duplicate.
        gSetup.file[0] = static_cast<uint8_t>(i);
        gSetup.file[1] = static_cast<uint8_t>(i >> 8);
        ok = QX_FB_addFbData(h, QX_FB_DATA_BLOB_END, gSetup.blob.data(),
                             static_cast<uint32_t>(gSetup.blob.size())) == QX_FB_OK &&
             (!withFile || QX_FB_addFbData(h, QX_FB_DATA_FILE_BY_CNT_END, gSetup.file.data(),
                                           static_cast<uint32_t>(gSetup.file.size())) == QX_FB_OK) &&
             QX_FB_sendFbData(h, 0) == QX_FB_OK;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)QX_FB_destroyHandle(&h);
    qxuf_setSys(nullptr);
    // Outside the time: the packages go and the service starts afresh (the
    // lock file stays).
    if (QX_FB_stopService(gSetup.ctx) != QX_FB_OK) return -1;
    const std::string work = gSetup.tmp + "/work";
    if (DIR *d = opendir(work.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') (void)unlink((work + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    if (QX_FB_startService(gSetup.ctx) != QX_FB_OK) return -1;
    return ok ? s : -1;
}

template <bool kWithFile, bool kSyncs>
void BM_Send(benchmark::State &state) {
    double rate = 0;
    if (!timeRate(state, gSetup.ready, [] { return sendPass(kWithFile, kSyncs); }, "send failed",
                  kSendsPerPass, &rate)) {
        return;
    }
    gRates[kWithFile][kSyncs] = rate;
    state.counters["sends/s"] = rate;
}

BENCHMARK_TEMPLATE(BM_Send, false, true)->Name("BM_SendBlob/syncs")->Iterations(3)->UseManualTime();
BENCHMARK_TEMPLATE(BM_Send, false, false)->Name("BM_SendBlob/nosync")->Iterations(3)->UseManualTime();
BENCHMARK_TEMPLATE(BM_Send, true, true)->Name("BM_SendBlobAndFile/syncs")->Iterations(3)->UseManualTime();
BENCHMARK_TEMPLATE(BM_Send, true, false)->Name("BM_SendBlobAndFile/nosync")->Iterations(3)->UseManualTime();

void printFigures() {
    std::printf("\nSends per second, working folder under %s:\n", gSetup.base.c_str());
    const char *names[2] = {"BLOB 1 KiB", "BLOB 1 KiB + file 16 KiB"};
    for (int f = 0; f < 2; ++f) {
        if (gRates[f][0] <= 0 || gRates[f][1] <= 0) continue;
        std::printf("  %-26s syncs on %8.1f   off %8.1f   on/off %.2f\n", names[f], gRates[f][1],
                    gRates[f][0], gRates[f][1] / gRates[f][0]);
    }
}

}  // namespace

int main(int argc, char **argv) {
    return runBenchmarks(argc, argv, gSetup, [] { return gSetup.start(); }, printFigures);
}
