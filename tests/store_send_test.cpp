// The send side of the package store: what a send writes and syncs, and
// folder syncs shared between concurrent senders, with their failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data_fixture.h"
#include "qxfb_data.h"
#include "qxfb_store.h"
#include "util/qxuf_sys.h"

using qxfbtest::DataTest;
using qxfbtest::pattern;

namespace {

// What the engine's calls did to the working folder's files, through the
// system-call table: bytes written and read, and the order in which files
// had their writeback started and were synced (by inode). Folder syncs can
// be held until a condition holds, and the Nth can fail.
class CallWatch {
public:
    struct Event {
        char what;  // 'w' writeback started, 's' file synced, 'd' folder synced
        ino_t ino;
    };

    CallWatch() {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.events.clear();
        s.written = s.read = 0;
        s.dirSyncs = 0;
        s.failDirSync = 0;
        s.holdFirstDirSync = nullptr;
        s.firstDirSyncEntered = false;
        table_ = qxuf_defaultSys();
        table_.write = [](int fd, const void *buf, size_t len) {
            const ssize_t n = qxuf_defaultSys().write(fd, buf, len);
            if (n > 0) state().written += static_cast<uint64_t>(n);
            return n;
        };
        table_.pwrite = [](int fd, const void *buf, size_t len, off_t off) {
            const ssize_t n = qxuf_defaultSys().pwrite(fd, buf, len, off);
            if (n > 0) state().written += static_cast<uint64_t>(n);
            return n;
        };
        table_.read = [](int fd, void *buf, size_t len) {
            const ssize_t n = qxuf_defaultSys().read(fd, buf, len);
            if (n > 0) state().read += static_cast<uint64_t>(n);
            return n;
        };
        table_.pread = [](int fd, void *buf, size_t len, off_t off) {
            const ssize_t n = qxuf_defaultSys().pread(fd, buf, len, off);
            if (n > 0) state().read += static_cast<uint64_t>(n);
            return n;
        };
        table_.syncFileRange = [](int fd, off64_t off, off64_t n, unsigned flags) {
            note('w', fd);
            return qxuf_defaultSys().syncFileRange(fd, off, n, flags);
        };
        table_.fsync = sync;
        qxuf_setSys(&table_);
    }
    ~CallWatch() { qxuf_setSys(nullptr); }
    CallWatch(const CallWatch &) = delete;
    CallWatch &operator=(const CallWatch &) = delete;

    // The first folder sync waits (at most a minute) until `cond` holds.
    void holdFirstFolderSync(bool (*cond)()) { state().holdFirstDirSync = cond; }
    bool firstFolderSyncEntered() const { return state().firstDirSyncEntered.load(); }
    // The `nth` folder sync fails with EIO.
    void failFolderSync(int nth) { state().failDirSync = nth; }

    uint64_t written() const { return state().written; }
    uint64_t read() const { return state().read; }
    int folderSyncs() const { return state().dirSyncs; }
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().events;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<Event> events;
        std::atomic<uint64_t> written{0};
        std::atomic<uint64_t> read{0};
        std::atomic<int> dirSyncs{0};
        std::atomic<int> failDirSync{0};
        bool (*holdFirstDirSync)() = nullptr;
        std::atomic<bool> firstDirSyncEntered{false};
    };
    static State &state() {
        static State s;
        return s;
    }
    static bool note(char what, int fd) {
        struct stat st;
        if (fstat(fd, &st) != 0) return false;
        const bool dir = S_ISDIR(st.st_mode);
        std::lock_guard<std::mutex> lock(state().mutex);
        state().events.push_back({what == 's' && dir ? 'd' : what, st.st_ino});
        return dir;
    }
    static int sync(int fd) {
        if (!note('s', fd)) return qxuf_defaultSys().fsync(fd);
        const int n = ++state().dirSyncs;
        if (n == 1 && state().holdFirstDirSync != nullptr) {
            state().firstDirSyncEntered = true;
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (!state().holdFirstDirSync() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (n == state().failDirSync) {
            errno = EIO;
            return -1;
        }
        return qxuf_defaultSys().fsync(fd);
    }
    QxufSysCalls table_;
};

class StoreSendTest : public DataTest {
protected:
    FbHandle *readyHandle() {
        FbHandle *h = newHandle();
        setRequiredProps(h);
        return h;
    }
    off_t sizeOf(const std::string &name) const {
        struct stat st;
        return stat(dir_.file(name).c_str(), &st) == 0 ? st.st_size : -1;
    }
    ino_t inodeOf(const std::string &name) const {
        struct stat st;
        return stat(dir_.file(name).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Sends every handle's feedback, each on its own thread, the first
    // alone until its folder sync has begun; the results in order.
    std::vector<int32_t> sendFirstThenRest(const std::vector<FbHandle *> &hs, CallWatch &watch) {
        std::vector<int32_t> rc(hs.size(), 1);
        std::vector<std::thread> threads;
        threads.emplace_back([&] { rc[0] = qx_fb_sendFbData(hs[0], 0); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!watch.firstFolderSyncEntered() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(watch.firstFolderSyncEntered());
        for (size_t i = 1; i < hs.size(); ++i) {
            threads.emplace_back([&, i] { rc[i] = qx_fb_sendFbData(hs[i], 0); });
        }
        for (auto &t : threads) t.join();
        return rc;
    }
};

// A BLOB below the memory limit is written once, into its package: no
// byte is read back, and the bytes written are the package file.
TEST_F(StoreSendTest, SmallBlobIsWrittenOnceIntoItsPackage) {
    FbHandle *h = readyHandle();
    CallWatch watch;
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB, pattern(600, 1)));
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, pattern(424, 2)));
    EXPECT_EQ(0u, watch.written());  // nothing until the send
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0)) << log_.dump();
    const auto blobs = files("b.");
    ASSERT_EQ(1u, blobs.size());
    EXPECT_EQ(files().size(), 1u);
    EXPECT_EQ(static_cast<uint64_t>(sizeOf(blobs[0])), watch.written());
    EXPECT_EQ(0u, watch.read());
    const qxfbtest::Package p = pkg(blobs[0]);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(pattern(600, 1) + pattern(424, 2), p.plain.substr(p.plain.size() - 1024));
    EXPECT_EQ(folderPayload(), poolUsed());
}

