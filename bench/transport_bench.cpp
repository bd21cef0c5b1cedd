// Delivery to nginx (TLS, client certificates required, keep-alive, every
// endpoint answered from its configuration), the engine against a bare
// libcurl client on one kept connection, in one run:
//
//  - BM_Blobs: 10,000 BLOB feedbacks of 1 KiB. The engine's time runs from
//    the batch activation to the moment the last package is deleted (the
//    feedbacks were queued beforehand, while the server was out of reach).
//    The bare client then posts bodies of the very sizes the engine sent
//    (from nginx's log) to the same endpoint on one connection.
//  - BM_Files: 200 feedbacks with a file of 1 MiB each (and their small
//    BLOBs). The bare client makes the same requests as the engine (the
//    checks, the BLOB posts, the uploads with the same lengths); for each
//    upload it reads the stored package and decrypts it with OpenSSL's
//    DES_ecb_encrypt under the engine's info key before sending, as the
//    stored format makes that part of the work.
//  - BM_NewConnection: one check on a new connection, through the engine's
//    request code: with the TLS session resumed (a session kept across
//    drains), with a full handshake, and with a full handshake that also
//    decodes the certificate container again (as every connection did
//    before the decoded container was kept). An RSA-2048 and an EC P-256
//    client key.
//
// Figures printed at the end: rates and ratios, requests, connections and
// full handshakes counted from nginx's log ($connection,
// $connection_requests, $ssl_session_reused). Needs nginx (nginx-light),
// openssl and the build's qxfb-mkcert; everything goes under /tmp
// (QXFB_BENCH_DIR overrides). Figures are only meaningful in a Release
// build.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/des.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/nginx_conf.h"
#include "bench_support.h"
#include "qxfb_build_config.h"
#include "qxfb_ctx.h"
#include "qxfb_net.h"
#include "qxfb_pkg.h"
#include "qxfb_service.h"
#include "qxfbeng.h"
#include "tls/qxfb_tls.h"

namespace {

using namespace qxfbbench;
using qxfbtest::NginxRequest;
using Clock = std::chrono::steady_clock;

constexpr int kBlobs = 10000;
constexpr size_t kBlobSize = 1024;
constexpr int kFiles = 200;
constexpr size_t kFileSize = 1u << 20;
constexpr int kConnections = 200;
constexpr uint16_t kDeadPort = 1;  // nothing listens there: queued feedback stays

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---------------------------------------------------------------------------
// nginx

class Nginx {
public:
    ~Nginx() { stop(); }
    bool start(const std::string &dir, const std::string &certDir, std::string *why) {
        dir_ = dir;
        if (mkdir(dir.c_str(), 0755) != 0) {
            *why = "nginx folder";
            return false;
        }
        port_ = freePort();
        const std::string conf = dir + "/nginx.conf";
        FILE *f = std::fopen(conf.c_str(), "w");
        if (f == nullptr || port_ == 0) {
            *why = "nginx configuration";
            if (f != nullptr) std::fclose(f);
            return false;
        }
        std::fputs(qxfbtest::nginxConfig(dir, port_, false, certDir, log()).c_str(), f);
        std::fclose(f);
        pid_ = spawnTo({"/usr/sbin/nginx", "-c", conf, "-p", dir, "-g", "daemon off;"}, dir + "/out");
        for (int i = 0; pid_ > 0 && i < 1000; ++i) {
            if (listening()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        *why = "nginx did not start: " + readAll(dir + "/out") + readAll(dir + "/error.log");
        return false;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitExit(pid_);
            pid_ = -1;
        }
    }
    uint16_t port() const { return port_; }
    std::string log() const { return dir_ + "/access.log"; }
    // Log lines written after the first `from`.
    std::vector<NginxRequest> requestsFrom(size_t from) const {
        std::vector<NginxRequest> all = qxfbtest::parseNginxLog(readAll(log()));
        if (from >= all.size()) return {};
        return std::vector<NginxRequest>(all.begin() + static_cast<long>(from), all.end());
    }
    size_t lines() const { return qxfbtest::parseNginxLog(readAll(log())).size(); }

private:
    static uint16_t freePort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        uint16_t port = 0;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
        if (fd >= 0) close(fd);
        return port;
    }
    bool listening() const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        return ok;
    }
    std::string dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------
// Set-up

struct Setup : BenchRun {
    Nginx nginx;
    std::string certDir;
    std::string container;
    std::string ecContainer;
    std::string work;

