// Ingestion throughput through the public functions: 256 MiB added to a
// handle as file pieces of 64 KiB (QX_FB_DATA_FILE_BY_CNT, the last piece
// QX_FB_DATA_FILE_BY_CNT_END) and as one file by path
// (QX_FB_DATA_FILE_BY_PATH), beside a floor measured in the same run: the
// bytes copied in 4096-byte chunks through OpenSSL's SHA-1 and
// DES_ecb_encrypt, which is the work every added byte needs besides its
// write. After the benchmarks it prints MB/s of each and the ratio
// engine / floor.
//
// The context runs its service with the batch timer off and BATCH_ENTRY_NUM
// 1000; nothing is sent (no send is made, the handle is destroyed after each
// pass, which deletes its temporary package). BATCH_POOL_SIZE is 0 and the
// size limit is raised to 4 GiB - 1. The working folder and the source file
// are on /dev/shm by default (CPU cost; QXFB_BENCH_DIR=/tmp puts them on
// disk); the program prints which. Figures are only meaningful in a Release
// build.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>
#include <openssl/sha.h>
#pragma GCC diagnostic pop

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qxfb_ctx.h"
#include "qxfbeng.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

constexpr size_t kTotal = 256u << 20;
constexpr size_t kPiece = 64u << 10;
constexpr size_t kChunk = 4096;
const char kGuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string envOr(const char *name, const std::string &fallback) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

struct Setup {
    std::string base;
    std::string tmp;
    std::string source;  // the 256 MiB file for the by-path pass
    std::vector<uint8_t> data;
    QX_FB_CTX *ctx = nullptr;
    bool ready = false;

    static bool fail(const char *what) {
        std::fprintf(stderr, "set-up failed: %s\n", what);
        return false;
    }

    bool start() {
        base = envOr("QXFB_BENCH_DIR", "/dev/shm");
        std::string templ = base + "/qxfb-ingest-bench.XXXXXX";
        if (mkdtemp(&templ[0]) == nullptr) return fail("temporary folder");
        tmp = templ;
        data.resize(kTotal);
        uint32_t x = 2463534242u;
        for (auto &b : data) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        source = tmp + "/source.bin";
        {
            const int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) return fail("source file");
            size_t done = 0;
            while (done < data.size()) {
                const ssize_t n = write(fd, data.data() + done, data.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            close(fd);
            if (done != data.size()) return fail("source file write");
        }

        if (QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr) != QX_FB_OK)
            return fail("engine initialisation");
        const std::string work = tmp + "/work";
        if (mkdir(work.c_str(), 0700) != 0 || QX_FB_allocCtx(work.c_str(), &ctx) != QX_FB_OK) {
            return fail("context allocation");
        }
        FBS_INFO fbs;
        std::memset(&fbs, 0, sizeof fbs);
        std::snprintf(fbs.host, sizeof fbs.host, "127.0.0.1");
        fbs.port = 1;  // never contacted
        const char cert[] = "unused";
        const uint32_t noTimer = 0;
        const uint32_t entries = 1000;
        const uint32_t noPoolLimit = 0;
        if (QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs) != QX_FB_OK ||
            QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_CERT, cert, sizeof cert) != QX_FB_OK ||
            QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_GUID, kGuid, sizeof kGuid) != QX_FB_OK ||
            QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, &noTimer, sizeof noTimer) !=
                QX_FB_OK ||
            QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_BATCH_ENTRY_NUM, &entries, sizeof entries) !=
                QX_FB_OK ||
            QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_BATCH_POOL_SIZE, &noPoolLimit, sizeof noPoolLimit) !=
                QX_FB_OK) {
            return fail("context options");
        }
        {
            CtxOptLock lock(ctx);
            ctx->nSizeLimit = UINT32_MAX;
        }
        if (QX_FB_startService(ctx) != QX_FB_OK) return fail("service start");
        ready = true;
        return true;
    }

    void stop() {
        if (ctx != nullptr) {
            (void)QX_FB_stopService(ctx);
            (void)QX_FB_freeCtx(&ctx);
        }
        QX_FB_uninitEng();
        if (!tmp.empty()) {
            const std::string cmd = "rm -rf '" + tmp + "'";
            if (std::system(cmd.c_str()) != 0)
                std::fprintf(stderr, "could not remove %s\n", tmp.c_str());
        }
    }
};

