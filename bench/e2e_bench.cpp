// The engine end to end through its public functions against the reference
// server over TLS with a client certificate:
//
//  - BM_EndToEnd: 1000 feedbacks of 1 KiB (a BLOB each, the five required
//    properties) sent with QX_FB_sendFbData, BATCH_ENTRY_NUM 16; feedbacks
//    per second from the first send to the last acknowledgement (the moment
//    the batch pool is empty again: the service frees a package only after
//    the server answered 200). Two variants: "Flush" wakes the service once
//    after the last send (as the batch timer would; a host sending in bursts
//    sees this), "TimerTail" leaves the last incomplete batch to the
//    one-second batch timer.
//  - Memory: peak resident memory (VmHWM) while a 1 GiB file is added by path
//    and sent, against the same process idle just before (the peak is reset
//    through /proc/self/clear_refs; without it the idle figure is the peak of
//    the whole run so far). A small feedback with a file is sent first, so
//    that the TLS and HTTP libraries are loaded and warm in both figures.
//    The server's body limit is raised to 2 GiB, its check answers carry no
//    size limit, and the context's size limit is raised to 4 GiB - 1.
//
// The program starts its own server like blob_transfer_bench
// (qxfbbench::RefServer: test certificates by tools/fbs-mkcerts, a container
// by the build's qxfb-mkcert, tools/fbs-testserver on a free loopback port;
// see bench_support.h for how the source and build trees are found).
// Working folders, the 1 GiB file and the server's data go under /tmp
// (QXFB_BENCH_DIR overrides; about 4 GiB are needed). Needs python3 and
// openssl. Figures are only meaningful in a Release build.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench_support.h"
#include "qxfb_ctx.h"
#include "qxfb_service.h"
#include "qxfbeng.h"
#include "util/qxuf_io.h"

namespace {

using namespace qxfbbench;

constexpr int kFeedbacks = 1000;
constexpr size_t kFeedbackSize = 1024;
constexpr uint32_t kEntryNum = 16;
constexpr uint64_t kBigFile = 1ull << 30;
constexpr int kWaitSeconds = 600;

using Clock = std::chrono::steady_clock;

bool waitFor(bool (*done)(), int seconds = kWaitSeconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// kB value of a line of /proc/self/status ("VmHWM", "VmRSS"), -1 if absent.
long statusKiB(const char *key) {
    const std::string text = readAll("/proc/self/status");
    const std::string pattern = std::string("\n") + key + ":";
    const size_t at = text.find(pattern);
    if (at == std::string::npos) return -1;
    return std::strtol(text.c_str() + at + pattern.size(), nullptr, 10);
}

// Resets VmHWM to the current resident size; false where the kernel can not.
bool resetPeak() {
    const int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0) return false;
    const bool ok = write(fd, "5", 1) == 1;
    close(fd);
    return ok;
}

// Server, certificates and one engine context, set up once.
struct Setup : BenchRun {
    std::string work;

    bool start() {
        if (!makeFolder(envOr("QXFB_BENCH_DIR", "/tmp") + "/qxfb-e2e-bench.XXXXXX") ||
            !startServer({"--max-body", std::to_string(2ull << 30), "--timeout", "600"})) {
            return false;
        }
        const std::string &container = server.container();
        if (!openEngine(server.port(), container.data(), container.size())) return false;
        work = tmp + "/work";
        const struct {
            uint32_t opt;
            uint32_t value;
        } values[] = {
            {QX_FB_CTX_OPT_RATE_LIMIT, 0},           {QX_FB_CTX_OPT_BATCH_ENTRY_NUM, kEntryNum},
            {QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 1},  {QX_FB_CTX_OPT_BATCH_POOL_SIZE, 0},
            {QX_FB_CTX_OPT_FBS_TRANS_TIMEOUT, 3600},
        };
        for (const auto &v : values) {
            if (!setU32(ctx, v.opt, v.value)) return setupFailed("context options");
        }
        if (!startService(UINT32_MAX)) return false;
        ready = true;
        return true;
    }

    size_t received() { return server.items(); }
};

Setup gSetup;

bool poolEmpty() {
    BatchPoolLock lock(gSetup.ctx);
    return gSetup.ctx->nBatchPoolUsed == 0;
}

bool folderEmpty() {
    DIR *d = opendir(gSetup.work.c_str());
    if (d == nullptr) return false;
    bool empty = true;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') empty = false;
    }
    closedir(d);
    return empty;
}

bool delivered() { return poolEmpty() && folderEmpty(); }