    bool start() {
        std::string why;
        if (!makeFolder(envOr("QXFB_BENCH_DIR", "/tmp") + "/qxfb-transport-bench.XXXXXX")) return false;
        certDir = tmp + "/certs";
        if (!makeTestCertificates(tmp, certDir, "client", &container, &why) ||
            !makeTestContainer(tmp, certDir, "client-ec", &ecContainer, &why) ||
            !nginx.start(tmp + "/nginx", certDir, &why)) {
            return setupFailed(why.c_str());
        }
        if (!openEngine(nginx.port(), container.data(), container.size())) return false;
        work = tmp + "/work";
        const struct {
            uint32_t opt;
            uint32_t value;
        } values[] = {
            {QX_FB_CTX_OPT_RATE_LIMIT, 0},          {QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 1000},
            {QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 3600}, {QX_FB_CTX_OPT_BATCH_POOL_SIZE, 0},
            {QX_FB_CTX_OPT_FBS_TRANS_TIMEOUT, 3600}, {QX_FB_CTX_OPT_NET_RETRY_NUM, 0},
        };
        for (const auto &v : values) {
            if (!setU32(ctx, v.opt, v.value)) return setupFailed("context options");
        }
        if (!startService(UINT32_MAX)) return false;
        ready = true;
        return true;
    }
};

Setup gSetup;

bool setServerPort(uint16_t port) {
    FBS_INFO fbs;
    std::memset(&fbs, 0, sizeof fbs);
    std::snprintf(fbs.host, sizeof fbs.host, "127.0.0.1");
    fbs.port = port;
    return QX_FB_setCtxOpt(gSetup.ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs) == QX_FB_OK;
}

bool poolEmpty() {
    BatchPoolLock lock(gSetup.ctx);
    return gSetup.ctx->nBatchPoolUsed == 0;
}

bool setRequired(FbHandle *h) {
    const char *values[] = {"sid-bench", "product-7", "4.2.0", "en-US", "armv7-linux"};
    for (uint32_t id = QX_FB_HANDLE_PROP_SID; id <= QX_FB_HANDLE_PROP_PPF; ++id) {
        if (QX_FB_setHandleProp(h, id, values[id], static_cast<uint32_t>(std::strlen(values[id]) + 1)) != QX_FB_OK) {
            return false;
        }
    }
    return true;
}

// Queues `count` feedbacks while the server is out of reach (the service's
// drains fail at once and keep everything): a BLOB of `blobSize` bytes each
// and, when `fileSize` is not 0, a file of that size. Then points the
// context at nginx again. The caller times the delivery.
bool queue(int count, size_t blobSize, size_t fileSize, uint32_t seed) {
    if (!setServerPort(kDeadPort)) return false;
    FbHandle *h = nullptr;
    if (QX_FB_createHandle(gSetup.ctx, &h) != QX_FB_OK || !setRequired(h)) return false;
    std::vector<uint8_t> blob(blobSize), file(fileSize);
    bool ok = true;
    for (int i = 0; ok && i < count; ++i) {
        xorshiftFill(seed, blob.data(), blob.data() + blob.size());
        ok = QX_FB_addFbData(h, QX_FB_DATA_BLOB_END, blob.data(), static_cast<uint32_t>(blob.size())) == QX_FB_OK;
        if (ok && fileSize != 0) {
            xorshiftFill(seed, file.data(), file.data() + file.size());
            ok = QX_FB_addFbData(h, QX_FB_DATA_FILE_BY_CNT_END, file.data(), static_cast<uint32_t>(file.size())) ==
                 QX_FB_OK;
        }
        ok = ok && QX_FB_sendFbData(h, 0) == QX_FB_OK;
    }
    (void)QX_FB_destroyHandle(&h);
    // Let the last failing drain end before the server is reachable again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return ok && setServerPort(gSetup.nginx.port());
}

// Seconds from the activation to the last package deleted, -1 on failure.
double deliverQueued() {
    const auto start = Clock::now();
    if (qx_fb_issueActiveBatch(gSetup.ctx) != 0) return -1;
    const auto deadline = start + std::chrono::seconds(600);
    while (!poolEmpty()) {
        if (Clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return since(start);
}

// ---------------------------------------------------------------------------
// The bare client: one easy handle, one kept connection, the PEM files.

struct Bare {
    CURL *curl = nullptr;
    std::string base;
    Bare() {
        curl = curl_easy_init();
        base = "https://127.0.0.1:" + std::to_string(gSetup.nginx.port());
        const std::string &c = gSetup.certDir;
        curl_easy_setopt(curl, CURLOPT_SSLCERT, (c + "/client.pem").c_str());
        curl_easy_setopt(curl, CURLOPT_SSLKEY, (c + "/client.key").c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, (c + "/ca.pem").c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char *>(nullptr));
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                         +[](char *, size_t size, size_t count, void *) { return size * count; });
    }
    ~Bare() { curl_easy_cleanup(curl); }
    bool get(const std::string &path) {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_URL, (base + path).c_str());
        return curl_easy_perform(curl) == CURLE_OK;
    }
    bool post(const std::string &path, const uint8_t *body, size_t size) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, static_cast<const void *>(body));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(curl, CURLOPT_URL, (base + path).c_str());
        long status = 0;
        return curl_easy_perform(curl) == CURLE_OK &&
               curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    }
};

