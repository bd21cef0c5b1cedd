// Shared-context mode when a process that shares the context dies: the
// service owner, a sender holding a handle, a process holding one of the
// context's locks, the owner in the middle of its stop.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "fbs_server.h"
#include "process_helpers.h"
#include "qxfb_ctx.h"
#include "qxfb_handle.h"
#include "qxfb_service.h"
#include "util/qxuf_proc.h"

using qxfbtest::Child;
using qxfbtest::FbsServer;
using qxfbtest::jsonField;

namespace {

constexpr int kWaitSeconds = 60;  // bound of every wait, generous under load

bool waitUntil(const std::function<bool()> &done) { return qxfbtest::waitFor(done, kWaitSeconds); }

// Runs `fn` on a thread of its own. A call that does not return within the
// bound is blocked for good: its thread can not be taken back, so the test
// program ends here, failed.
void mustReturn(const char *what, const std::function<void()> &fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([fn, done] {
        fn();
        done->store(true);
    }).detach();
    if (waitUntil([&] { return done->load(); })) return;
    std::fprintf(stderr, "%s: still blocked after %d s\n", what, kWaitSeconds);
    std::fflush(nullptr);
    std::_Exit(1);
}

// The end of a process that is killed: no destructor, no unlock.
[[noreturn]] void dieNow() {
    kill(getpid(), SIGKILL);
    _exit(99);
}

// The end of a service owner. Without robust locks (an emulator) a process
// that dies holding one blocks the others for good, which only robust locks
// can mend: there the owner dies only once its service thread has long
// been waiting for a signal, holding nothing.
[[noreturn]] void ownerDies() {
    if (!qx_fb_robustLocksSupported()) sleep(2);
    dieNow();
}

int32_t setText(FbHandle *h, uint32_t prop, const std::string &text) {
    return QX_FB_setHandleProp(h, prop, text.c_str(), static_cast<uint32_t>(text.size()) + 1);
}

// A handle with the required properties and a "Tag" header.
FbHandle *newHandle(QX_FB_CTX *ctx, const std::string &tag) {
    FbHandle *h = nullptr;
    if (QX_FB_createHandle(ctx, &h) != QX_FB_OK) return nullptr;
    const std::pair<uint32_t, const char *> props[] = {
        {QX_FB_HANDLE_PROP_SID, "shared"}, {QX_FB_HANDLE_PROP_PID, "test"},
        {QX_FB_HANDLE_PROP_PVER, "1.0"},   {QX_FB_HANDLE_PROP_PLC, "en-US"},
        {QX_FB_HANDLE_PROP_PPF, "Linux"}};
    for (const auto &p : props) {
        if (setText(h, p.first, p.second) != QX_FB_OK) return nullptr;
    }
    if (setText(h, QX_FB_HANDLE_PROP_X_HEADER, "Tag=" + tag) != QX_FB_OK) return nullptr;
    return h;
}

int32_t sendBlob(QX_FB_CTX *ctx, const std::string &tag) {
    FbHandle *h = newHandle(ctx, tag);
    if (h == nullptr) return QX_FB_ERR_FAILURE;
    const std::string data = "data of " + tag;
    int32_t rc = QX_FB_addFbData(h, QX_FB_DATA_BLOB_END, data.data(),
                                 static_cast<uint32_t>(data.size()));
    if (rc == QX_FB_OK) rc = QX_FB_sendFbData(h, 0);
    QX_FB_destroyHandle(&h);
    return rc;
}

class SharedDeathTest : public qxfbtest::SharedEngineTest {
protected:
    void SetUp() override {
        SharedEngineTest::SetUp();
        ctx_ = allocCtx();
        ASSERT_NE(nullptr, ctx_);
        qxfbtest::useSharedServer(ctx_, &server_);
        if (HasFatalFailure()) return;
        // Only a sender's signal starts a batch: a service that misses one
        // delivers nothing.
        setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
        setU32(QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 1);
    }