bool setRequired(FbHandle *h) {
    const char *values[] = {"sid-bench", "product-7", "4.2.0", "en-US", "armv7-linux"};
    for (uint32_t id = QX_FB_HANDLE_PROP_SID; id <= QX_FB_HANDLE_PROP_PPF; ++id) {
        if (QX_FB_setHandleProp(h, id, values[id],
                                static_cast<uint32_t>(std::strlen(values[id]) + 1)) != QX_FB_OK) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// 1000 feedbacks of 1 KiB

// Feedbacks per second of each variant, and the mean time of the adds and
// sends alone in one pass.
struct EndToEndFigures {
    double rate = 0;
    double sendSeconds = 0;
};
EndToEndFigures gFlush;
EndToEndFigures gTail;
double gSendLoopSeconds = 0;  // of the last pass

// Seconds from the first send to the last acknowledgement, or -1.
double sendThousand(bool flush) {
    if (!delivered()) return -1;
    const size_t before = gSetup.received();
    FbHandle *h = nullptr;
    if (QX_FB_createHandle(gSetup.ctx, &h) != QX_FB_OK || !setRequired(h)) return -1;
    std::string blob(kFeedbackSize, 'x');
    const auto start = Clock::now();
    for (int i = 0; i < kFeedbacks; ++i) {
        std::snprintf(&blob[0], blob.size(), "feedback %06d ", i);
        if (QX_FB_addFbData(h, QX_FB_DATA_BLOB_END, blob.data(),
                            static_cast<uint32_t>(blob.size())) != QX_FB_OK ||
            QX_FB_sendFbData(h, 0) != QX_FB_OK) {
            (void)QX_FB_destroyHandle(&h);
            return -1;
        }
    }
    gSendLoopSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (flush && qx_fb_issueActiveBatch(gSetup.ctx) != 0) return -1;
    const bool done = waitFor(poolEmpty);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    (void)QX_FB_destroyHandle(&h);
    if (!done) return -1;
    // Every record arrived (the server writes its index just after answering).
    for (int i = 0; i < 1000 && gSetup.received() < before + kFeedbacks; ++i) usleep(10 * 1000);
    if (gSetup.received() != before + kFeedbacks) {
        std::fprintf(stderr, "server received %zu records, expected %d\n",
                     gSetup.received() - before, kFeedbacks);
        return -1;
    }
    return s;
}

void measureEndToEnd(benchmark::State &state, bool flush, EndToEndFigures *figures) {
    double sending = 0;
    const auto pass = [&] {
        const double s = sendThousand(flush);
        sending += gSendLoopSeconds;
        return s;
    };
    if (!timeRate(state, gSetup.ready, pass, "sending failed", kFeedbacks, &figures->rate)) return;
    const auto passes = static_cast<int64_t>(state.iterations());
    figures->sendSeconds = passes > 0 ? sending / static_cast<double>(passes) : 0;
    state.counters["feedbacks/s"] = figures->rate;
    state.counters["sends_s"] = figures->sendSeconds;
    state.SetItemsProcessed(passes * kFeedbacks);
}

void BM_EndToEnd_Flush(benchmark::State &state) { measureEndToEnd(state, true, &gFlush); }
void BM_EndToEnd_TimerTail(benchmark::State &state) { measureEndToEnd(state, false, &gTail); }

BENCHMARK(BM_EndToEnd_Flush)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndToEnd_TimerTail)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Peak resident memory while a 1 GiB file is added and sent

struct MemoryFigures {
    bool done = false;
    bool resetWorked = false;
    long idleKiB = 0;
    long peakKiB = 0;
    long rssBeforeKiB = 0;
    double addSeconds = 0;
    double sendSeconds = 0;
};
MemoryFigures gMemory;

// Sends one feedback with a BLOB and the file at `path` and waits until it
// is delivered. false on any failure.
bool sendFile(const std::string &path, double *addSeconds) {
    FbHandle *h = nullptr;
    if (QX_FB_createHandle(gSetup.ctx, &h) != QX_FB_OK || !setRequired(h)) return false;
    const auto start = Clock::now();
    const bool ok = QX_FB_addFbData(h, QX_FB_DATA_BLOB_END, "memory", 6) == QX_FB_OK &&
                    QX_FB_addFbData(h, QX_FB_DATA_FILE_BY_PATH, path.c_str(),
                                    static_cast<uint32_t>(path.size() + 1)) == QX_FB_OK;
    if (addSeconds != nullptr)
        *addSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const bool sent = ok && QX_FB_sendFbData(h, 0) == QX_FB_OK;
    (void)QX_FB_destroyHandle(&h);
    return sent && waitFor(delivered);
}

bool writeBigFile(const std::string &path) {
    FdGuard fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (fd.get() < 0) return false;
    static uint8_t buf[64 * 1024];
    uint32_t x = 88172645u;
    uint64_t done = 0;
    bool ok = true;
    while (ok && done < kBigFile) {
        xorshiftFill(x, buf, buf + sizeof buf);
        ok = qxuf_writeFull(fd.get(), buf, sizeof buf);
        done += sizeof buf;
    }
    return close(fd.release()) == 0 && ok;
}

void BM_Memory1GiBFile(benchmark::State &state) {
    if (!gSetup.ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        const std::string small = gSetup.tmp + "/small.bin";
        const std::string big = gSetup.tmp + "/big.bin";
        {
            FILE *f = std::fopen(small.c_str(), "wb");
            if (f == nullptr) break;
            std::fputs("a small file that warms up the file check and the blend upload\n", f);
            std::fclose(f);
        }
        if (!sendFile(small, nullptr)) {
            state.SkipWithError("warm-up feedback failed");
            return;
        }
        if (!writeBigFile(big)) {
            state.SkipWithError("could not write the 1 GiB file");
            return;
        }
        const size_t before = gSetup.received();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gMemory.resetWorked = resetPeak();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gMemory.rssBeforeKiB = statusKiB("VmRSS");
        gMemory.idleKiB = statusKiB("VmHWM");
        const auto start = Clock::now();
        if (!sendFile(big, &gMemory.addSeconds)) {
            state.SkipWithError("sending the 1 GiB file failed");
            return;
        }
        gMemory.sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        gMemory.peakKiB = statusKiB("VmHWM");
        state.SetIterationTime(gMemory.sendSeconds);
        unlink(big.c_str());
        // The BLOB record and the blend.
        for (int i = 0; i < 1000 && gSetup.received() < before + 2; ++i) usleep(10 * 1000);
        gMemory.done = gSetup.received() >= before + 2;
        if (!gMemory.done) state.SkipWithError("the server did not record the upload");
        state.counters["idle_KiB"] = static_cast<double>(gMemory.idleKiB);
        state.counters["peak_KiB"] = static_cast<double>(gMemory.peakKiB);
        state.counters["extra_KiB"] = static_cast<double>(gMemory.peakKiB - gMemory.idleKiB);
    }
}

BENCHMARK(BM_Memory1GiBFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Sets up, then one unmeasured pass: the first files in a fresh folder and
// the server's first requests cost more than the later ones.
bool startAndWarmUp() {
    if (!gSetup.start()) return false;
    if (sendThousand(true) < 0) std::fprintf(stderr, "warm-up pass failed\n");
    return true;
}

void printFigures() {
    if (gFlush.rate > 0 || gTail.rate > 0) {
        std::printf(
            "\n%d feedbacks of %zu bytes through QX_FB_sendFbData, BATCH_ENTRY_NUM %u, first send "
            "to last acknowledgement:\n",
            kFeedbacks, kFeedbackSize, kEntryNum);
        const struct {
            const char *label;
            const EndToEndFigures &f;
        } rows[] = {{"service woken after the last send", gFlush},
                    {"last batch left to the 1 s timer ", gTail}};
        for (const auto &row : rows) {
            if (row.f.rate <= 0) continue;
            std::printf("  %s: %8.1f feedbacks/s (adds and sends alone %.3f s)\n", row.label,
                        row.f.rate, row.f.sendSeconds);
        }
    }
    if (gMemory.done) {
        std::printf(
            "\nPeak resident memory, 1 GiB file added by path and sent (add %.1f s, add + send "
            "%.1f s):\n",
            gMemory.addSeconds, gMemory.sendSeconds);
        std::printf("  idle (VmHWM after %s):  %8ld KiB (VmRSS %ld KiB)\n",
                    gMemory.resetWorked ? "reset" : "the run so far, no reset", gMemory.idleKiB,
                    gMemory.rssBeforeKiB);
        std::printf("  peak while adding and sending:          %8ld KiB\n", gMemory.peakKiB);
        std::printf("  extra:                                  %8ld KiB (target under 1024 KiB)\n",
                    gMemory.peakKiB - gMemory.idleKiB);
    }
}

}  // namespace

int main(int argc, char **argv) {
    return runBenchmarks(argc, argv, gSetup, startAndWarmUp, printFigures);
}
