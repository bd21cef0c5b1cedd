// What the working folder's store costs, against the two references of
// store_ref.h in the same run: (a) the engine's stored format written and
// read minimally, (b) one append and one sync per send. Prints figures with
// the goals beside them; asserts nothing about time.
//
//  - sends per second of a 1 KiB BLOB feedback with the syncs on, with 1
//    and with 8 threads (engine: one context, a handle per thread; its
//    service holds the batches, so nothing is delivered meanwhile), and,
//    with --blockdev, the bytes written to that block device per send
//    (/sys/block/<dev>/stat around the sends, each end after a syncfs);
//  - BLOBs delivered per second to the reference server over one kept
//    connection (tools/fbs-testserver, started as bench_support.h does):
//    the engine's service draining packages that reference (a) wrote into
//    its folder before the start (so that the run also shows that the
//    engine's rebuild takes them), against reference (a) draining its own,
//    its requests made by the engine's request code and by a bare libcurl
//    client;
//  - the rebuild (QX_FB_startService over a folder of N reference
//    packages) against a scan that opens each package and reads its tag,
//    and the heap bytes per queued package (mallinfo2 around the start).
//
// The counts of system calls and ARM instructions come from
// bench/run_store_bench.sh, which runs this program on ext4 and tmpfs.
//
//   store_bench [--dir DIR] [--blockdev NAME] [--sends N] [--deliver N]
//               [--rebuild N,N,...] [--reps N]
//
// DIR (default /var/tmp) is the file system measured: the program works in
// a new folder there and removes it. The server and its data live under
// /tmp. Defaults: 400 sends per figure, 2000 delivered BLOBs, rebuilds of
// 10^4 and 10^5 packages (10^6 takes minutes and about 4 GiB on ext4: pass
// --rebuild 10000,100000,1000000), 3 repetitions (the median is printed).
// Figures are only meaningful in a Release build.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "store_ref.h"

namespace {

using namespace storeref;
using qxfbbench::RefServer;

struct Options {
    std::string dir = "/var/tmp";
    std::string blockdev;
    int sends = 400;
    int deliver = 2000;
    std::vector<long> rebuild = {10000, 100000};
    int reps = 3;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Sectors written to the block device so far (field 7 of its stat file),
// -1 when it can not be read.
long long sectorsWritten(const std::string &dev) {
    const std::string text = qxfbbench::readAll("/sys/block/" + dev + "/stat");
    long long f[7] = {};
    if (std::sscanf(text.c_str(), "%lld %lld %lld %lld %lld %lld %lld", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5],
                    &f[6]) != 7) {
        return -1;
    }
    return f[6];
}

void syncFs(const std::string &dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)syncfs(fd);
        close(fd);
    }
}

size_t heapBytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#else
    return 0;
#endif
}

// Runs `perThread(thread index)` on `threads` threads at once; seconds, or
// -1 when one failed.
template <typename Fn>
double timeThreads(int threads, Fn perThread) {
    std::vector<std::thread> pool;
    std::vector<char> ok(static_cast<size_t>(threads), 0);
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] { ok[static_cast<size_t>(t)] = perThread(t) ? 1 : 0; });
    }
    for (auto &th : pool) th.join();
    const double s = secondsSince(start);
    return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; }) ? s : -1;
}

struct Run {
    Options opt;
    std::string tmp;  // under opt.dir
    std::string serverDir;
    RefServer server;
    QX_FB_CTX *ctx = nullptr;  // over tmp/engine, the server's port
    std::string payload;       // what the engine stores for one 1 KiB BLOB

    std::string engineDir() const { return tmp + "/engine"; }

    // Stops the service, removes the packages, starts it again.
    bool resetEngine() {
        if (QX_FB_stopService(ctx) != QX_FB_OK) return false;
        removePackages(engineDir());
        return QX_FB_startService(ctx) == QX_FB_OK;
    }
};

// ---------------------------------------------------------------------------
// Sends

struct SendFigures {
    double rate[3][2] = {};  // [engine, a, b][1 thread, 8 threads]
    double bytes[3] = {};    // per send, 1 thread; -1 unknown
};

const char *kStoreNames[3] = {"engine", "reference (a)", "reference (b)"};