    void setU32(uint32_t opt, uint32_t value) {
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, opt, &value, sizeof value)) << log_.dump();
    }

    bool delivered(const std::string &tag) const {
        for (const auto &line : server_->index()) {
            if (jsonField(line, "endpoint") == "fb_blob" &&
                line.find("[\"X-Tag\", \"" + tag + "\"]") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> temporaries() const {
        std::vector<std::string> names;
        DIR *d = opendir(dir_.path().c_str());
        if (d == nullptr) return names;
        while (struct dirent *e = readdir(d)) {
            if (std::string(e->d_name).rfind("t.", 0) == 0) names.push_back(e->d_name);
        }
        closedir(d);
        return names;
    }

    // Sends and waits for the delivery of a few BLOBs, each woken only by
    // its sender's signal.
    void expectServiceDelivers(const std::string &prefix) {
        for (int i = 0; i < 3; ++i) {
            const std::string tag = prefix + std::to_string(i);
            // A sender must not block in waking a service whose waiter died.
            int32_t rc = QX_FB_ERR_FAILURE;
            mustReturn("send", [&] { rc = sendBlob(ctx_, tag); });
            ASSERT_EQ(QX_FB_OK, rc) << log_.dump();
            ASSERT_TRUE(waitUntil([&] { return delivered(tag); })) << tag << "\n" << log_.dump();
        }
    }

    // A forked process starts the service and is killed with it running.
    void ownerStartsAndDies() {
        QX_FB_CTX *ctx = ctx_;
        Child owner([ctx] {
            if (QX_FB_startService(ctx) != QX_FB_OK) return 1;
            ownerDies();
        });
        ASSERT_TRUE(owner.forked());
        owner.release();
        EXPECT_EQ(-2, owner.wait());
    }

    FbsServer *server_ = nullptr;
};

// A start time that could not be read (no descriptor for /proc) is not
// remembered: the next call reads it.
TEST(ProcessLiveness, UnreadableStartTimeIsReadAgain) {
    const pid_t child = fork();
    ASSERT_LE(0, child);
    if (child == 0) {
        const struct rlimit few = {64, 64};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(2);
        std::vector<int> taken;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        const uint64_t without = qxuf_selfStartTime();
        for (int fd : taken) close(fd);
        const uint64_t with = qxuf_selfStartTime();
        _exit(without == 0 && with != 0 && with == qxuf_procStartTime(getpid()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ProcessLiveness, PidAndStartTimeTellAProcess) {
    const uint64_t self = qxuf_selfStartTime();
    ASSERT_NE(0u, self);
    EXPECT_EQ(self, qxuf_procStartTime(getpid()));
    EXPECT_TRUE(qxuf_isProcessAlive(getpid(), self));
    EXPECT_TRUE(qxuf_isProcessAlive(getpid(), 0));
    // The same PID with another start time is another process.
    EXPECT_FALSE(qxuf_isProcessAlive(getpid(), self + 1));

    const pid_t child = fork();
    ASSERT_LE(0, child);
    // The child reads its own start time, not the parent's remembered one.
    if (child == 0) {
        const uint64_t own = qxuf_selfStartTime();
        _exit(own != 0 && own >= self && own == qxuf_procStartTime(getpid()) ? 0 : 1);
    }
    // A zombie has ended.
    ASSERT_TRUE(waitUntil([&] {
        siginfo_t info{};
        return waitid(P_PID, child, &info, WEXITED | WNOWAIT) == 0 && info.si_pid == child;
    }));
    EXPECT_FALSE(qxuf_isProcessAlive(child, 0));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(qxuf_isProcessAlive(child, 0));
    EXPECT_FALSE(qxuf_isProcessAlive(0, 0));
}

TEST_F(SharedDeathTest, OwnerKilledIdleIsTakenOverByTheNextStart) {
    QX_FB_CTX *ctx = ctx_;
    Child owner([ctx] {
        if (QX_FB_startService(ctx) != QX_FB_OK) return 1;
        // The service thread is waiting for a signal by now, or soon.
        usleep(200 * 1000);
        ownerDies();
    });
    ASSERT_TRUE(owner.forked());
    owner.release();
    EXPECT_EQ(-2, owner.wait());
    ASSERT_EQ(1, qx_fb_isServiceStarted(ctx_));

    ASSERT_EQ(QX_FB_OK, QX_FB_startService(ctx_)) << log_.dump();
    EXPECT_EQ(getpid(), ctx_->servicePid);
    EXPECT_TRUE(log_.contains("has ended without a stop; it is started here")) << log_.dump();
    expectServiceDelivers("after-owner-");
    EXPECT_EQ(QX_FB_OK, QX_FB_stopService(ctx_)) << log_.dump();
    EXPECT_EQ(0, ctx_->servicePid);
}

TEST_F(SharedDeathTest, StopOrFreeInAnotherProcessAfterTheOwnerDied) {
    ownerStartsAndDies();
    if (HasFatalFailure()) return;
    // Nothing runs any more: the allocating process can stop what is left
    // and free the context (the fixture frees it).
    EXPECT_EQ(QX_FB_OK, QX_FB_stopService(ctx_)) << log_.dump();
    EXPECT_EQ(0, qx_fb_isServiceStarted(ctx_));
    EXPECT_EQ(0, ctx_->servicePid);
}

TEST_F(SharedDeathTest, AReusedPidIsNoProofOfTheOwner) {
    // A record naming this process's PID with another start time: the
    // service of an earlier process that had the same PID.
    ctx_->servicePid = getpid();
    ctx_->nServiceStartTime = qxuf_selfStartTime() + 1;
    __atomic_fetch_or(&ctx_->nOptFlags, QXFB_FLAG_SERVICE_STARTED, __ATOMIC_ACQ_REL);
    ASSERT_EQ(QX_FB_OK, QX_FB_startService(ctx_)) << log_.dump();
    EXPECT_EQ(qxuf_selfStartTime(), ctx_->nServiceStartTime);
    expectServiceDelivers("reused-pid-");
}

TEST_F(SharedDeathTest, SenderKilledHoldingHandlesIsReclaimed) {
    QX_FB_CTX *ctx = ctx_;
    Child sender([ctx] {
        FbHandle *a = newHandle(ctx, "never-sent-a");
        FbHandle *b = newHandle(ctx, "never-sent-b");
        if (a == nullptr || b == nullptr) return 1;
        const std::string part(3000, 'x');
        // A BLOB being collected: an open temporary charged to the pool.
        if (QX_FB_addFbData(a, QX_FB_DATA_BLOB, part.data(), 3000) != QX_FB_OK) return 2;
        if (QX_FB_addFbData(b, QX_FB_DATA_FILE_BY_CNT_END, part.data(), 3000) != QX_FB_OK) {
            return 3;
        }
        dieNow();
    });
    ASSERT_TRUE(sender.forked());
    ASSERT_EQ(QX_FB_OK, QX_FB_startService(ctx_)) << log_.dump();
    FbHandle *own = newHandle(ctx_, "own");
    ASSERT_NE(nullptr, own);
    sender.release();
    EXPECT_EQ(-2, sender.wait());
    ASSERT_EQ(2u, temporaries().size());
    EXPECT_LT(0u, ctx_->nBatchPoolUsed);

    // This process's own handle still holds the stop; the dead sender's
    // two do not.
    EXPECT_EQ(QX_FB_ERR_HANDLES_REMAIN, QX_FB_stopService(ctx_));
    EXPECT_EQ(1u, ctx_->nHandleCount);
    EXPECT_EQ(2u, temporaries().size());  // a live handle could be writing one
    QX_FB_destroyHandle(&own);
    EXPECT_EQ(QX_FB_OK, QX_FB_stopService(ctx_)) << log_.dump();
    EXPECT_EQ(0u, ctx_->nHandleCount);
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(0u, ctx_->nBatchPoolUsed);
    EXPECT_TRUE(log_.contains("handle(s) of process")) << log_.dump();
}

TEST_F(SharedDeathTest, LiveHandlesKeepTheirContentThroughAStartAfterTheOwnerDied) {
    ownerStartsAndDies();
    if (HasFatalFailure()) return;
    // This process collects a BLOB while nothing runs, then clears the dead
    // service's record and starts a service of its own: its temporary and
    // the bytes it charged must come through that start.
    FbHandle *h = newHandle(ctx_, "kept-content");
    ASSERT_NE(nullptr, h);
    const std::string part(2000, 'k');
    ASSERT_EQ(QX_FB_OK, QX_FB_addFbData(h, QX_FB_DATA_BLOB, part.data(), 2000)) << log_.dump();
    const uint32_t charged = ctx_->nBatchPoolUsed;
    EXPECT_LT(0u, charged);
    ASSERT_EQ(QX_FB_OK, QX_FB_stopService(ctx_)) << log_.dump();
    ASSERT_EQ(QX_FB_OK, QX_FB_startService(ctx_)) << log_.dump();
    EXPECT_EQ(1u, temporaries().size());
    EXPECT_EQ(charged, ctx_->nBatchPoolUsed);
    ASSERT_EQ(QX_FB_OK, QX_FB_addFbData(h, QX_FB_DATA_BLOB_END, "end", 3)) << log_.dump();
    ASSERT_EQ(QX_FB_OK, QX_FB_sendFbData(h, 0)) << log_.dump();
    ASSERT_TRUE(waitUntil([&] { return delivered("kept-content"); })) << log_.dump();
    QX_FB_destroyHandle(&h);
    EXPECT_EQ(QX_FB_OK, QX_FB_stopService(ctx_)) << log_.dump();
}

TEST_F(SharedDeathTest, OwnerKilledInItsStopHoldingTheSignalLock) {
    const bool robust = qx_fb_robustLocksSupported();
    QX_FB_CTX *ctx = ctx_;
    Child owner([ctx, robust] {
        if (QX_FB_startService(ctx) != QX_FB_OK) return 1;
        if (robust) {
            // The stop posted and announced, the lock still held.
            qx_fb_lockRunService(ctx);
            ctx->nPostedSignal = qx_fb_sigStopService();
            qx_fb_signalCtxStatus(ctx);
        } else {
            // Where a dead holder's lock can not be taken over, the stop is
            // posted but not announced: a service thread woken now could
            // be killed holding a lock that no one could take again.
            sleep(2);
            ctx->nPostedSignal = qx_fb_sigStopService();
        }
        dieNow();
    });
    ASSERT_TRUE(owner.forked());
    owner.release();
    EXPECT_EQ(-2, owner.wait());
    mustReturn("start after the owner died in its stop", [this] {
        EXPECT_EQ(QX_FB_OK, QX_FB_startService(ctx_)) << log_.dump();
    });
    EXPECT_EQ(getpid(), ctx_->servicePid);
    expectServiceDelivers("after-stop-");
}

// A process killed while it holds one of the context's locks: the next
// process that takes the lock takes it over and goes on.
struct LockCase {
    const char *name;
    void (*lock)(QX_FB_CTX *);
    void (*unlock)(QX_FB_CTX *);
};
void lockStatus(QX_FB_CTX *ctx) { qx_fb_lockCtxMutex(ctx, &ctx->ctxStatusMutex, "status"); }
void unlockStatus(QX_FB_CTX *ctx) { pthread_mutex_unlock(&ctx->ctxStatusMutex); }

const LockCase kLocks[] = {
    {"api", qx_fb_lockApi, qx_fb_unlockApi},
    {"handle pool", qx_fb_lockHandlePool, qx_fb_unlockHandlePool},
    {"blob transaction", qx_fb_lockBlobTrans, qx_fb_unlockBlobTrans},
    {"batch pool", qx_fb_lockBatchPool, qx_fb_unlockBatchPool},
    {"run service", qx_fb_lockRunService, qx_fb_unlockRunService},
    {"context option", qx_fb_lockCtxOpt, qx_fb_unlockCtxOpt},
    {"context status", lockStatus, unlockStatus},
};

TEST_F(SharedDeathTest, ProcessKilledHoldingALock) {
    if (!qx_fb_robustLocksSupported()) {
        // An emulator without robust futexes: the locks are ordinary
        // process-shared ones, and the context says so.
        EXPECT_EQ(0, ctx_->bRobustLocks);
        EXPECT_TRUE(log_.contains("Robust locks are not supported here")) << log_.dump();
        return;
    }
    EXPECT_EQ(1, ctx_->bRobustLocks);
    QX_FB_CTX *ctx = ctx_;
    std::vector<std::unique_ptr<Child>> holders;
    for (const LockCase &c : kLocks) {
        holders.emplace_back(new Child([ctx, c]() -> int {
            c.lock(ctx);
            dieNow();
        }));
        ASSERT_TRUE(holders.back()->forked());
    }
    ASSERT_EQ(QX_FB_OK, QX_FB_startService(ctx_)) << log_.dump();
    for (size_t i = 0; i < holders.size(); ++i) {
        const LockCase &c = kLocks[i];
        SCOPED_TRACE(c.name);
        __atomic_store_n(&ctx_->bListDirty, 0, __ATOMIC_RELEASE);
        holders[i]->release();
        EXPECT_EQ(-2, holders[i]->wait());
        mustReturn(c.name, [&] {
            c.lock(ctx_);
            c.unlock(ctx_);
        });
        // What the holder was changing is rebuilt from the folder.
        EXPECT_EQ(1, __atomic_load_n(&ctx_->bListDirty, __ATOMIC_ACQUIRE));
        EXPECT_TRUE(log_.contains("of a process that died has been taken over")) << log_.dump();
    }
    // Every API call works on, and the service delivers.
    uint32_t size = sizeof qxfbtest::kTestGuid;
    char guid[sizeof qxfbtest::kTestGuid];
    EXPECT_EQ(QX_FB_OK, QX_FB_getCtxOpt(ctx_, QX_FB_CTX_OPT_GUID, guid, &size));
    expectServiceDelivers("after-lock-");
}

}  // namespace
