// Blob transfer throughput against the reference server over TLS with a
// client certificate: 1000 BLOB packages of 1 KiB each sent by
// qx_fb_transferBlob in groups of 16, against a bare libcurl loop that
// posts the same 1000 BLOB records one request each on a fresh connection.
//
// The program starts its own server: it makes test certificates with
// tools/fbs-mkcerts, a certificate container with the build's qxfb-mkcert
// and runs tools/fbs-testserver on a free loopback port. The source tree is
// found from this file's path, the build tree from the program's own path
// (<build>/bench/blob_transfer_bench); QXFB_BENCH_SOURCE_DIR and
// QXFB_BENCH_BUILD_DIR override them. Needs python3 and openssl.
//
// After the benchmarks it prints packages per second of both and their
// ratio. Figures are only meaningful in a Release build.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/support/pkg_maker.h"
#include "qxfb_ctx.h"
#include "qxfb_net.h"
#include "qxfbeng.h"

extern char **environ;

namespace {

constexpr size_t kPackages = 1000;
constexpr size_t kPayloadSize = 1024;
constexpr size_t kDataSize = 960;
constexpr uint32_t kGroup = 16;

std::string dirName(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string envOr(const char *name, const std::string &fallback) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

std::string sourceDir() { return envOr("QXFB_BENCH_SOURCE_DIR", dirName(dirName(__FILE__))); }

std::string buildDir() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string fallback = ".";
    if (n > 0) {
        self[n] = '\0';
        fallback = dirName(dirName(self));
    }
    return envOr("QXFB_BENCH_BUILD_DIR", fallback);
}

std::string readAll(const std::string &path) {
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Runs argv with stdout to `outFile` (stderr too, unless `errFile` is
// given); returns the child's PID or -1.
pid_t spawnTo(const std::vector<std::string> &argv, const std::string &outFile, const std::string &errFile = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errFile.empty()) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int waitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool run(const std::vector<std::string> &argv, const std::string &log) {
    const pid_t pid = spawnTo(argv, log);
    if (pid < 0 || waitExit(pid) != 0) {
        std::fprintf(stderr, "failed: %s\n%s\n", argv[0].c_str(), readAll(log).c_str());
        return false;
    }
    return true;
}

// Server, certificates, engine context and packages, set up once.
struct Setup {
    std::string tmp;
    std::string certDir;
    std::string container;
    pid_t server = -1;
    uint16_t port = 0;
    QX_FB_CTX *ctx = nullptr;
    char ids[kPackages][QXFB_PKG_ID_SIZE] = {};
    std::vector<std::string> records;
    bool ready = false;

    static bool fail(const char *what) {
        std::fprintf(stderr, "set-up failed: %s\n", what);
        return false;
    }

    bool start() {
        char templ[] = "/tmp/qxfb-blob-bench.XXXXXX";
        if (mkdtemp(templ) == nullptr) return fail("temporary folder");
        tmp = templ;
        certDir = tmp + "/certs";
        const std::string src = sourceDir();
        const std::string build = buildDir();
        if (!run({src + "/tools/fbs-mkcerts", certDir}, tmp + "/mkcerts.log")) return false;
        const std::string containerFile = tmp + "/container";
        if (!run({build + "/tools/qxfb-mkcert", "--ca", certDir + "/ca.pem", "--cert", certDir + "/client.pem", "--key",
                  certDir + "/client.key", "-o", containerFile},
                 tmp + "/mkcert.log")) {
            return false;
        }
        container = readAll(containerFile);

        const std::string out = tmp + "/server.out";
        server = spawnTo({"python3", src + "/tools/fbs-testserver", "--cert-dir", certDir, "--port", "0", "--quiet",
                          "--data-dir", tmp + "/data"},
                         out, tmp + "/server.err");
        if (server < 0) return fail("server start");
        for (int i = 0; i < 200 && port == 0; ++i) {
            const std::string text = readAll(out);
            unsigned value = 0;
            if (std::sscanf(text.c_str(), "PORT %u", &value) == 1) port = static_cast<uint16_t>(value);
            if (port == 0) usleep(50 * 1000);
        }
        if (port == 0) {
            std::fprintf(stderr, "server did not start:\n%s\n", readAll(tmp + "/server.err").c_str());
            return false;
        }

        if (QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr) != QX_FB_OK) return fail("engine initialisation");
        const std::string work = tmp + "/work";
        if (mkdir(work.c_str(), 0700) != 0 || QX_FB_allocCtx(work.c_str(), &ctx) != QX_FB_OK) {
            return fail("context allocation");
        }
        FBS_INFO fbs;
        std::memset(&fbs, 0, sizeof fbs);
        std::snprintf(fbs.host, sizeof fbs.host, "127.0.0.1");
        fbs.port = port;
        const uint32_t noCap = 0;
        static const char kGuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
        if (QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs) != QX_FB_OK ||
            QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_CERT, container.data(), static_cast<uint32_t>(container.size())) !=
                QX_FB_OK ||
            QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_GUID, kGuid, sizeof kGuid) != QX_FB_OK ||
            QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_RATE_LIMIT, &noCap, sizeof noCap) != QX_FB_OK) {
            return fail("context options");
        }

        // 1 KiB payloads: a padding line, BSize, SID and a filler line to
        // make up the size, the empty line and the data.
        for (size_t i = 0; i < kPackages; ++i) {
            const int padding = static_cast<int>(i % 8);
            const std::string data = qxfbtest::patternContent(kDataSize, static_cast<uint32_t>(i));
            qxfbtest::HeaderLines lines = {{"SID", "bench-" + std::to_string(i)}, {"X-Fill", ""}};
            const size_t bare = qxfbtest::blobPayload(padding, qxfbtest::blobRecord(data, lines)).size();
            if (bare > kPayloadSize) return fail("payload size");
            lines[1].second.assign(kPayloadSize - bare, 'f');
            const std::string record = qxfbtest::blobRecord(data, lines);
            const std::string payload = qxfbtest::blobPayload(padding, record);
            const std::string id = qxfbtest::pkgIdFor("b.", "bench " + std::to_string(i));
            if (!qxfbtest::writePackage(ctx, id, payload, QXFB_PKG_DATA_BLOB)) return fail("package files");
            std::snprintf(ids[i], sizeof ids[i], "%s", id.c_str());
            records.push_back(record);
        }
        ready = true;
        return true;
    }

    void stop() {
        if (ctx != nullptr) (void)QX_FB_freeCtx(&ctx);
        QX_FB_uninitEng();
        if (server > 0) {
            kill(server, SIGTERM);
            waitExit(server);
            server = -1;
        }
        if (!tmp.empty()) {
            const std::string cmd = "rm -rf '" + tmp + "'";
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", tmp.c_str());
        }
    }
};

