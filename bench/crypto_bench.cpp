// Throughput of the engine's SHA-1, DES and info encryption next to
// OpenSSL's, over 4096-byte buffers, for every code path of SHA-1 and DES
// this CPU runs (chosen with the internal switch). After the table it prints
// the ratios own / OpenSSL per path. OpenSSL picks its code path from the CPU; run it once more
// with OPENSSL_ia32cap=":~0x20000000" to compare against OpenSSL without the
// SHA instructions (bench/run_crypto_bench.sh does both, with repetitions in
// random order so that own and OpenSSL runs alternate).
#include <benchmark/benchmark.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>
#include <openssl/sha.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/qxfb_des.h"
#include "crypto/qxfb_sha1.h"
#include "qxfb_crypt.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

constexpr size_t kBufSize = 4096;
constexpr uint32_t kBlocks = kBufSize / 8;
const uint8_t kKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};

std::vector<uint8_t> makeBuffer() {
    std::vector<uint8_t> buf(kBufSize);
    uint32_t x = 12345;
    for (auto &b : buf) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return buf;
}

void setBytes(benchmark::State &state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufSize);
}

void sha1Own(benchmark::State &state, Sha1Path path) {
    auto buf = makeBuffer();
    uint8_t digest[20];
    const Sha1Path saved = sha1ActivePath();
    sha1UsePath(path);
    for (auto _ : state) {
        sha1(buf.data(), kBufSize, digest);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
    sha1UsePath(saved);
    setBytes(state);
}

void sha1OpenSsl(benchmark::State &state) {
    auto buf = makeBuffer();
    uint8_t digest[20];
    for (auto _ : state) {
        SHA_CTX ctx;
        SHA1_Init(&ctx);
        SHA1_Update(&ctx, buf.data(), kBufSize);
        SHA1_Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void desBlockOwn(benchmark::State &state) {
    auto buf = makeBuffer();
    DesSchedule ks;
    desKeySchedule(kKey, &ks);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBlocks; ++i) desEcbBlock(&buf[8 * i], &buf[8 * i], &ks, 1);
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void desInPlaceOwn(benchmark::State &state, DesPath path) {
    auto buf = makeBuffer();
    DesSchedule ks;
    desKeySchedule(kKey, &ks);
    const DesPath saved = desActivePath();
    desUsePath(path);
    for (auto _ : state) {
        desEcbInPlace(buf.data(), kBlocks, &ks, 1);
        benchmark::ClobberMemory();
    }
    desUsePath(saved);
    setBytes(state);
}

void desOpenSsl(benchmark::State &state) {
    auto buf = makeBuffer();
    DES_cblock key;
    std::memcpy(key, kKey, 8);
    DES_key_schedule ks;
    DES_set_key_unchecked(&key, &ks);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBlocks; ++i) {
            auto *block = reinterpret_cast<DES_cblock *>(&buf[8 * i]);
            DES_ecb_encrypt(block, block, &ks, DES_ENCRYPT);
        }
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void encryptInfoOwn(benchmark::State &state) {
    auto buf = makeBuffer();
    for (auto _ : state) {
        qx_fb_encryptInfo(buf.data(), kBufSize);
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

// One benchmark per path this CPU runs, named "<what>/<path>", and the
// OpenSSL ones they are compared with.
void registerAll() {
    for (uint32_t i = 0; i < kSha1PathCount; ++i) {
        const auto path = static_cast<Sha1Path>(i);
        if (sha1PathRunnable(path) == 0) continue;
        benchmark::RegisterBenchmark((std::string("Sha1/") + sha1PathName(path)).c_str(),
                                     sha1Own, path);
    }
    benchmark::RegisterBenchmark("Sha1/openssl", sha1OpenSsl);
    benchmark::RegisterBenchmark("DesBlock/own", desBlockOwn);
    for (uint32_t i = 0; i < kDesPathCount; ++i) {
        const auto path = static_cast<DesPath>(i);
        if (desPathRunnable(path) == 0) continue;
        benchmark::RegisterBenchmark((std::string("DesInPlace/") + desPathName(path)).c_str(),
                                     desInPlaceOwn, path);
    }
    benchmark::RegisterBenchmark("DesBlock/openssl", desOpenSsl);
    benchmark::RegisterBenchmark("EncryptInfo/own", encryptInfoOwn);
}

// Console output as usual, plus the best throughput of each benchmark over
// its repetitions for the summary: on a shared machine the best run is the
// one least disturbed by others.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end() || run.run_type != Run::RT_Iteration) continue;
            double &best = mbPerSecond[run.run_name.function_name];
            best = std::max(best, it->second.value / 1e6);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> mbPerSecond;
};

void printSummary(const std::map<std::string, double> &mb) {
    auto get = [&mb](const std::string &name) {
        auto it = mb.find(name);
        return it == mb.end() ? 0.0 : it->second;
    };
    const char *cap = std::getenv("OPENSSL_ia32cap");
    std::printf("\nSummary (MB/s, best run, 4096-byte buffers; OPENSSL_ia32cap=%s)\n",
                cap ? cap : "(unset)");
    std::printf("%-28s %10s %10s %8s\n", "", "own", "OpenSSL", "ratio");
    auto row = [&get](const std::string &label, const std::string &own, const char *theirs) {
        const double o = get(own), t = get(theirs);
        if (o == 0.0 || t == 0.0) return;  // filtered out
        std::printf("%-28s %10.1f %10.1f %8.2f\n", label.c_str(), o, t, o / t);
    };
    for (uint32_t i = 0; i < kSha1PathCount; ++i) {
        const char *name = sha1PathName(static_cast<Sha1Path>(i));
        row(std::string("SHA-1, ") + name, std::string("Sha1/") + name, "Sha1/openssl");
    }
    row("DES-ECB block by block", "DesBlock/own", "DesBlock/openssl");
    for (uint32_t i = 0; i < kDesPathCount; ++i) {
        const char *name = desPathName(static_cast<DesPath>(i));
        row(std::string("DES-ECB in place, ") + name, std::string("DesInPlace/") + name,
            "DesBlock/openssl");
    }
    row(std::string("info encryption (") + desPathName(desActivePath()) + ")", "EncryptInfo/own",
        "DesBlock/openssl");
    std::printf("default paths: SHA-1 %s, DES %s\n", sha1PathName(sha1ActivePath()),
                desPathName(desActivePath()));
}

}  // namespace

int main(int argc, char **argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printSummary(reporter.mbPerSecond);
    return 0;
}