// One measured pass of `store` with `threads` threads: sends per second,
// and the bytes per send written to the block device into *bytes.
double sendPass(Run &run, int store, int threads, double *bytes) {
    const int perThread = std::max(1, run.opt.sends / threads);
    const int total = perThread * threads;
    RefStore refa;
    RefLog refb;
    const std::string refaDir = run.tmp + "/refa";
    if (store == 0 && !run.resetEngine()) return -1;
    if (store == 1) {
        removePackages(refaDir);
        if (!refa.open(refaDir, run.payload)) return -1;
    }
    if (store == 2 && !refb.open(run.tmp + "/refb.log", QXFB_PKG_TAG_BLOCK_SIZE + run.payload.size())) return -1;
    syncFs(run.tmp);
    const long long before = run.opt.blockdev.empty() ? -1 : sectorsWritten(run.opt.blockdev);
    const double s = timeThreads(threads, [&](int t) {
        if (store == 0) return engineSends(run.ctx, std::string(1024, 'x'), static_cast<uint32_t>(t), perThread);
        for (int i = 0; i < perThread; ++i) {
            const uint64_t seq = (static_cast<uint64_t>(t) << 32) | static_cast<uint32_t>(i);
            if (!(store == 1 ? refa.send(seq) : refb.send())) return false;
        }
        return true;
    });
    syncFs(run.tmp);
    const long long after = run.opt.blockdev.empty() ? -1 : sectorsWritten(run.opt.blockdev);
    *bytes = before >= 0 && after >= before ? static_cast<double>(after - before) * 512.0 / total : -1;
    return s > 0 ? total / s : -1;
}

// The repetitions of the three stores take turns, so that a change in the
// machine's load falls on all of them.
bool measureSends(Run &run, SendFigures *f) {
    const int threadCounts[2] = {1, 8};
    for (int tc = 0; tc < 2; ++tc) {
        std::vector<double> rates[3];
        std::vector<double> bytes[3];
        for (int r = 0; r < run.opt.reps; ++r) {
            for (int store = 0; store < 3; ++store) {
                double b = -1;
                const double rate = sendPass(run, store, threadCounts[tc], &b);
                if (rate < 0) {
                    std::fprintf(stderr, "send pass of %s failed\n", kStoreNames[store]);
                    return false;
                }
                rates[store].push_back(rate);
                bytes[store].push_back(b);
            }
        }
        for (int store = 0; store < 3; ++store) {
            f->rate[store][tc] = median(rates[store]);
            if (tc == 0) f->bytes[store] = median(bytes[store]);
        }
    }
    return run.resetEngine();
}

// ---------------------------------------------------------------------------
// Delivery

struct DeliveryFigures {
    double engine = 0;  // BLOBs per second
    double refa = 0;      // through the engine's request code
    double refaCurl = 0;  // with a bare libcurl client
    long accepted = 0;  // reference packages the engine's rebuild counted
};

// Waits (up to 60 s) until the server has recorded `count` items.
bool serverHas(RefServer &server, size_t count) {
    for (int i = 0; i < 6000 && server.items() < count; ++i) usleep(10 * 1000);
    return server.items() >= count;
}

bool measureDelivery(Run &run, DeliveryFigures *f) {
    const int n = run.opt.deliver;
    std::vector<double> engine;
    std::vector<double> refa;
    std::vector<double> refaCurl;
    for (int r = 0; r < run.opt.reps; ++r) {
        // The engine, over packages reference (a) wrote while it was stopped.
        if (QX_FB_stopService(run.ctx) != QX_FB_OK) return false;
        removePackages(run.engineDir());
        {
            RefStore writer;
            if (!writer.open(run.engineDir(), run.payload)) return false;
            for (int i = 0; i < n; ++i) {
                if (!writer.send(static_cast<uint64_t>(r) << 32 | static_cast<uint32_t>(i), false)) return false;
            }
        }
        syncFs(run.tmp);
        if (QX_FB_startService(run.ctx) != QX_FB_OK) return false;
        f->accepted = static_cast<long>(poolUsed(run.ctx) / run.payload.size());
        if (poolUsed(run.ctx) != n * run.payload.size()) {
            std::fprintf(stderr, "the engine's rebuild queued %ld of %d reference packages\n", f->accepted, n);
            return false;
        }
        size_t target = run.server.items() + static_cast<size_t>(n);
        auto start = Clock::now();
        if (!engineDrain(run.ctx)) return false;
        engine.push_back(n / secondsSince(start));
        if (!serverHas(run.server, target)) {
            std::fprintf(stderr, "the server lacks records of the engine's drain\n");
            return false;
        }

        // Reference (a) over its own folder: through the engine's request
        // code on a kept connection of this thread, then with a bare
        // libcurl client.
        for (int way = 0; way < 2; ++way) {
            const std::string dir = run.tmp + "/refa";
            removePackages(dir);
            RefStore store;
            if (!store.open(dir, run.payload)) return false;
            for (int i = 0; i < n; ++i) {
                if (!store.send(static_cast<uint64_t>(i), false)) return false;
            }
            syncFs(run.tmp);
            target = run.server.items() + static_cast<size_t>(n);
            NetSession session;
            NetSessionScope scope(&session);
            CurlPoster poster;
            if (way == 1 && !poster.open(run.server.port(), run.server.certDir())) return false;
            start = Clock::now();
            const long done = way == 0 ? store.drain(run.ctx)
                                       : store.drain([&](const std::string &body) { return poster.post(body); });
            if (done != n) {
                std::fprintf(stderr, "reference (a) drain failed\n");
                return false;
            }
            (way == 0 ? refa : refaCurl).push_back(n / secondsSince(start));
            if (!serverHas(run.server, target)) {
                std::fprintf(stderr, "the server lacks records of the reference drain\n");
                return false;
            }
        }
    }
    f->engine = median(engine);
    f->refa = median(refa);
    f->refaCurl = median(refaCurl);
    return true;
}

