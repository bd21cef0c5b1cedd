// Helpers shared by the benchmark programs: where the source and build trees
// are, temporary folders, child programs, the reference server with
// certificates made for the run, private engine contexts with the required
// options, and the loop that times one pass per benchmark iteration.
//
// The source tree is found from this header's path (<source>/bench/), the
// build tree from the program's own path (<build>/bench/<program>);
// QXFB_BENCH_SOURCE_DIR and QXFB_BENCH_BUILD_DIR override them.
//
// Header-only. For a benchmark's main thread: nothing here is thread-safe.
#ifndef QXFB_BENCH_SUPPORT_H
#define QXFB_BENCH_SUPPORT_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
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

namespace qxfbbench {

// The GUID every benchmark context runs with.
inline constexpr char kGuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// ---------------------------------------------------------------------------
// Paths and files

// Everything before the last '/' of `path`, "." when it has none.
inline std::string dirName(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The environment variable `name`, or `fallback` when it is unset or empty.
inline std::string envOr(const char *name, const std::string &fallback) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

inline std::string sourceDir() { return envOr("QXFB_BENCH_SOURCE_DIR", dirName(dirName(__FILE__))); }

inline std::string buildDir() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string fallback = ".";
    if (n > 0) {
        self[n] = '\0';
        fallback = dirName(dirName(self));
    }
    return envOr("QXFB_BENCH_BUILD_DIR", fallback);
}

// The whole file, "" when it can not be opened.
inline std::string readAll(const std::string &path) {
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// A new folder made from `templ` (ending in XXXXXX, see mkdtemp); "" on
// failure.
inline std::string makeTempDir(std::string templ) {
    return mkdtemp(&templ[0]) != nullptr ? templ : std::string();
}

// Removes `dir` and everything in it; nothing when `dir` is "".
inline void removeTree(const std::string &dir) {
    if (dir.empty()) return;
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// Fills [begin, end) with the xorshift32 sequence that continues from `x`
// (updated, so that a later call goes on where this one stopped).
inline void xorshiftFill(uint32_t &x, uint8_t *begin, uint8_t *end) {
    for (uint8_t *b = begin; b != end; ++b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        *b = static_cast<uint8_t>(x);
    }
}

// ---------------------------------------------------------------------------
// Child programs

// Runs argv (looked up in PATH when argv[0] has no '/') with stdin from
// /dev/null and stdout to `outFile` (stderr too, unless `errFile` is given);
// returns the child's PID or -1.
inline pid_t spawnTo(const std::vector<std::string> &argv, const std::string &outFile,
                     const std::string &errFile = "") {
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

// Waits for `pid`; its exit status, -1 when it was killed or not waited for.
inline int waitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs argv to its end with its output in `log`. false (with `name` and
// the output in *why) unless it exits with 0.
inline bool runTool(const std::vector<std::string> &argv, const std::string &log, const char *name,
                    std::string *why) {
    const pid_t pid = spawnTo(argv, log);
    if (pid >= 0 && waitExit(pid) == 0) return true;
    *why = std::string(name) + " failed: " + readAll(log);
    return false;
}

// ---------------------------------------------------------------------------
// Test certificates

// With the build's qxfb-mkcert, the container of the test CA, `client`.pem
// and `client`.key of `certDir` in *container (the log and the container
// file go in `dir`). false, with *why telling what failed, otherwise.
inline bool makeTestContainer(const std::string &dir, const std::string &certDir, const std::string &client,
                              std::string *container, std::string *why) {
    const std::string mkcert = buildDir() + "/tools/qxfb-mkcert";
    if (access(mkcert.c_str(), X_OK) != 0) {
        *why = mkcert + " is not built (cmake --build <dir> --target qxfb-mkcert)";
        return false;
    }
    const std::string containerFile = dir + "/container";
    if (!runTool({mkcert, "--ca", certDir + "/ca.pem", "--cert", certDir + "/" + client + ".pem", "--key",
                  certDir + "/" + client + ".key", "-o", containerFile},
                 dir + "/mkcert.log", "qxfb-mkcert", why)) {
        return false;
    }
    *container = readAll(containerFile);
    return true;
}

// Makes the test certificates of tools/fbs-mkcerts in `certDir` and the
// container of `client` (see makeTestContainer).
inline bool makeTestCertificates(const std::string &dir, const std::string &certDir, const std::string &client,
                                 std::string *container, std::string *why) {
    return runTool({sourceDir() + "/tools/fbs-mkcerts", certDir}, dir + "/mkcerts.log", "fbs-mkcerts", why) &&
           makeTestContainer(dir, certDir, client, container, why);
}

// ---------------------------------------------------------------------------
// The reference server

// tools/fbs-testserver (run by python3) on a free loopback port, with test
// certificates made by tools/fbs-mkcerts and a certificate container made
// from them by the build's qxfb-mkcert. It works in a folder the caller owns
// and removes after stop(): certs/, container, data/ (the server's data
// folder), the port file and the tools' logs.
class RefServer {
public:
    RefServer() = default;
    ~RefServer() { stop(); }
    RefServer(const RefServer &) = delete;
    RefServer &operator=(const RefServer &) = delete;

    // Makes the certificates and the container in `dir` and starts the
    // server there, with `extraArgs` added to its options; waits up to 10 s
    // for its port. false, with why() telling what failed, otherwise.
    bool start(const std::string &dir, const std::vector<std::string> &extraArgs = {}) {
        if (dir.empty()) return failed("no folder for the server");
        certDir_ = dir + "/certs";
        dataDir_ = dir + "/data";
        const std::string src = sourceDir();
        if (!makeTestCertificates(dir, certDir_, "client", &container_, &why_)) return false;

        const std::string portFile = dir + "/port";
        const std::string errFile = dir + "/server.err";
        std::vector<std::string> argv = {"python3", src + "/tools/fbs-testserver", "--cert-dir", certDir_,
                                         "--port", "0", "--quiet", "--port-file", portFile,
                                         "--data-dir", dataDir_};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        pid_ = spawnTo(argv, dir + "/server.out", errFile);
        // The server writes the file whole (renamed into place) once it listens.
        for (int i = 0; pid_ > 0 && i < 2000 && port_ == 0; ++i) {
            const std::string text = readAll(portFile);
            if (!text.empty() && text.back() == '\n') port_ = static_cast<uint16_t>(std::atoi(text.c_str()));
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (port_ == 0) return failed("fbs-testserver did not start: " + readAll(errFile));
        return true;
    }

    // Stops the server (SIGTERM, then waits for it); nothing when it does not
    // run.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitExit(pid_);
            pid_ = -1;
        }
    }

    bool ok() const { return port_ != 0; }
    const std::string &why() const { return why_; }
    uint16_t port() const { return port_; }
    const std::string &certDir() const { return certDir_; }
    // The container of the test CA, the client certificate and its key.
    const std::string &container() const { return container_; }

    // Lines of the server's index.jsonl so far (one per received item; the
    // server writes it just after it answered). Reads only what was added
    // since the last call.
    size_t items() {
        FILE *f = std::fopen((dataDir_ + "/index.jsonl").c_str(), "rb");
        if (f == nullptr) return lines_;
        if (std::fseek(f, static_cast<long>(offset_), SEEK_SET) == 0) {
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
                lines_ += static_cast<size_t>(std::count(buf, buf + n, '\n'));
                offset_ += n;
            }
        }
        std::fclose(f);
        return lines_;
    }

private:
    bool failed(const std::string &text) {
        why_ = text;
        return false;
    }

    std::string certDir_;
    std::string dataDir_;
    std::string container_;
    std::string why_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    size_t offset_ = 0;
    size_t lines_ = 0;
};

// ---------------------------------------------------------------------------
// Engine contexts

// Prints "set-up failed: <what>" to stderr; always false.
inline bool setupFailed(const char *what) {
    std::fprintf(stderr, "set-up failed: %s\n", what);
    return false;
}

inline bool setU32(QX_FB_CTX *ctx, uint32_t opt, uint32_t value) {
    return QX_FB_setCtxOpt(ctx, opt, &value, sizeof value) == QX_FB_OK;
}

// Allocates a private context over `dir` (made when it does not exist) with
// FBS_INFO 127.0.0.1:`port`, CERT (`certSize` bytes at `cert`) and GUID
// kGuid, into *ctx. The engine must be initialised. Returns nullptr on
// success, else what failed ("context allocation", "context options"), with
// *ctx nullptr.
inline const char *openContext(const std::string &dir, uint16_t port, const void *cert, size_t certSize,
                               QX_FB_CTX **ctx) {
    *ctx = nullptr;
    if ((mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) || QX_FB_allocCtx(dir.c_str(), ctx) != QX_FB_OK) {
        *ctx = nullptr;
        return "context allocation";
    }
    FBS_INFO fbs;
    std::memset(&fbs, 0, sizeof fbs);
    std::snprintf(fbs.host, sizeof fbs.host, "127.0.0.1");
    fbs.port = port;
    if (QX_FB_setCtxOpt(*ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs) != QX_FB_OK ||
        QX_FB_setCtxOpt(*ctx, QX_FB_CTX_OPT_CERT, cert, static_cast<uint32_t>(certSize)) != QX_FB_OK ||
        QX_FB_setCtxOpt(*ctx, QX_FB_CTX_OPT_GUID, kGuid, sizeof kGuid) != QX_FB_OK) {
        (void)QX_FB_freeCtx(ctx);
        *ctx = nullptr;
        return "context options";
    }
    return nullptr;
}

// Stops the context's service if it runs and frees the context; nothing
// when *ctx is nullptr.
inline void closeContext(QX_FB_CTX **ctx) {
    if (*ctx == nullptr) return;
    if (qx_fb_isServiceStarted(*ctx)) (void)QX_FB_stopService(*ctx);
    (void)QX_FB_freeCtx(ctx);
    *ctx = nullptr;
}

// The folder, the reference server (when started), the engine in private
// mode and one context of a benchmark program that sets them up once
// before its benchmarks and tears them down with finish() at the end. The
// set-up steps print "set-up failed: ..." and return false on failure.
struct BenchRun {
    std::string tmp;  // everything goes in here; removed by finish()
    RefServer server;
    QX_FB_CTX *ctx = nullptr;
    bool ready = false;  // set by the program when every step worked

    // Makes tmp from `templ` (ending in XXXXXX).
    bool makeFolder(const std::string &templ) {
        tmp = makeTempDir(templ);
        return !tmp.empty() || setupFailed("temporary folder");
    }
    // Starts the server in tmp with `extraArgs` added to its options.
    bool startServer(const std::vector<std::string> &extraArgs = {}) {
        return server.start(tmp, extraArgs) || setupFailed(server.why().c_str());
    }
    // Initialises the engine and opens ctx over tmp/work (see openContext).
    bool openEngine(uint16_t port, const void *cert, size_t certSize) {
        if (QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr) != QX_FB_OK) return setupFailed("engine initialisation");
        const char *what = openContext(tmp + "/work", port, cert, certSize, &ctx);
        return what == nullptr || setupFailed(what);
    }
    // Sets the context's size limit (beyond what the option allows) and
    // starts its service.
    bool startService(uint32_t sizeLimit) {
        {
            CtxOptLock lock(ctx);
            ctx->nSizeLimit = sizeLimit;
        }
        return QX_FB_startService(ctx) == QX_FB_OK || setupFailed("service start");
    }
    // An engine whose service never sends: opened over tmp/work with a
    // placeholder container, no batch timer, no activation before 1000
    // entries, no pool limit; its service started with no size limit.
    bool startIdleEngine() {
        const char cert[] = "unused";
        if (!openEngine(1, cert, sizeof cert)) return false;
        if (!setU32(ctx, QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0) ||
            !setU32(ctx, QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 1000) ||
            !setU32(ctx, QX_FB_CTX_OPT_BATCH_POOL_SIZE, 0)) {
            return setupFailed("context options");
        }
        return startService(UINT32_MAX);
    }
    // Closes the context, ends the engine, stops the server, removes tmp.
    void finish() {
        closeContext(&ctx);
        QX_FB_uninitEng();
        server.stop();
        removeTree(tmp);
    }
};

// ---------------------------------------------------------------------------
// Timing

// Runs `pass` (returning its seconds, negative on failure) once per
// iteration of `state` and makes that the iteration's manual time. Skips
// with "set-up failed" unless `ready`, and with `failure` at the first
// failed pass; false then. Otherwise true, with *rate the units per second
// over all passes of `perPass` units each (0 when no time passed); the
// number of passes is state.iterations().
template <typename Pass>
bool timeRate(benchmark::State &state, bool ready, Pass pass, const char *failure, size_t perPass,
              double *rate) {
    if (!ready) {
        state.SkipWithError("set-up failed");
        return false;
    }
    double seconds = 0;
    size_t passes = 0;
    for (auto _ : state) {
        const double s = pass();
        if (s < 0) {
            state.SkipWithError(failure);
            return false;
        }
        state.SetIterationTime(s);
        seconds += s;
        ++passes;
    }
    *rate = seconds > 0 ? static_cast<double>(passes * perPass) / seconds : 0;
    return true;
}

// The main function of a program with one BenchRun: reads the benchmark
// options, sets up with `start` (false on failure: the benchmarks then skip
// themselves), runs the benchmarks, prints the summary with `report`, and
// tears the run down. Returns the program's exit status.
template <typename Start, typename Report>
int runBenchmarks(int argc, char **argv, BenchRun &run, Start start, Report report) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!start()) std::fprintf(stderr, "set-up failed\n");
    benchmark::RunSpecifiedBenchmarks();
    report();
    run.finish();
    benchmark::Shutdown();
    return run.ready ? 0 : 1;
}

}  // namespace qxfbbench

#endif  // QXFB_BENCH_SUPPORT_H
