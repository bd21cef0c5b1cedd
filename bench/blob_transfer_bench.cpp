// Blob transfer throughput against the reference server over TLS with a
// client certificate: 1000 BLOB packages of 1 KiB each sent by
// qx_fb_transferBlob in groups of 16, against a bare libcurl loop that
// posts the same 1000 BLOB records one request each on a fresh connection.
//
// The program starts its own server (qxfbbench::RefServer: test certificates
// by tools/fbs-mkcerts, a certificate container by the build's qxfb-mkcert,
// tools/fbs-testserver on a free loopback port; see bench_support.h for how
// the source and build trees are found). Needs python3 and openssl.
//
// After the benchmarks it prints packages per second of both and their
// ratio. Figures are only meaningful in a Release build.
#include <curl/curl.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/support/pkg_maker.h"
#include "bench_support.h"
#include "qxfb_ctx.h"
#include "qxfb_net.h"
#include "qxfbeng.h"

namespace {

using namespace qxfbbench;

constexpr size_t kPackages = 1000;
constexpr size_t kPayloadSize = 1024;
constexpr size_t kDataSize = 960;
constexpr uint32_t kGroup = 16;

// Server, certificates, engine context and packages, set up once.
struct Setup : BenchRun {
    char ids[kPackages][QXFB_PKG_ID_SIZE] = {};
    std::vector<std::string> records;

    bool start() {
        if (!makeFolder("/tmp/qxfb-blob-bench.XXXXXX") || !startServer()) return false;
        const std::string &container = server.container();
        if (!openEngine(server.port(), container.data(), container.size())) return false;
        if (!setU32(ctx, QX_FB_CTX_OPT_RATE_LIMIT, 0)) return setupFailed("context options");

        // 1 KiB payloads: a padding line, BSize, SID and a filler line to
        // make up the size, the empty line and the data.
        for (size_t i = 0; i < kPackages; ++i) {
            const int padding = static_cast<int>(i % 8);
            const std::string data = qxfbtest::patternContent(kDataSize, static_cast<uint32_t>(i));
            qxfbtest::HeaderLines lines = {{"SID", "bench-" + std::to_string(i)}, {"X-Fill", ""}};
            const size_t bare = qxfbtest::blobPayload(padding, qxfbtest::blobRecord(data, lines)).size();
            if (bare > kPayloadSize) return setupFailed("payload size");
            lines[1].second.assign(kPayloadSize - bare, 'f');
            const std::string record = qxfbtest::blobRecord(data, lines);
            const std::string payload = qxfbtest::blobPayload(padding, record);
            const std::string id = qxfbtest::pkgIdFor("b.", "bench " + std::to_string(i));
            if (!qxfbtest::writePackage(ctx, id, payload, QXFB_PKG_DATA_BLOB)) return setupFailed("package files");
            std::snprintf(ids[i], sizeof ids[i], "%s", id.c_str());
            records.push_back(record);
        }
        ready = true;
        return true;
    }
};

Setup gSetup;
double gEngineRate = 0;
double gBareRate = 0;

double runEngine() {
    const auto start = std::chrono::steady_clock::now();
    for (size_t first = 0; first < kPackages; first += kGroup) {
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(kGroup, kPackages - first));
        const std::vector<std::string> group(&gSetup.ids[first], &gSetup.ids[first] + count);
        if (qxfbtest::transferBlobs(gSetup.ctx, group) != QX_FB_OK) return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t discard(char *, size_t size, size_t count, void *) { return size * count; }

double runBare() {
    const std::string url = "https://127.0.0.1:" + std::to_string(gSetup.server.port()) + "/2.5/fb_blob";
    const std::string &certDir = gSetup.server.certDir();
    const std::string ca = certDir + "/ca.pem";
    const std::string cert = certDir + "/client.pem";
    const std::string key = certDir + "/client.key";
    const auto start = std::chrono::steady_clock::now();
    for (const std::string &record : gSetup.records) {
        CURL *curl = curl_easy_init();
        if (curl == nullptr) return -1;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char *>(nullptr));
        curl_easy_setopt(curl, CURLOPT_SSLCERT, cert.c_str());
        curl_easy_setopt(curl, CURLOPT_SSLKEY, key.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, record.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(record.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK || status != 200) {
            std::fprintf(stderr, "bare request failed: %d %ld\n", static_cast<int>(rc), status);
            return -1;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void measure(benchmark::State &state, double (*pass)(), double *rate) {
    if (!timeRate(state, gSetup.ready, pass, "transfer failed", kPackages, rate)) return;
    state.counters["pkg/s"] = *rate;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPackages));
}

void BM_EngineGroupsOf16(benchmark::State &state) { measure(state, runEngine, &gEngineRate); }
void BM_BareCurlOnePerRequest(benchmark::State &state) { measure(state, runBare, &gBareRate); }

BENCHMARK(BM_EngineGroupsOf16)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCurlOnePerRequest)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void printFigures() {
    if (gEngineRate > 0 && gBareRate > 0) {
        std::printf("\n%zu BLOB packages of %zu bytes over TLS with a client certificate:\n", kPackages,
                    kPayloadSize);
        std::printf("  qx_fb_transferBlob, groups of %u:       %10.1f packages/s\n", kGroup, gEngineRate);
        std::printf("  bare libcurl, one request each:        %10.1f packages/s\n", gBareRate);
        std::printf("  ratio engine / bare:                   %10.2f\n", gEngineRate / gBareRate);
    }
}

}  // namespace

int main(int argc, char **argv) {
    return runBenchmarks(argc, argv, gSetup, [] { return gSetup.start(); }, printFigures);
}