// ---------------------------------------------------------------------------
// Rebuild

struct RebuildFigures {
    long packages = 0;
    double engine = 0;  // seconds
    double scan = 0;
    double heapPerPackage = 0;
};

double scanPass(const std::string &dir) {
    const auto start = Clock::now();
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return -1;
    long bad = 0;
    for (const auto &name : listPackages(dir)) {
        const int fd = openat(dfd, name.c_str(), O_RDONLY | O_CLOEXEC);
        uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];
        FbPkgTag tag;
        if (fd < 0 || read(fd, block, sizeof block) != sizeof block || _unpackFbPkgTag(block, &tag) != 0) ++bad;
        if (fd >= 0) close(fd);
    }
    close(dfd);
    return bad == 0 ? secondsSince(start) : -1;
}

bool measureRebuild(Run &run, long n, RebuildFigures *f) {
    f->packages = n;
    const std::string dir = run.tmp + "/rebuild";
    qxfbbench::removeTree(dir);
    {
        RefStore writer;
        if (!writer.open(dir, run.payload)) return false;
        for (long i = 0; i < n; ++i) {
            if (!writer.send(static_cast<uint64_t>(i), false)) return false;
        }
    }
    syncFs(run.tmp);
    std::vector<double> engine;
    std::vector<double> scan;
    for (int r = 0; r < run.opt.reps; ++r) {
        const double s = scanPass(dir);
        if (s < 0) return false;
        scan.push_back(s);
        QX_FB_CTX *ctx = nullptr;
        FBS_INFO fbs = {};
        std::snprintf(fbs.host, sizeof fbs.host, "127.0.0.1");
        fbs.port = 1;
        const char cert[] = "unused";
        if (QX_FB_allocCtx(dir.c_str(), &ctx) != QX_FB_OK ||
            QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs) != QX_FB_OK ||
            QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_CERT, cert, sizeof cert) != QX_FB_OK ||
            QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_GUID, qxfbbench::kGuid, sizeof qxfbbench::kGuid) != QX_FB_OK) {
            closeEngine(&ctx);
            return false;
        }
        holdBatches(ctx, true);
        const size_t heapBefore = heapBytes();
        const auto start = Clock::now();
        const bool started = QX_FB_startService(ctx) == QX_FB_OK;
        const double e = secondsSince(start);
        const size_t heapAfter = heapBytes();
        const long queued = started ? static_cast<long>(poolUsed(ctx) / run.payload.size()) : -1;
        if (started && poolUsed(ctx) % run.payload.size() != 0) {
            std::fprintf(stderr, "the engine counts %u pool bytes\n", poolUsed(ctx));
            closeEngine(&ctx);
            return false;
        }
        closeEngine(&ctx);
        if (queued != n) {
            std::fprintf(stderr, "the engine's rebuild queued %ld of %ld packages\n", queued, n);
            return false;
        }
        engine.push_back(e);
        if (r == 0 && heapAfter >= heapBefore) f->heapPerPackage = static_cast<double>(heapAfter - heapBefore) / n;
    }
    f->engine = median(engine);
    f->scan = median(scan);
    qxfbbench::removeTree(dir);
    return true;
}

// ---------------------------------------------------------------------------

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const std::string v = argv[++i];
        if (a == "--dir") {
            o->dir = v;
        } else if (a == "--blockdev") {
            o->blockdev = v;
        } else if (a == "--sends") {
            o->sends = std::max(8, std::atoi(v.c_str()));
        } else if (a == "--deliver") {
            o->deliver = std::max(16, std::atoi(v.c_str()));
        } else if (a == "--reps") {
            o->reps = std::max(1, std::atoi(v.c_str()));
        } else if (a == "--rebuild") {
            o->rebuild.clear();
            for (size_t at = 0; at < v.size();) {
                const size_t comma = std::min(v.find(',', at), v.size());
                const long n = std::atol(v.substr(at, comma - at).c_str());
                if (n > 0) o->rebuild.push_back(n);
                at = comma + 1;
            }
        } else {
            return false;
        }
    }
    return true;
}

void printRatio(const char *what, double value, double ref, const char *unit, const char *goal) {
    std::printf("  %-44s %12.1f %-9s ref %12.1f   ratio %6.2f   goal %s\n", what, value, unit, ref,
                ref > 0 ? value / ref : 0.0, goal);
}

}  // namespace

