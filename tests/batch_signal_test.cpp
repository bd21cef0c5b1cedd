// Service signals and the send path's Active_Batch delivery.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <ostream>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "qxfb_ctx.h"
#include "qxfb_service.h"

using qxfbtest::EngineTest;
using qxfbtest::SharedEngineTest;

namespace {

sigset_t serviceSignals() {
    sigset_t set;
    qx_fb_serviceSignalSet(&set);
    return set;
}

// Blocks the service signals in the calling thread (threads created later
// inherit the mask) for the lifetime of the object.
class BlockedServiceSignals {
public:
    BlockedServiceSignals() {
        sigset_t set = serviceSignals();
        EXPECT_EQ(0, pthread_sigmask(SIG_BLOCK, &set, &old_));
    }
    ~BlockedServiceSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

// Takes one pending service signal of the calling thread without waiting;
// 0 when none is pending.
int takePendingSignal() {
    sigset_t set = serviceSignals();
    struct timespec zero = {0, 0};
    int sig = sigtimedwait(&set, nullptr, &zero);
    return sig > 0 ? sig : 0;
}

TEST(ServiceSignals, NumbersCountDownFromRtMax) {
    EXPECT_EQ(SIGRTMAX - 1, qx_fb_sigActiveBatch());
    EXPECT_EQ(SIGRTMAX - 2, qx_fb_sigPerformFeedback());
    EXPECT_EQ(SIGRTMAX - 3, qx_fb_sigStopService());
    EXPECT_GE(qx_fb_sigStopService(), SIGRTMIN);
}

class PrivateSignals : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ctx_ = allocCtx();
        ASSERT_NE(nullptr, ctx_);
    }
};

// A stand-in service thread: once released, takes the service signals in
// the order the system hands them out, noting the stop-request flag seen
// with Stop_Service. Of the three Active_Batch issued only the first is
// queued: one pending activation takes whatever was registered.
TEST_F(PrivateSignals, SignalsReachServiceThreadQueuedStopFirst) {
    BlockedServiceSignals blocked;
    std::promise<void> sent;
    std::shared_future<void> released = sent.get_future().share();
    std::vector<int> taken;
    uint8_t stopFlagAtStop = 0;
    std::thread service([&] {
        released.wait();
        sigset_t set = serviceSignals();
        for (int i = 0; i < 5; ++i) {
            // A bound against hanging (the first wait), then a look at what
            // else is pending.
            struct timespec limit = {i == 0 ? 30 : 0, 0};
            int sig = sigtimedwait(&set, nullptr, &limit);
            if (sig <= 0) break;
            if (sig == qx_fb_sigStopService()) stopFlagAtStop = qx_fb_getStopRequest(ctx_);
            taken.push_back(sig);
        }
    });
    ctx_->serviceThread = service.native_handle();
    EXPECT_EQ(0, qx_fb_getStopRequest(ctx_));
    EXPECT_EQ(0, qx_fb_issueActiveBatch(ctx_));
    EXPECT_EQ(0, qx_fb_issueActiveBatch(ctx_));
    EXPECT_EQ(0, _issueDoFeedback(ctx_));
    EXPECT_EQ(0, qx_fb_issueActiveBatch(ctx_));
    EXPECT_EQ(0, _issueStopService(ctx_));
    EXPECT_EQ(1, qx_fb_getStopRequest(ctx_));
    sent.set_value();
    service.join();
    // Nothing reached this thread.
    EXPECT_EQ(0, takePendingSignal());
    const int ab = qx_fb_sigActiveBatch();
    const std::vector<int> expected = {qx_fb_sigStopService(), qx_fb_sigPerformFeedback(), ab};
    EXPECT_EQ(expected, taken);
    EXPECT_EQ(1, stopFlagAtStop);
    qx_fb_setStopRequest(ctx_, 0);
}

TEST_F(PrivateSignals, ActiveBatchWakesWaitingThread) {
    BlockedServiceSignals blocked;
    std::atomic<int> taken{0};
    std::thread service([&] {
        sigset_t set = serviceSignals();
        struct timespec limit = {30, 0};
        taken = sigtimedwait(&set, nullptr, &limit);
    });
    ctx_->serviceThread = service.native_handle();
    EXPECT_EQ(0, qx_fb_issueActiveBatch(ctx_));
    service.join();
    EXPECT_EQ(qx_fb_sigActiveBatch(), taken.load());
}

struct CountCase {
    const char *name;
    uint32_t entryNum;
    uint32_t count;
    bool signalled;
};
void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

const CountCase kCountCases[] = {
    {"Empty", 3, 0, false},
    {"Below", 3, 2, false},
    {"AtCriterion", 3, 3, true},
    {"Beyond", 3, 4, true},
    {"EveryEntry", 1, 1, true},
};

const char kReached[] = "[INFO] Number of batch entries has reached the criterion!";
const char kNetworkStop[] = "[INFO] Stop issuing Active_Batch signal until timeout! ";
const char kReadyToStop[] = "[INFO] Ready to stop feedback service!";

class PrivateNotify : public PrivateSignals, public ::testing::WithParamInterface<CountCase> {};

