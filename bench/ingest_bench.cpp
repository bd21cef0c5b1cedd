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
#include <fcntl.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>
#include <openssl/sha.h>
#pragma GCC diagnostic pop

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "qxfb_ctx.h"
#include "qxfbeng.h"
#include "util/qxuf_io.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using namespace qxfbbench;

constexpr size_t kTotal = 256u << 20;
constexpr size_t kPiece = 64u << 10;
constexpr size_t kChunk = 4096;

struct Setup : BenchRun {
    std::string base;
    std::string source;  // the 256 MiB file for the by-path pass
    std::vector<uint8_t> data;

    bool start() {
        base = envOr("QXFB_BENCH_DIR", "/dev/shm");
        if (!makeFolder(base + "/qxfb-ingest-bench.XXXXXX")) return false;
        data.resize(kTotal);
        uint32_t x = 2463534242u;
        xorshiftFill(x, data.data(), data.data() + data.size());
        source = tmp + "/source.bin";
        {
            FdGuard fd(open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
            if (fd.get() < 0) return setupFailed("source file");
            if (!qxuf_writeFull(fd.get(), data.data(), data.size())) return setupFailed("source file write");
        }

        if (!startIdleEngine()) return false;
        ready = true;
        return true;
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
    double bytesPerSecond = 0;
    if (!timeRate(state, gSetup.ready, pass, "adding failed", kTotal, &bytesPerSecond)) return;
    *rate = bytesPerSecond / 1e6;
    state.counters["MB/s"] = *rate;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
}

void BM_FilePieces64KiB(benchmark::State &state) { measure(state, runPieces, &gPiecesRate); }
void BM_FileByPath(benchmark::State &state) { measure(state, runPath, &gPathRate); }
void BM_FloorSha1AndDes(benchmark::State &state) { measure(state, runFloor, &gFloorRate); }

BENCHMARK(BM_FloorSha1AndDes)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilePieces64KiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileByPath)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void printFigures() {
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
}

}  // namespace

int main(int argc, char **argv) {
    return runBenchmarks(argc, argv, gSetup, [] { return gSetup.start(); }, printFigures);
}