int main(int argc, char **argv) {
    Run run;
    if (!parse(argc, argv, &run.opt)) {
        std::fprintf(stderr,
                     "usage: store_bench [--dir DIR] [--blockdev NAME] [--sends N] [--deliver N] "
                     "[--rebuild N,N,...] [--reps N]\n");
        return 2;
    }
    run.tmp = qxfbbench::makeTempDir(run.opt.dir + "/qxfb-store-bench.XXXXXX");
    run.serverDir = qxfbbench::makeTempDir("/tmp/qxfb-store-server.XXXXXX");
    if (run.tmp.empty() || run.serverDir.empty()) return qxfbbench::setupFailed("temporary folders") ? 0 : 1;
    int rc = 1;
    SendFigures sends;
    DeliveryFigures delivery;
    std::vector<RebuildFigures> rebuilds;
    bool ok = run.server.start(run.serverDir, {"--timeout", "600"}) || qxfbbench::setupFailed(run.server.why().c_str());
    ok = ok && (QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr) == QX_FB_OK || qxfbbench::setupFailed("engine"));
    if (ok) {
        run.ctx = openEngine(run.engineDir(), run.server.port(), run.server.container(), true);
        ok = run.ctx != nullptr && engineSends(run.ctx, std::string(1024, 'x'), 0, 1);
        if (ok) run.payload = enginePayload(run.ctx, run.engineDir());
        ok = ok && !run.payload.empty() && run.resetEngine();
        if (!ok) qxfbbench::setupFailed("engine context");
    }
    ok = ok && measureSends(run, &sends) && measureDelivery(run, &delivery);
    for (long n : run.opt.rebuild) {
        RebuildFigures f;
        if (!ok || !measureRebuild(run, n, &f)) {
            ok = false;
            break;
        }
        rebuilds.push_back(f);
    }
    if (ok) {
        rc = 0;
        std::printf("\nStore figures in %s (block device %s), median of %d, %zu payload bytes per BLOB package:\n",
                    run.opt.dir.c_str(), run.opt.blockdev.empty() ? "none" : run.opt.blockdev.c_str(), run.opt.reps,
                    run.payload.size());
        std::printf("  sends/s with syncs      engine %10.1f   (a) %10.1f   (b) %10.1f   [1 thread]\n",
                    sends.rate[0][0], sends.rate[1][0], sends.rate[2][0]);
        std::printf("                          engine %10.1f   (a) %10.1f   (b) %10.1f   [8 threads]\n",
                    sends.rate[0][1], sends.rate[1][1], sends.rate[2][1]);
        printRatio("sends/s, 1 thread, vs (a)", sends.rate[0][0], sends.rate[1][0], "sends/s", ">= 0.9");
        printRatio("sends/s, 1 thread, vs (b)", sends.rate[0][0], sends.rate[2][0], "sends/s", ">= 0.6");
        printRatio("sends/s, 8 threads, vs (b)", sends.rate[0][1], sends.rate[2][1], "sends/s", ">= 0.8");
        printRatio("sends/s, 8 threads, vs (a)", sends.rate[0][1], sends.rate[1][1], "sends/s", "(none)");
        if (sends.bytes[0] >= 0 && sends.bytes[2] > 0) {
            printRatio("bytes to the block device per send, vs (b)", sends.bytes[0], sends.bytes[2], "bytes",
                       "<= 2");
            printRatio("bytes to the block device per send, (a) vs (b)", sends.bytes[1], sends.bytes[2], "bytes",
                       "(none)");
        } else {
            std::printf("  bytes to the block device per send: no block device given\n");
        }
        printRatio("BLOBs delivered/s, kept connection, vs (a)", delivery.engine, delivery.refa, "BLOBs/s",
                   ">= 0.9");
        printRatio("BLOBs delivered/s, vs (a) with bare libcurl", delivery.engine, delivery.refaCurl, "BLOBs/s",
                   ">= 0.9");
        std::printf("  the engine's rebuild counted all %ld packages written by reference (a)\n", delivery.accepted);
        for (const auto &f : rebuilds) {
            char what[64];
            std::snprintf(what, sizeof what, "rebuild of %ld packages vs tag scan", f.packages);
            printRatio(what, f.engine * 1e3, f.scan * 1e3, "ms", "<= 1.1");
            std::printf("  %-44s %12.1f %-9s                                   goal <= 64\n",
                        "heap per queued package", f.heapPerPackage, "bytes");
        }
    }
    closeEngine(&run.ctx);
    QX_FB_uninitEng();
    run.server.stop();
    qxfbbench::removeTree(run.tmp);
    qxfbbench::removeTree(run.serverDir);
    return rc;
}