// The files of one feedback (BLOB package, companions, key file, and the
// file and dump contents, written when they were added) have their
// writeback started before the first of them is synced, so that their
// syncs overlap; every one is synced before the folder.
TEST_F(StoreSendTest, FilesOfOneSendAreSyncedTogether) {
    qxfbtest::TempDir other;
    qxfbtest::writeFile(other.file("exe"), "executable of the dump");
    const std::string exe = other.file("exe");
    FbHandle *h = readyHandle();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, pattern(2000, 1)));
    const std::string dump = pattern(3000, 5);
    ASSERT_EQ(QX_FB_OK, qx_fb_addFbMemoryDump(h, 0, exe.c_str(), static_cast<uint32_t>(exe.size() + 1),
                                              0, dump.data(), static_cast<uint32_t>(dump.size())));
    CallWatch watch;
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0)) << log_.dump();
    const std::vector<CallWatch::Event> ev = watch.events();
    const auto firstSync = std::find_if(ev.begin(), ev.end(), [](const CallWatch::Event &e) {
        return e.what == 's';
    });
    // b., then h., d. and f. for the file part and h., d., i. and m. for
    // the dump part.
    std::vector<ino_t> started;
    for (auto it = ev.begin(); it != firstSync; ++it) {
        if (it->what == 'w') started.push_back(it->ino);
    }
    EXPECT_EQ(8u, started.size());
    const auto names = files();
    EXPECT_EQ(8u, names.size()) << ::testing::PrintToString(names);
    for (const auto &name : names) {
        const ino_t ino = inodeOf(name);
        EXPECT_NE(started.end(), std::find(started.begin(), started.end(), ino)) << name;
        const auto synced = std::find_if(ev.begin(), ev.end(), [&](const CallWatch::Event &e) {
            return e.what == 's' && e.ino == ino;
        });
        EXPECT_NE(ev.end(), synced) << name;
    }
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ('d', ev.back().what);
    EXPECT_EQ(1, watch.folderSyncs());
}

// Senders that renamed while a folder sync ran share the next one: six
// concurrent sends make two folder syncs, and every one returns 0.
TEST_F(StoreSendTest, ConcurrentSendersShareFolderSyncs) {
    constexpr size_t kSenders = 6;
    std::vector<FbHandle *> hs;
    for (size_t i = 0; i < kSenders; ++i) {
        hs.push_back(readyHandle());
        ASSERT_EQ(QX_FB_OK, add(hs.back(), QX_FB_DATA_BLOB_END, pattern(1024, static_cast<unsigned>(i))));
    }
    CallWatch watch;
    watch.holdFirstFolderSync([] { return _storeFolderSyncWaiting() >= kSenders - 1; });
    const std::vector<int32_t> rc = sendFirstThenRest(hs, watch);
    for (size_t i = 0; i < kSenders; ++i) EXPECT_EQ(QX_FB_OK, rc[i]) << i << log_.dump();
    EXPECT_EQ(2, watch.folderSyncs());
    EXPECT_EQ(kSenders, files("b.").size());
    EXPECT_EQ(kSenders, entryCount());
    EXPECT_EQ(folderPayload(), poolUsed());
}

// A shared folder sync that fails fails every sender it covered, and only
// those: their packages are gone and their bytes given back, while the
// sender covered by the earlier (good) sync keeps its feedback.
TEST_F(StoreSendTest, FailedSharedFolderSyncFailsEverySenderItCovered) {
    std::vector<FbHandle *> hs;
    for (unsigned i = 0; i < 3; ++i) {
        hs.push_back(readyHandle());
        ASSERT_EQ(QX_FB_OK, add(hs.back(), QX_FB_DATA_BLOB_END, pattern(700 + i, i)));
    }
    ASSERT_EQ(QX_FB_OK, add(hs[2], QX_FB_DATA_FILE_BY_CNT_END, pattern(300, 9)));
    CallWatch watch;
    watch.holdFirstFolderSync([] { return _storeFolderSyncWaiting() >= 2; });
    watch.failFolderSync(2);
    log_.clear();
    const std::vector<int32_t> rc = sendFirstThenRest(hs, watch);
    EXPECT_EQ(QX_FB_OK, rc[0]) << log_.dump();
    EXPECT_EQ(QX_FB_ERR_PKG_OPEN_RW, rc[1]);
    EXPECT_EQ(QX_FB_ERR_PKG_OPEN_RW, rc[2]);
    EXPECT_EQ(2, watch.folderSyncs());
    // Said once, by the sync that failed.
    size_t said = 0;
    for (const auto &r : log_.records()) {
        said += r.text.find("[ERROR] Syncing working folder (") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(1u, said) << log_.dump();
    const auto names = files();
    ASSERT_EQ(1u, names.size()) << ::testing::PrintToString(names);
    EXPECT_EQ("b.", names[0].substr(0, 2));
    EXPECT_EQ(1u, entryCount());
    EXPECT_EQ(folderPayload(), poolUsed());
    EXPECT_EQ(nullptr, hs[1]->contents);
    EXPECT_EQ(nullptr, hs[2]->contents);
}

}  // namespace