Setup gSetup;
double gPiecesRate = 0;
double gPathRate = 0;
double gFloorRate = 0;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One pass: a fresh handle, the 256 MiB added, the time of the adds; the
// handle is destroyed afterwards (outside the time), deleting the package.
template <typename Add>
double enginePass(Add add) {
    FbHandle *h = nullptr;
    if (QX_FB_createHandle(gSetup.ctx, &h) != QX_FB_OK) return -1;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = add(h);
    const double s = seconds(start);
    (void)QX_FB_destroyHandle(&h);
    return ok ? s : -1;
}

double runPieces() {
    return enginePass([](FbHandle *h) {
        for (size_t off = 0; off < kTotal; off += kPiece) {
            const uint32_t type =
                off + kPiece < kTotal ? QX_FB_DATA_FILE_BY_CNT : QX_FB_DATA_FILE_BY_CNT_END;
            if (QX_FB_addFbData(h, type, gSetup.data.data() + off, kPiece) != QX_FB_OK)
                return false;
        }
        return true;
    });
}

double runPath() {
    return enginePass([](FbHandle *h) {
        const std::string &p = gSetup.source;
        return QX_FB_addFbData(h, QX_FB_DATA_FILE_BY_PATH, p.c_str(),
                               static_cast<uint32_t>(p.size() + 1)) == QX_FB_OK;
    });
}

// The floor: every byte copied into a 4096-byte chunk, hashed with SHA-1 and
// encrypted with DES-ECB in place, as the engine does before it writes.
double runFloor() {
    DES_cblock key = {0x5A, 0x3C, 0x96, 0xE1, 0xB7, 0x42, 0x0F, 0x8D};
    DES_key_schedule ks;
    DES_set_key_unchecked(&key, &ks);
    SHA_CTX sha;
    uint8_t digest[SHA_DIGEST_LENGTH];
    alignas(8) uint8_t chunk[kChunk];
    const auto start = std::chrono::steady_clock::now();
    SHA1_Init(&sha);
    for (size_t off = 0; off < kTotal; off += kChunk) {
        std::memcpy(chunk, gSetup.data.data() + off, kChunk);
        SHA1_Update(&sha, chunk, kChunk);
        for (size_t b = 0; b < kChunk; b += 8) {
            auto *block = reinterpret_cast<DES_cblock *>(chunk + b);
            DES_ecb_encrypt(block, block, &ks, DES_ENCRYPT);
        }
    }
    SHA1_Final(digest, &sha);
    const double s = seconds(start);
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(chunk);
    return s;
}

void measure(benchmark::State &state, double (*pass)(), double *rate) {
    if (!gSetup.ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    double total = 0;
    size_t passes = 0;
    for (auto _ : state) {
        const double s = pass();
        if (s < 0) {
            state.SkipWithError("adding failed");
            return;
        }
        state.SetIterationTime(s);
        total += s;
        ++passes;
    }
    *rate = total > 0 ? static_cast<double>(passes * kTotal) / total / 1e6 : 0;
    state.counters["MB/s"] = *rate;
    state.SetBytesProcessed(static_cast<int64_t>(passes * kTotal));
}

void BM_FilePieces64KiB(benchmark::State &state) { measure(state, runPieces, &gPiecesRate); }
void BM_FileByPath(benchmark::State &state) { measure(state, runPath, &gPathRate); }
void BM_FloorSha1AndDes(benchmark::State &state) { measure(state, runFloor, &gFloorRate); }

BENCHMARK(BM_FloorSha1AndDes)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilePieces64KiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileByPath)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!gSetup.start()) std::fprintf(stderr, "set-up failed\n");
    benchmark::RunSpecifiedBenchmarks();
    if (gFloorRate > 0) {
        std::printf("\nAdding %zu MiB, working folder on %s%s:\n", kTotal >> 20,
                    gSetup.base.c_str(), gSetup.base == "/dev/shm" ? " (memory: CPU cost)" : "");
        std::printf("  floor, OpenSSL SHA-1 + DES_ecb_encrypt:   %8.1f MB/s\n", gFloorRate);
        if (gPiecesRate > 0) {
            std::printf(
                "  file pieces of 64 KiB (types 2, 3):      %8.1f MB/s   engine/floor %.2f\n",
                gPiecesRate, gPiecesRate / gFloorRate);
        }
        if (gPathRate > 0) {
            std::printf(
                "  file by path (type 4):                   %8.1f MB/s   engine/floor %.2f\n",
                gPathRate, gPathRate / gFloorRate);
        }
        std::printf("  target: engine/floor at least 0.85\n");
    }
    gSetup.stop();
    benchmark::Shutdown();
    return gSetup.ready ? 0 : 1;
}
