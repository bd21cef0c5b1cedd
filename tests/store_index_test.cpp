// The package store's queue index: records made from package names and back,
// the record pool, the batch pool counters.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "qxfb_pkg.h"
#include "qxfb_store.h"

namespace {

std::string digits(char c) { return std::string(40, c); }

TEST(StoreIndex, RecordGivesBackTheNameItWasMadeFrom) {
    const std::string names[] = {
        "b." + digits('0'),
        "f." + digits('f'),
        "m.0123456789abcdef0123456789abcdef01234567",
        "b.fedcba9876543210fedcba9876543210fedcba98",
    };
    for (const std::string &name : names) {
        FbPkgEntry e = {};
        ASSERT_TRUE(qx_fb_storeSetEntryId(&e, name.c_str())) << name;
        EXPECT_EQ(name, qx_fb_storeEntryId(&e).s);
        EXPECT_EQ("h." + name.substr(2), qx_fb_storeEntryFileId(&e, QXFB_PKG_PREFIX_HEADER).s);
        EXPECT_EQ(name[0] == 'b', qx_fb_storeEntryIsBlob(&e)) << name;
        EXPECT_EQ(name[0] != 'b', qx_fb_storeEntryIsFile(&e)) << name;
        EXPECT_EQ(name[0] == 'm', qx_fb_storeEntryIsDump(&e)) << name;
    }
}

// Only the engine's own package names make an ID; anything else (which
// must never reach a request path) is refused, logged, and leaves the
// record as it was.
TEST(StoreIndex, RecordRefusesWhatIsNoPackageName) {
    qxfbtest::LogCapture log;
    const std::string refused[] = {
        "",
        "b.",
        "b." + digits('a').substr(1),
        "b." + digits('a') + "0",
        "b." + digits('A'),
        "f.?x=1&y=2" + std::string(30, 'a'),
        "h." + digits('1'),
        "d." + digits('1'),
        "i." + digits('1'),
        "t." + digits('1'),
        "x." + digits('1'),
        "bb" + digits('1'),
    };
    const std::string before = "f." + digits('9');
    for (const std::string &name : refused) {
        FbPkgEntry e = {};
        ASSERT_TRUE(qx_fb_storeSetEntryId(&e, before.c_str()));
        EXPECT_FALSE(qx_fb_storeSetEntryId(&e, name.c_str())) << name;
        EXPECT_EQ(before, qx_fb_storeEntryId(&e).s) << name;
        EXPECT_TRUE(log.has("[ERROR] Package ID (" + name + ") can not be identified!")) << name;
    }
    FbPkgEntry empty = {};
    EXPECT_EQ("", std::string(qx_fb_storeEntryId(&empty).s));
    EXPECT_FALSE(qx_fb_storeEntryIsBlob(&empty) || qx_fb_storeEntryIsFile(&empty));
}

TEST(StoreIndex, DedupKeyIsKeptExactlyOrNotAtAll) {
    FbPkgEntry e = {};
    EXPECT_EQ("", std::string(qx_fb_storeEntryKey(&e).s));
    const std::string key = "00ff10e0a1b2c3d4e5f60718293a4b5c6d7e8f90";
    ASSERT_TRUE(qx_fb_storeSetEntryKey(&e, key.c_str()));
    EXPECT_EQ(key, qx_fb_storeEntryKey(&e).s);
    // An all-zero key is a key, not "none".
    ASSERT_TRUE(qx_fb_storeSetEntryKey(&e, digits('0').c_str()));
    EXPECT_EQ(digits('0'), qx_fb_storeEntryKey(&e).s);
    for (const std::string &bad : {digits('A'), digits('a').substr(1), digits('a') + "b", std::string("xyz")}) {
        EXPECT_FALSE(qx_fb_storeSetEntryKey(&e, bad.c_str())) << bad;
        EXPECT_EQ(digits('0'), qx_fb_storeEntryKey(&e).s) << bad;
    }
    ASSERT_TRUE(qx_fb_storeSetEntryKey(&e, ""));
    EXPECT_EQ("", std::string(qx_fb_storeEntryKey(&e).s));
}

// Records of a queue come from the pool's blocks, each one distinct and
// zero-filled however it was used before; once every record is back the
// pool gives its blocks back (all but one).
TEST(StoreIndex, PoolHandsOutDistinctZeroedRecordsAndShrinksWhenEmpty) {
    const uint64_t idle = qx_fb_storePoolHeapBytes();
    FbPkgList list{};
    constexpr uint32_t kCount = 5000;  // several blocks
    std::set<FbPkgEntry *> seen;
    for (uint32_t i = 0; i < kCount; ++i) {
        FbPkgEntry *e = qx_fb_storeNewEntry();
        ASSERT_NE(nullptr, e);
        EXPECT_TRUE(seen.insert(e).second);
        e->pkgType = 0x7f;
        e->nPayloadSize = i;
        _listAppend(&list, e);
    }
    EXPECT_EQ(kCount, _listCount(&list));
    const uint64_t full = qx_fb_storePoolHeapBytes();
    EXPECT_GE(full, kCount * sizeof(FbPkgEntry));
    // At most one block and the block table beyond the records themselves.
    EXPECT_LE(full, kCount * sizeof(FbPkgEntry) + 1024 * sizeof(FbPkgEntry) + 4096);
    // Half given back and taken again: recycled records come zero-filled.
    for (uint32_t i = 0; i < kCount / 2; ++i) qx_fb_storeFreeEntry(_listPop(&list));
    for (uint32_t i = 0; i < kCount / 2; ++i) {
        FbPkgEntry *e = qx_fb_storeNewEntry();
        ASSERT_NE(nullptr, e);
        const FbPkgEntry zero = {};
        EXPECT_EQ(0, std::memcmp(&zero, e, sizeof zero));
        _listAppend(&list, e);
    }
    EXPECT_EQ(full, qx_fb_storePoolHeapBytes());
    _freeList(&list);
    EXPECT_EQ(nullptr, list.head);
    EXPECT_LE(qx_fb_storePoolHeapBytes(), idle > 0 ? idle : full);
    EXPECT_LT(qx_fb_storePoolHeapBytes(), full);
}

// Senders take records on their threads while the service gives records
// back on its own; a fork at any moment leaves the child a usable pool.
TEST(StoreIndex, PoolServesThreadsAndForkedChildren) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            FbPkgList mine{};
            while (!stop.load()) {
                for (int i = 0; i < 64; ++i) {
                    FbPkgEntry *e = qx_fb_storeNewEntry();
                    if (e != nullptr) _listAppend(&mine, e);
                }
                _freeList(&mine);
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FbPkgEntry *e = qx_fb_storeNewEntry();
            qx_fb_storeFreeEntry(e);
            _exit(e != nullptr ? 0 : 1);
        }
        int status = 0;
        // A child that found the pool's lock held for ever would never end.
        bool ended = false;
        for (int waited = 0; waited < 60000 && !ended; ++waited) {
            const pid_t got = waitpid(child, &status, WNOHANG);
            ASSERT_NE(-1, got);
            ended = got == child;
            if (!ended) usleep(1000);
        }
        if (!ended) {
            kill(child, SIGKILL);
            (void)waitpid(child, &status, 0);
        }
        ASSERT_TRUE(ended) << "child " << i << " hangs";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    stop.store(true);
    for (auto &t : threads) t.join();
}

TEST(StoreIndex, PoolCountersSaturate) {
    const struct {
        uint32_t used;
        uint64_t bytes;
        uint32_t sum;
        uint32_t difference;
    } cases[] = {
        {0, 0, 0, 0},
        {100, 40, 140, 60},
        {100, 100, 200, 0},
        {100, 101, 201, 0},
        {UINT32_MAX - 1, 5, UINT32_MAX, UINT32_MAX - 6},
        {7, uint64_t{1} << 40, UINT32_MAX, 0},
        {UINT32_MAX, 1, UINT32_MAX, UINT32_MAX - 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.sum, qx_fb_storeAddSaturated(c.used, c.bytes)) << c.used << "+" << c.bytes;
        EXPECT_EQ(c.difference, qx_fb_storeSubSaturated(c.used, c.bytes)) << c.used << "-" << c.bytes;
    }
}

}  // namespace
