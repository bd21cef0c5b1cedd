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
// The program starts its own server like blob_transfer_bench: test
// certificates by tools/fbs-mkcerts, a container by the build's qxfb-mkcert,
// tools/fbs-testserver on a free loopback port. The source tree is found
// from this file's path, the build tree from the program's path
// (<build>/bench/e2e_bench); QXFB_BENCH_SOURCE_DIR and QXFB_BENCH_BUILD_DIR
// override them. Working folders, the 1 GiB file and the server's data go
// under /tmp (QXFB_BENCH_DIR overrides; about 4 GiB are needed). Needs
// python3 and openssl. Figures are only meaningful in a Release build.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qxfb_ctx.h"
#include "qxfb_service.h"
#include "qxfbeng.h"

extern char **environ;

namespace {

constexpr int kFeedbacks = 1000;
constexpr size_t kFeedbackSize = 1024;
constexpr uint32_t kEntryNum = 16;
constexpr uint64_t kBigFile = 1ull << 30;
constexpr int kWaitSeconds = 600;
const char kGuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

using Clock = std::chrono::steady_clock;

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

size_t countLines(const std::string &path) {
    const std::string text = readAll(path);
    size_t n = 0;
    for (char c : text) n += c == '\n' ? 1 : 0;
    return n;
}

pid_t spawnTo(const std::vector<std::string> &argv, const std::string &outFile,
              const std::string &errFile = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (errFile.empty()) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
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
struct Setup {
    std::string tmp;
    std::string certDir;
    std::string container;
    std::string dataDir;
    std::string work;
    pid_t server = -1;
    uint16_t port = 0;
    QX_FB_CTX *ctx = nullptr;
    bool ready = false;

    static bool fail(const char *what) {
        std::fprintf(stderr, "set-up failed: %s\n", what);
        return false;
    }

    bool start() {
        std::string templ = envOr("QXFB_BENCH_DIR", "/tmp") + "/qxfb-e2e-bench.XXXXXX";
        if (mkdtemp(&templ[0]) == nullptr) return fail("temporary folder");
        tmp = templ;
        certDir = tmp + "/certs";
        dataDir = tmp + "/data";
        const std::string src = sourceDir();
        const std::string build = buildDir();
        if (!run({src + "/tools/fbs-mkcerts", certDir}, tmp + "/mkcerts.log")) return false;
        const std::string containerFile = tmp + "/container";
        if (!run({build + "/tools/qxfb-mkcert", "--ca", certDir + "/ca.pem", "--cert",
                  certDir + "/client.pem", "--key", certDir + "/client.key", "-o", containerFile},
                 tmp + "/mkcert.log")) {
            return false;
        }
        container = readAll(containerFile);

        const std::string out = tmp + "/server.out";
        server = spawnTo({"python3", src + "/tools/fbs-testserver", "--cert-dir", certDir, "--port",
                          "0", "--quiet", "--max-body", std::to_string(2ull << 30), "--timeout",
                          "600", "--data-dir", dataDir},
                         out, tmp + "/server.err");
        if (server < 0) return fail("server start");
        for (int i = 0; i < 200 && port == 0; ++i) {
            unsigned value = 0;
            if (std::sscanf(readAll(out).c_str(), "PORT %u", &value) == 1)
                port = static_cast<uint16_t>(value);
            if (port == 0) usleep(50 * 1000);
        }
        if (port == 0) {
            std::fprintf(stderr, "server did not start:\n%s\n",
                         readAll(tmp + "/server.err").c_str());
            return false;
        }

        if (QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr) != QX_FB_OK)
            return fail("engine initialisation");
        work = tmp + "/work";
        if (mkdir(work.c_str(), 0700) != 0 || QX_FB_allocCtx(work.c_str(), &ctx) != QX_FB_OK) {
            return fail("context allocation");
        }
        FBS_INFO fbs;
        std::memset(&fbs, 0, sizeof fbs);
        std::snprintf(fbs.host, sizeof fbs.host, "127.0.0.1");
        fbs.port = port;
        const struct {
            uint32_t opt;
            uint32_t value;
        } values[] = {
            {QX_FB_CTX_OPT_RATE_LIMIT, 0},           {QX_FB_CTX_OPT_BATCH_ENTRY_NUM, kEntryNum},
            {QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 1},  {QX_FB_CTX_OPT_BATCH_POOL_SIZE, 0},
            {QX_FB_CTX_OPT_FBS_TRANS_TIMEOUT, 3600},
        };
        if (QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs) != QX_FB_OK ||
            QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_CERT, container.data(),
                            static_cast<uint32_t>(container.size())) != QX_FB_OK ||
            QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_GUID, kGuid, sizeof kGuid) != QX_FB_OK) {
            return fail("context options");
        }
        for (const auto &v : values) {
            if (QX_FB_setCtxOpt(ctx, v.opt, &v.value, sizeof v.value) != QX_FB_OK)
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
        if (server > 0) {
            kill(server, SIGTERM);
            waitExit(server);
            server = -1;
        }
        if (!tmp.empty()) {
            const std::string cmd = "rm -rf '" + tmp + "'";
            if (std::system(cmd.c_str()) != 0)
                std::fprintf(stderr, "could not remove %s\n", tmp.c_str());
        }
    }

    size_t received() const { return countLines(dataDir + "/index.jsonl"); }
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
    if (!gSetup.ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    double total = 0;
    double sending = 0;
    int passes = 0;
    for (auto _ : state) {
        const double s = sendThousand(flush);
        sending += gSendLoopSeconds;
        if (s < 0) {
            state.SkipWithError("sending failed");
            return;
        }
        state.SetIterationTime(s);
        total += s;
        ++passes;
    }
    figures->rate = total > 0 ? passes * kFeedbacks / total : 0;
    figures->sendSeconds = passes > 0 ? sending / passes : 0;
    state.counters["feedbacks/s"] = figures->rate;
    state.counters["sends_s"] = figures->sendSeconds;
    state.SetItemsProcessed(static_cast<int64_t>(passes) * kFeedbacks);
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
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    static uint8_t buf[64 * 1024];
    uint32_t x = 88172645u;
    uint64_t done = 0;
    bool ok = true;
    while (ok && done < kBigFile) {
        for (auto &b : buf) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        ok = write(fd, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf);
        done += sizeof buf;
    }
    return close(fd) == 0 && ok;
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

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!gSetup.start()) std::fprintf(stderr, "set-up failed\n");
    // One unmeasured pass: the first files in a fresh folder and the
    // server's first requests cost more than the later ones.
    if (gSetup.ready && sendThousand(true) < 0) std::fprintf(stderr, "warm-up pass failed\n");
    benchmark::RunSpecifiedBenchmarks();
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
    gSetup.stop();
    benchmark::Shutdown();
    return gSetup.ready ? 0 : 1;
}