// The engine's info key for DES_ecb_encrypt.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct InfoKey {
    DES_key_schedule schedule;
    InfoKey() {
        DES_cblock key;
        const char *hex = QXFB_INFO_KEY_HEX;
        for (int i = 0; i < 8; ++i) {
            unsigned v = 0;
            std::sscanf(hex + 2 * i, "%2x", &v);
            key[i] = static_cast<unsigned char>(v);
        }
        DES_set_key_unchecked(&key, &schedule);
    }
    // Whole blocks in place; a final partial block is stored plain.
    void decrypt(uint8_t *data, size_t size) {
        for (size_t i = 0; i + 8 <= size; i += 8) {
            DES_cblock *block = reinterpret_cast<DES_cblock *>(data + i);
            DES_ecb_encrypt(block, block, &schedule, DES_DECRYPT);
        }
    }
};
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// Figures

struct Figures {
    bool done = false;
    double engineSeconds = 0;
    double bareSeconds = 0;
    size_t requests = 0;
    size_t connections = 0;
    size_t resumed = 0;
};
Figures gBlobs;
Figures gFiles;

void countFrom(const std::vector<NginxRequest> &reqs, Figures *f) {
    const qxfbtest::ConnectionCount c = qxfbtest::countConnections(reqs);
    f->requests = reqs.size();
    f->connections = c.connections;
    f->resumed = c.resumed;
}

