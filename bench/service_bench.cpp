// The feedback service: what an idle service costs, how a start (the
// rebuild of the lists from the working folder) grows with the number of
// package files, and how fast a backlog of small BLOB packages reaches the
// reference server.
//
//   Idle/<interval>       CPU time of the process (getrusage) while a
//                         running service with nothing to send waits for 10 s,
//                         with the default batch timer (300 s) and with a 1 s
//                         timer.
//   StartRebuild/<files>  wall time of QX_FB_startService over a folder of
//                         1,000, 10,000 and 100,000 BLOB packages (warm
//                         caches: the files were just written).
//   Delivery/<rate>       1,000 BLOB packages of 1 KiB data in the folder:
//                         from the start (Active_Batch issued right after it,
//                         so the timer does not count) to the last item in
//                         the server's index, with RATE_LIMIT 32 KiB/s (the
//                         default) and 0 (no cap). Needs python3, openssl and the
//                         built tools/qxfb-mkcert of this build tree; skipped
//                         with a message otherwise (the server is
//                         qxfbbench::RefServer of bench_support.h).
// After the table a summary gives the start times per file and their ratios.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "../tests/support/pkg_maker.h"
#include "bench_support.h"
#include "qxfb_ctx.h"
#include "qxfb_service.h"
#include "qxfbeng.h"

namespace {

using namespace qxfbbench;

using Clock = std::chrono::steady_clock;

std::string benchTempDir(const char *what) {
    return qxfbbench::makeTempDir(std::string("/tmp/qxfb-bench-") + what + "-XXXXXX");
}

double cpuSeconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A private context over its own folder with the required options.
class BenchContext {
public:
    explicit BenchContext(const char *what, uint16_t port = 1, const std::string &cert = "cert")
        : dir_(benchTempDir(what)) {
        if (!dir_.empty()) (void)openContext(dir_, port, cert.data(), cert.size(), &ctx_);
    }
    ~BenchContext() {
        closeContext(&ctx_);
        removeTree(dir_);
    }
    BenchContext(const BenchContext &) = delete;
    BenchContext &operator=(const BenchContext &) = delete;

    QX_FB_CTX *ctx() const { return ctx_; }
    const std::string &dir() const { return dir_; }
    bool setU32(uint32_t opt, uint32_t value) { return qxfbbench::setU32(ctx_, opt, value); }
    // `count` BLOB packages with `dataSize` bytes of data each.
    bool fill(size_t count, size_t dataSize) {
        const std::string data = qxfbtest::patternContent(dataSize, 5);
        for (size_t i = 0; i < count; ++i) {
            const std::string tag = "bench-" + std::to_string(i);
            const std::string payload =
                qxfbtest::blobPayload(3, qxfbtest::blobRecord(data, {{"Tag", tag}}));
            if (!qxfbtest::writePackage(ctx_, qxfbtest::pkgIdFor("b.", tag), payload,
                                        QXFB_PKG_DATA_BLOB)) {
                return false;
            }
        }
        return true;
    }

private:
    std::string dir_;
    QX_FB_CTX *ctx_ = nullptr;
};

// The reference server in a folder of its own, removed when it stops.
class TempRefServer : public RefServer {
public:
    TempRefServer() : tmp_(benchTempDir("fbs")) { (void)start(tmp_); }
    ~TempRefServer() {
        stop();
        removeTree(tmp_);
    }

private:
    std::string tmp_;
};

void Idle(benchmark::State &state) {
    const auto interval = static_cast<uint32_t>(state.range(0));
    BenchContext bc("idle");
    if (bc.ctx() == nullptr || !bc.setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, interval)) {
        state.SkipWithError("context set-up failed");
        return;
    }
    for (auto _ : state) {
        if (QX_FB_startService(bc.ctx()) != QX_FB_OK) {
            state.SkipWithError("start failed");
            return;
        }
        const double cpu0 = cpuSeconds();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double cpu = cpuSeconds() - cpu0;
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        (void)QX_FB_stopService(bc.ctx());
        state.SetIterationTime(wall);
        state.counters["cpu_ms"] = cpu * 1e3;
        state.counters["cpu_share_pct"] = 100.0 * cpu / wall;
    }
}
BENCHMARK(Idle)->Arg(300)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

std::map<int64_t, double> gStartSeconds;  // best start time per folder size

void StartRebuild(benchmark::State &state) {
    const auto files = static_cast<size_t>(state.range(0));
    BenchContext bc("rebuild");
    // No timer, no activation: the start alone is measured.
    if (bc.ctx() == nullptr || !bc.setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0) ||
        !bc.fill(files, 40)) {
        state.SkipWithError("folder set-up failed");
        return;
    }
    double best = 1e9;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const int32_t rc = QX_FB_startService(bc.ctx());
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        if (rc != QX_FB_OK) {
            state.SkipWithError("start failed");
            return;
        }
        state.SetIterationTime(took);
        best = std::min(best, took);
        (void)QX_FB_stopService(bc.ctx());
    }
    gStartSeconds[state.range(0)] = best;
    state.counters["us_per_file"] = best * 1e6 / static_cast<double>(files);
}
BENCHMARK(StartRebuild)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void Delivery(benchmark::State &state) {
    constexpr size_t kPackages = 1000;
    TempRefServer server;
    if (!server.ok()) {
        state.SkipWithError(server.why().c_str());
        return;
    }
    for (auto _ : state) {
        BenchContext bc("delivery", server.port(), server.container());
        if (bc.ctx() == nullptr || !bc.setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 300) ||
            !bc.setU32(QX_FB_CTX_OPT_RATE_LIMIT, static_cast<uint32_t>(state.range(0))) ||
            !bc.fill(kPackages, 1024)) {
            state.SkipWithError("folder set-up failed");
            return;
        }
        const size_t before = server.items();
        const auto t0 = Clock::now();
        if (QX_FB_startService(bc.ctx()) != QX_FB_OK || qx_fb_issueActiveBatch(bc.ctx()) != 0) {
            state.SkipWithError("start failed");
            return;
        }
        const auto deadline = t0 + std::chrono::seconds(300);
        while (server.items() < before + kPackages && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        const size_t got = server.items() - before;
        (void)QX_FB_stopService(bc.ctx());
        if (got < kPackages) {
            state.SkipWithError("not every package arrived within 300 s");
            return;
        }
        state.SetIterationTime(took);
        state.counters["pkgs_per_s"] = static_cast<double>(kPackages) / took;
    }
}
// RATE_LIMIT 32 KiB/s (the default) bounds every request body; 0 removes
// the cap.
BENCHMARK(Delivery)->Arg(32)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void printSummary() {
    if (gStartSeconds.empty()) return;
    std::printf("\nStart (rebuild) over N package files, best of 5:\n");
    std::printf("%10s %12s %14s %16s\n", "files", "start ms", "us per file", "ratio to prev");
    double prev = 0;
    for (const auto &p : gStartSeconds) {
        const double ms = p.second * 1e3;
        std::printf("%10lld %12.2f %14.3f", static_cast<long long>(p.first), ms,
                    p.second * 1e6 / static_cast<double>(p.first));
        if (prev > 0) {
            std::printf(" %16.2f", p.second / prev);
        }
        std::printf("\n");
        prev = p.second;
    }
    std::printf("(a linear start gives ratios near 10 for ten times the files)\n");
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr) != QX_FB_OK) {
        std::fprintf(stderr, "engine initialisation failed\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    (void)QX_FB_uninitEng();
    printSummary();
    return 0;
}