Setup gSetup;
double gEngineRate = 0;
double gBareRate = 0;

double runEngine() {
    const auto start = std::chrono::steady_clock::now();
    for (size_t first = 0; first < kPackages; first += kGroup) {
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(kGroup, kPackages - first));
        if (qx_fb_transferBlob(gSetup.ctx, &gSetup.ids[first], count) != QX_FB_OK) return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t discard(char *, size_t size, size_t count, void *) { return size * count; }

double runBare() {
    const std::string url = "https://127.0.0.1:" + std::to_string(gSetup.port) + "/2.5/fb_blob";
    const std::string ca = gSetup.certDir + "/ca.pem";
    const std::string cert = gSetup.certDir + "/client.pem";
    const std::string key = gSetup.certDir + "/client.key";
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
    if (!gSetup.ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    double seconds = 0;
    size_t passes = 0;
    for (auto _ : state) {
        const double s = pass();
        if (s < 0) {
            state.SkipWithError("transfer failed");
            return;
        }
        state.SetIterationTime(s);
        seconds += s;
        ++passes;
    }
    *rate = seconds > 0 ? static_cast<double>(passes * kPackages) / seconds : 0;
    state.counters["pkg/s"] = *rate;
    state.SetItemsProcessed(static_cast<int64_t>(passes * kPackages));
}

void BM_EngineGroupsOf16(benchmark::State &state) { measure(state, runEngine, &gEngineRate); }
void BM_BareCurlOnePerRequest(benchmark::State &state) { measure(state, runBare, &gBareRate); }

BENCHMARK(BM_EngineGroupsOf16)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCurlOnePerRequest)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!gSetup.start()) std::fprintf(stderr, "set-up failed\n");
    benchmark::RunSpecifiedBenchmarks();
    if (gEngineRate > 0 && gBareRate > 0) {
        std::printf("\n%zu BLOB packages of %zu bytes over TLS with a client certificate:\n", kPackages,
                    kPayloadSize);
        std::printf("  qx_fb_transferBlob, groups of %u:       %10.1f packages/s\n", kGroup, gEngineRate);
        std::printf("  bare libcurl, one request each:        %10.1f packages/s\n", gBareRate);
        std::printf("  ratio engine / bare:                   %10.2f\n", gEngineRate / gBareRate);
    }
    gSetup.stop();
    benchmark::Shutdown();
    return gSetup.ready ? 0 : 1;
}