// One timed engine pass: queues `count` feedbacks (untimed; `stash` runs
// after that, untimed too), delivers them, and returns the seconds of the
// delivery with the server's log lines of it in *reqs and the counts in *f;
// -1 (the benchmark skipped) on failure.
double enginePass(benchmark::State &state, int count, size_t blobSize, size_t fileSize, uint32_t seed,
                  bool (*stash)(), Figures *f, std::vector<NginxRequest> *reqs) {
    state.PauseTiming();
    const bool queued = queue(count, blobSize, fileSize, seed) && (stash == nullptr || stash());
    const size_t before = gSetup.nginx.lines();
    state.ResumeTiming();
    if (!queued) {
        state.SkipWithError("queueing failed");
        return -1;
    }
    const double engine = deliverQueued();
    if (engine < 0) {
        state.SkipWithError("delivery failed");
        return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last log line
    *reqs = gSetup.nginx.requestsFrom(before);
    countFrom(*reqs, f);
    f->engineSeconds = engine;
    return engine;
}

// Random bodies of the sizes of the BLOB posts among `reqs`.
std::vector<std::vector<uint8_t>> blobBodies(const std::vector<NginxRequest> &reqs) {
    std::vector<std::vector<uint8_t>> bodies;
    uint32_t x = 7;
    for (const NginxRequest &r : reqs) {
        if (r.uri != "/2.5/fb_blob") continue;
        bodies.emplace_back(static_cast<size_t>(r.contentLength > 0 ? r.contentLength : 0));
        xorshiftFill(x, bodies.back().data(), bodies.back().data() + bodies.back().size());
    }
    return bodies;
}

void BM_Blobs(benchmark::State &state) {
    if (!gSetup.ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        std::vector<NginxRequest> reqs;
        const double engine = enginePass(state, kBlobs, kBlobSize, 0, 0x2545F491u, nullptr, &gBlobs, &reqs);
        if (engine < 0) return;
        const std::vector<std::vector<uint8_t>> bodies = blobBodies(reqs);
        Bare bare;
        const auto start = Clock::now();
        for (const auto &b : bodies) {
            if (!bare.post("/2.5/fb_blob", b.data(), b.size())) {
                state.SkipWithError("bare client failed");
                return;
            }
        }
        gBlobs.bareSeconds = since(start);
        gBlobs.done = true;
        state.SetIterationTime(engine);
    }
    state.counters["engine_blobs/s"] = kBlobs / gBlobs.engineSeconds;
    state.counters["bare_blobs/s"] = kBlobs / gBlobs.bareSeconds;
}
BENCHMARK(BM_Blobs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Copies the stored file packages for the bare client to read and decrypt.
std::string storedCopy() { return gSetup.tmp + "/stored"; }
bool stashFilePackages() {
    const std::string copy = storedCopy();
    const std::string cmd = "rm -rf '" + copy + "' && mkdir '" + copy + "' && cp '" + gSetup.work + "'/f.* '" + copy + "'/";
    return std::system(cmd.c_str()) == 0;
}

void BM_Files(benchmark::State &state) {
    if (!gSetup.ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        std::vector<NginxRequest> reqs;
        const double engine =
            enginePass(state, kFiles, 64, kFileSize, 0x9E3779B9u, stashFilePackages, &gFiles, &reqs);
        if (engine < 0) return;

        // The same requests from the bare client. Uploads take the stored
        // package of the check before them, read and decrypted on the way.
        const std::vector<std::vector<uint8_t>> bodies = blobBodies(reqs);
        InfoKey key;
        Bare bare;
        std::vector<uint8_t> body;
        size_t nextBlob = 0;
        std::string lastCheck;
        bool ok = true;
        const auto start = Clock::now();
        for (const NginxRequest &r : reqs) {
            if (r.method == "GET") {
                ok = bare.get(r.uri);
                lastCheck = r.uri.substr(r.uri.size() - 40);
            } else if (r.uri == "/2.5/fb_blob") {
                const auto &b = bodies[nextBlob++];
                ok = bare.post(r.uri, b.data(), b.size());
            } else {
                const std::string stored = readAll(storedCopy() + "/f." + lastCheck);
                const size_t payload =
                    stored.size() > QXFB_PKG_TAG_BLOCK_SIZE ? stored.size() - QXFB_PKG_TAG_BLOCK_SIZE : 0;
                body.assign(static_cast<size_t>(r.contentLength), 0);
                std::memcpy(body.data(), stored.data() + QXFB_PKG_TAG_BLOCK_SIZE, std::min(payload, body.size()));
                key.decrypt(body.data(), std::min(payload, body.size()));
                ok = bare.post(r.uri, body.data(), body.size());
            }
            if (!ok) break;
        }
        gFiles.bareSeconds = since(start);
        if (!ok) {
            state.SkipWithError("bare client failed");
            return;
        }
        gFiles.done = true;
        state.SetIterationTime(engine);
    }
    state.counters["engine_files/s"] = kFiles / gFiles.engineSeconds;
    state.counters["bare_files/s"] = kFiles / gFiles.bareSeconds;
}
BENCHMARK(BM_Files)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// New connections through the engine's request code

enum class Connect { kResumed, kFull, kFullDecoding };

struct ConnectFigures {
    double ms[2][3] = {};  // [key][Connect]
    size_t resumed[2][3] = {};
};
ConnectFigures gConnect;

void newConnection(benchmark::State &state, bool ec, Connect mode) {
    if (!gSetup.ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::string &cert = ec ? gSetup.ecContainer : gSetup.container;
    // A context of its own, without a service: the requests run here.
    QX_FB_CTX *ctx = nullptr;
    const std::string dir = gSetup.tmp + (ec ? "/connect-ec" : "/connect-rsa") + std::to_string(static_cast<int>(mode));
    if (openContext(dir, gSetup.nginx.port(), cert.data(), cert.size(), &ctx) != nullptr) {
        state.SkipWithError("context");
        return;
    }
    NetSession session;
    NetSessionScope scope(&session);
    const size_t before = gSetup.nginx.lines();
    const auto check = [&] { return qxfbtest::nginxFileCheck(ctx); };
    bool ok = check();  // the first session
    session.close();
    const auto start = Clock::now();
    for (int i = 0; ok && i < kConnections; ++i) {
        if (mode != Connect::kResumed) session.drop();
        if (mode == Connect::kFullDecoding) {
            CtxOptLock lock(ctx);
            qx_fb_forgetTlsIdentity(ctx);
        }
        ok = check();
        session.close();
    }
    const double s = since(start);
    for (auto _ : state) state.SetIterationTime(s);
    closeContext(&ctx);
    if (!ok) {
        state.SkipWithError("request failed");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto reqs = gSetup.nginx.requestsFrom(before + 1);
    const int k = ec ? 1 : 0;
    const int m = static_cast<int>(mode);
    gConnect.ms[k][m] = s * 1000 / kConnections;
    gConnect.resumed[k][m] = qxfbtest::countConnections(reqs).resumed;
    state.counters["ms/connection"] = gConnect.ms[k][m];
}

void BM_NewConnection_Rsa_Resumed(benchmark::State &s) { newConnection(s, false, Connect::kResumed); }
void BM_NewConnection_Rsa_Full(benchmark::State &s) { newConnection(s, false, Connect::kFull); }
void BM_NewConnection_Rsa_FullDecoding(benchmark::State &s) { newConnection(s, false, Connect::kFullDecoding); }
void BM_NewConnection_Ec_Resumed(benchmark::State &s) { newConnection(s, true, Connect::kResumed); }
void BM_NewConnection_Ec_Full(benchmark::State &s) { newConnection(s, true, Connect::kFull); }
void BM_NewConnection_Ec_FullDecoding(benchmark::State &s) { newConnection(s, true, Connect::kFullDecoding); }
BENCHMARK(BM_NewConnection_Rsa_Resumed)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewConnection_Rsa_Full)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewConnection_Rsa_FullDecoding)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewConnection_Ec_Resumed)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewConnection_Ec_Full)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewConnection_Ec_FullDecoding)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void report() {
    std::printf("\nTransport to nginx (keep-alive, client certificates)\n");
    const auto line = [](const char *what, int units, const Figures &f) {
        if (!f.done) {
            std::printf("  %s: not measured\n", what);
            return;
        }
        const double engine = units / f.engineSeconds;
        const double bare = units / f.bareSeconds;
        std::printf("  %s: engine %.0f/s (%.3f s), bare libcurl on one connection %.0f/s (%.3f s), ratio %.3f\n",
                    what, engine, f.engineSeconds, bare, f.bareSeconds, engine / bare);
        std::printf("    engine: %zu requests on %zu connection(s), %zu full handshake(s), %zu resumed\n",
                    f.requests, f.connections, f.connections - f.resumed, f.resumed);
    };
    line("BLOB feedbacks of 1 KiB", kBlobs, gBlobs);
    line("files of 1 MiB (bare client decrypts with DES_ecb_encrypt)", kFiles, gFiles);
    const char *keys[] = {"RSA-2048", "EC P-256"};
    for (int k = 0; k < 2; ++k) {
        std::printf("  new connection, %s client key: resumed %.3f ms (%zu of %d resumed), full handshake %.3f ms, "
                    "full handshake and container decoded again %.3f ms\n",
                    keys[k], gConnect.ms[k][0], gConnect.resumed[k][0], kConnections, gConnect.ms[k][1],
                    gConnect.ms[k][2]);
    }
}

}  // namespace

int main(int argc, char **argv) {
    return runBenchmarks(argc, argv, gSetup, [] { return gSetup.start(); }, report);
}
