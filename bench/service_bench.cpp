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
//                         with a message otherwise.
// After the table a summary gives the start times per file and their ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/pkg_maker.h"
#include "qxfb_ctx.h"
#include "qxfb_service.h"
#include "qxfbeng.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

const char kGuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string sourceDir() {
    std::string f = __FILE__;  // <source>/bench/service_bench.cpp
    f = f.substr(0, f.rfind('/'));
    return f.substr(0, f.rfind('/'));
}

std::string buildDir() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return ".";
    std::string p(exe, static_cast<size_t>(n));  // <build>/bench/service_bench
    p = p.substr(0, p.rfind('/'));
    return p.substr(0, p.rfind('/'));
}

std::string makeTempDir(const char *what) {
    std::string templ = std::string("/tmp/qxfb-bench-") + what + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

void removeTree(const std::string &dir) {
    if (dir.empty()) return;
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

pid_t spawnQuiet(const std::vector<std::string> &argv, const std::string &errFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int runQuiet(const std::vector<std::string> &argv, const std::string &errFile) {
    const pid_t pid = spawnQuiet(argv, errFile);
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
        : dir_(makeTempDir(what)) {
        if (dir_.empty() || QX_FB_allocCtx(dir_.c_str(), &ctx_) != QX_FB_OK) {
            ctx_ = nullptr;
            return;
        }
        FBS_INFO fbs;
        std::memset(&fbs, 0, sizeof fbs);
        std::strncpy(fbs.host, "127.0.0.1", sizeof fbs.host - 1);
        fbs.port = port;
        bool ok = QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs) == QX_FB_OK &&
                  QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, cert.data(),
                                  static_cast<uint32_t>(cert.size())) == QX_FB_OK &&
                  QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_GUID, kGuid, sizeof kGuid) == QX_FB_OK;
        if (!ok) {
            (void)QX_FB_freeCtx(&ctx_);
            ctx_ = nullptr;
        }
    }
    ~BenchContext() {
        if (ctx_ != nullptr) {
            if (qx_fb_isServiceStarted(ctx_)) (void)QX_FB_stopService(ctx_);
            (void)QX_FB_freeCtx(&ctx_);
        }
        removeTree(dir_);
    }
    BenchContext(const BenchContext &) = delete;
    BenchContext &operator=(const BenchContext &) = delete;

    QX_FB_CTX *ctx() const { return ctx_; }
    const std::string &dir() const { return dir_; }
    bool setU32(uint32_t opt, uint32_t value) {
        return QX_FB_setCtxOpt(ctx_, opt, &value, sizeof value) == QX_FB_OK;
    }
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

// The reference server with certificates made for this run.
class RefServer {
public:
    RefServer() : tmp_(makeTempDir("fbs")) {
        const std::string certs = tmp_ + "/certs";
        const std::string err = tmp_ + "/err";
        if (runQuiet({sourceDir() + "/tools/fbs-mkcerts", certs}, err) != 0) {
            why_ = "fbs-mkcerts failed: " + readAll(err);
            return;
        }
        const std::string mkcert = buildDir() + "/tools/qxfb-mkcert";
        if (access(mkcert.c_str(), X_OK) != 0) {
            why_ = mkcert + " is not built (cmake --build <dir> --target qxfb-mkcert)";
            return;
        }
        const std::string out = tmp_ + "/container";
        if (runQuiet({mkcert, "--ca", certs + "/ca.pem", "--cert", certs + "/client.pem", "--key",
                      certs + "/client.key", "-o", out},
                     err) != 0) {
            why_ = "qxfb-mkcert failed: " + readAll(err);
            return;
        }
        container_ = readAll(out);
        const std::string portFile = tmp_ + "/port";
        data_ = tmp_ + "/data";
        pid_ = spawnQuiet({sourceDir() + "/tools/fbs-testserver", "--quiet", "--port-file",
                           portFile, "--cert-dir", certs, "--data-dir", data_},
                          tmp_ + "/server.err");
        for (int i = 0; pid_ > 0 && i < 2000 && port_ == 0; ++i) {
            const std::string text = readAll(portFile);
            if (!text.empty() && text.back() == '\n')
                port_ = static_cast<uint16_t>(std::stoi(text));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (port_ == 0) why_ = "fbs-testserver did not start: " + readAll(tmp_ + "/server.err");
    }
    ~RefServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            (void)waitpid(pid_, &status, 0);
        }
        removeTree(tmp_);
    }
    RefServer(const RefServer &) = delete;
    RefServer &operator=(const RefServer &) = delete;

    bool ok() const { return port_ != 0; }
    const std::string &why() const { return why_; }
    uint16_t port() const { return port_; }
    const std::string &container() const { return container_; }

    // Lines of index.jsonl so far (one per received item); reads only what
    // was added since the last call.
    size_t items() {
        std::ifstream in(data_ + "/index.jsonl", std::ios::binary);
        if (!in) return lines_;
        in.seekg(static_cast<std::streamoff>(offset_));
        char buf[65536];
        while (in.read(buf, sizeof buf) || in.gcount() > 0) {
            const auto n = static_cast<size_t>(in.gcount());
            lines_ += static_cast<size_t>(std::count(buf, buf + n, '\n'));
            offset_ += n;
        }
        return lines_;
    }

private:
    std::string tmp_;
    std::string data_;
    std::string why_;
    std::string container_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    size_t offset_ = 0;
    size_t lines_ = 0;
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
    RefServer server;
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