// The calling thread stands in for the service thread: the signal stays
// pending in it.
TEST_P(PrivateNotify, SignalsFromCriterionOn) {
    BlockedServiceSignals blocked;
    const CountCase &c = GetParam();
    ctx_->serviceThread = pthread_self();
    ctx_->nBatchEntryNum = c.entryNum;
    ctx_->nBatchEntryCount = c.count;
    ctx_->bNetworkStop = 1;  // a shared-context flag: no effect here
    qx_fb_notifyBatchEntries(ctx_);
    EXPECT_EQ(c.signalled ? qx_fb_sigActiveBatch() : 0, takePendingSignal());
    EXPECT_EQ(0, takePendingSignal());
    EXPECT_EQ(c.signalled, log_.has(kReached, QX_FB_LOG_INFO)) << log_.dump();
    EXPECT_FALSE(log_.contains("Stop issuing"));
    EXPECT_EQ(c.count, ctx_->nBatchEntryCount);
}

INSTANTIATE_TEST_SUITE_P(Counts, PrivateNotify, ::testing::ValuesIn(kCountCases),
                         [](const ::testing::TestParamInfo<CountCase> &tp) {
                             return tp.param.name;
                         });

class SharedSignals : public SharedEngineTest {
protected:
    void SetUp() override {
        SharedEngineTest::SetUp();
        ctx_ = allocCtx();
        ASSERT_NE(nullptr, ctx_);
        ASSERT_EQ(1, ctx_->bSharedRecord);
    }
    int postedSignal() {
        RunServiceLock lock(ctx_);
        return ctx_->nPostedSignal;
    }
};

class SharedNotify : public SharedSignals, public ::testing::WithParamInterface<CountCase> {};

TEST_P(SharedNotify, PostsFromCriterionOn) {
    const CountCase &c = GetParam();
    ctx_->nBatchEntryNum = c.entryNum;
    ctx_->nBatchEntryCount = c.count;
    qx_fb_notifyBatchEntries(ctx_);
    EXPECT_EQ(c.signalled ? qx_fb_sigActiveBatch() : 0, postedSignal());
    EXPECT_EQ(c.signalled, log_.has(kReached, QX_FB_LOG_INFO)) << log_.dump();
}

INSTANTIATE_TEST_SUITE_P(Counts, SharedNotify, ::testing::ValuesIn(kCountCases),
                         [](const ::testing::TestParamInfo<CountCase> &tp) {
                             return tp.param.name;
                         });

// A waiter on the context status condition variable, as the service thread
// waits: under the RunService mutex, until a signal is posted or the
// (monotonic) deadline passes.
TEST_F(SharedSignals, PostWakesWaiterOnCondition) {
    ctx_->nBatchEntryNum = 2;
    ctx_->nBatchEntryCount = 2;
    std::atomic<bool> waiting{false};
    int taken = 0;
    bool timedOut = false;
    std::thread service([&] {
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += 30;  // a bound against hanging, not a timing check
        pthread_mutex_lock(&ctx_->runServiceMutex);
        waiting = true;
        while (ctx_->nPostedSignal == 0 && !timedOut) {
            timedOut = pthread_cond_timedwait(&ctx_->ctxStatusCond, &ctx_->runServiceMutex,
                                              &deadline) == ETIMEDOUT;
        }
        taken = ctx_->nPostedSignal;
        ctx_->nPostedSignal = 0;
        pthread_mutex_unlock(&ctx_->runServiceMutex);
    });
    // Once the mutex can be had after `waiting`, the waiter sits in the wait.
    while (!waiting) std::this_thread::yield();
    pthread_mutex_lock(&ctx_->runServiceMutex);
    pthread_mutex_unlock(&ctx_->runServiceMutex);
    qx_fb_notifyBatchEntries(ctx_);
    service.join();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(qx_fb_sigActiveBatch(), taken);
}

TEST_F(SharedSignals, PostedStopServiceIsKept) {
    ctx_->nBatchEntryNum = 1;
    ctx_->nBatchEntryCount = 5;
    ctx_->nPostedSignal = qx_fb_sigStopService();
    qx_fb_notifyBatchEntries(ctx_);
    EXPECT_EQ(qx_fb_sigStopService(), postedSignal());
    EXPECT_TRUE(log_.has(kReached, QX_FB_LOG_INFO));
    EXPECT_TRUE(log_.has(kReadyToStop, QX_FB_LOG_INFO));

    // Any other posted signal is replaced.
    log_.clear();
    ctx_->nPostedSignal = qx_fb_sigPerformFeedback();
    qx_fb_notifyBatchEntries(ctx_);
    EXPECT_EQ(qx_fb_sigActiveBatch(), postedSignal());
    EXPECT_FALSE(log_.has(kReadyToStop));
}

TEST_F(SharedSignals, NetworkStopSuppressesActiveBatch) {
    ctx_->nBatchEntryNum = 1;
    ctx_->nBatchEntryCount = 5;
    ctx_->bNetworkStop = 1;
    qx_fb_notifyBatchEntries(ctx_);
    EXPECT_EQ(0, postedSignal());
    EXPECT_TRUE(log_.has(kNetworkStop, QX_FB_LOG_INFO)) << log_.dump();
    EXPECT_FALSE(log_.has(kReached));

    ctx_->bNetworkStop = 0;
    qx_fb_notifyBatchEntries(ctx_);
    EXPECT_EQ(qx_fb_sigActiveBatch(), postedSignal());
}

}  // namespace
