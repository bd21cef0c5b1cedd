// The feedback service end to end: package files placed in the working
// folder reach the reference server after a start, in both modes; grouping,
// off-hours, retries, the pre- and post-feedback callbacks, the rebuild of
// the lists from the folder, the timer, stop and restart, shared-context
// mode across processes, and the bounded retry of a refused blend.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "process_helpers.h"
#include "engine_fixture.h"
#include "fbs_server.h"
#include "pkg_maker.h"
#include "proxy_fixture.h"
#include "sync_watch.h"
#include "qxfb_backoff.h"
#include "sys_fault.h"
#include "qxfb_ctx.h"
#include "qxfb_pkg.h"
#include "qxfb_service.h"
#include "qxfb_store.h"

using qxfbtest::FbsServer;
using qxfbtest::FilePackage;
using qxfbtest::FilePackageSpec;
using qxfbtest::jsonField;
using qxfbtest::Child;
using qxfbtest::Sys;
using qxfbtest::SysFault;

namespace {

constexpr int kWaitSeconds = 30;  // bound of every wait for a condition

bool waitUntil(const std::function<bool()> &done, int seconds = kWaitSeconds) {
    return qxfbtest::waitFor(done, seconds);
}

// Lines of `lines` whose "endpoint" member is `endpoint`.
std::vector<std::string> withEndpoint(const std::vector<std::string> &lines,
                                      const std::string &endpoint) {
    std::vector<std::string> out;
    for (const auto &l : lines) {
        if (jsonField(l, "endpoint") == endpoint) out.push_back(l);
    }
    return out;
}

// Number of items per request, in request order.
// The function named by every record with this exact text ("" when there
// is none; "?" when records disagree).
std::string functionOf(const qxfbtest::LogCapture &log, const std::string &text) {
    std::string name;
    for (const qxfbtest::LogRecord &r : log.records()) {
        if (r.text != text) continue;
        if (!name.empty() && name != r.function) return "?";
        name = r.function;
    }
    return name;
}

std::vector<size_t> itemsPerRequest(const std::vector<std::string> &items) {
    std::map<int, size_t> perRequest;
    for (const auto &l : items) ++perRequest[std::stoi(jsonField(l, "request"))];
    std::vector<size_t> out;
    for (const auto &p : perRequest) out.push_back(p.second);
    return out;
}

// The value of the "Tag" header line of a BLOB item ("" when none).
std::string tagOf(const std::string &item) {
    const std::string key = "[\"Tag\", \"";
    const size_t at = item.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return item.substr(start, item.find('"', start) - start);
}

// ---------------------------------------------------------------------------
// Host callbacks: record what they were given; PRE_FEEDBACK_FUNC answers
// from a script.

struct CallbackLog {
    std::mutex mutex;
    std::vector<std::string> buffers;  // what PRE_FEEDBACK_FUNC was shown
    std::vector<int> answers;          // answers to give, in order; then `thenAnswer`
    int thenAnswer = 0;
    std::vector<int> outcomes;  // POST_FEEDBACK_FUNC1 arguments
    int postCalls = 0;          // POST_FEEDBACK_FUNC calls

    void reset(std::vector<int> script, int then) {
        std::lock_guard<std::mutex> lock(mutex);
        buffers.clear();
        answers = std::move(script);
        thenAnswer = then;
        outcomes.clear();
        postCalls = 0;
    }
};
CallbackLog gCallbacks;
// Runs inside PRE_FEEDBACK_FUNC before it answers, when a test sets it.
std::function<void()> gWhilePre;

int preFeedback(void *data, uint32_t size) {
    if (gWhilePre) gWhilePre();
    std::lock_guard<std::mutex> lock(gCallbacks.mutex);
    gCallbacks.buffers.emplace_back(static_cast<const char *>(data), size);
    if (gCallbacks.answers.empty()) return gCallbacks.thenAnswer;
    const int answer = gCallbacks.answers.front();
    gCallbacks.answers.erase(gCallbacks.answers.begin());
    return answer;
}

int postFeedback1(int outcome) {
    std::lock_guard<std::mutex> lock(gCallbacks.mutex);
    gCallbacks.outcomes.push_back(outcome);
    return 0;
}

int postFeedback() {
    std::lock_guard<std::mutex> lock(gCallbacks.mutex);
    ++gCallbacks.postCalls;
    return 0;
}

// ---------------------------------------------------------------------------
// Fixture: a context of the reference server with a one-second batch timer.

// True once a stop of the running service has been requested: the flag of
// a private-mode stop, the posted Stop_Service of a shared-context one.
bool stopRequested(QX_FB_CTX *ctx) {
    if (ctx->bSharedRecord == 0) return qx_fb_getStopRequest(ctx) != 0;
    RunServiceLock lock(ctx);
    return ctx->nPostedSignal == qx_fb_sigStopService();
}

struct Blob {
    std::string id;
    std::string tag;
    std::string record;   // what the server receives
    std::string payload;  // as stored (padding line included)
};

class ServiceTest : public qxfbtest::EngineTest {
protected:
    explicit ServiceTest(uint32_t initType = QX_FB_INIT_TYPE_PRIVATE) : EngineTest(initType) {}

    void SetUp() override {
        EngineTest::SetUp();
        ctx_ = allocCtx();
        ASSERT_NE(nullptr, ctx_);
        qxfbtest::useSharedServer(ctx_, &server_);
        if (HasFatalFailure()) return;
        setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 1);
        gCallbacks.reset({}, 0);
        gWhilePre = nullptr;
    }
    void TearDown() override {
        gWhilePre = nullptr;
        EngineTest::TearDown();
    }

    void setU32(uint32_t opt, uint32_t value) {
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, opt, &value, sizeof value)) << log_.dump();
    }
    // Callback options carry the function pointer itself as their data.
    void setCallbacks() {
        const struct {
            uint32_t opt;
            const void *fn;
        } callbacks[] = {
            {QX_FB_CTX_OPT_PRE_FEEDBACK_FUNC, reinterpret_cast<const void *>(preFeedback)},
            {QX_FB_CTX_OPT_POST_FEEDBACK_FUNC, reinterpret_cast<const void *>(postFeedback)},
            {QX_FB_CTX_OPT_POST_FEEDBACK_FUNC1, reinterpret_cast<const void *>(postFeedback1)},
        };
        for (const auto &c : callbacks) {
            ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, c.opt, c.fn, sizeof(void *))) << log_.dump();
        }
    }

    // The callbacks on, PRE_FEEDBACK_FUNC answering "send" only once a stop
    // has been requested (at most 30 s); inPre_ tells that it was called.
    void holdPreFeedbackUntilStop() {
        setCallbacks();
        gCallbacks.reset({}, 0);
        gWhilePre = [this] {
            inPre_ = true;
            (void)qxfbtest::waitFor([this] { return stopRequested(ctx_); }, 30);
        };
    }

    void start() { ASSERT_EQ(QX_FB_OK, QX_FB_startService(ctx_)) << log_.dump(); }
    void stop() { ASSERT_EQ(QX_FB_OK, QX_FB_stopService(ctx_)) << log_.dump(); }

    // Wakes the running service as a sender that reached BATCH_ENTRY_NUM.
    void postActiveBatch() {
        if (ctx_->bSharedRecord) {
            RunServiceLock lock(ctx_);
            ctx_->nPostedSignal = qx_fb_sigActiveBatch();
            qx_fb_signalCtxStatus(ctx_);
        } else {
            ASSERT_EQ(0, qx_fb_issueActiveBatch(ctx_));
        }
    }

    // Registers a package written while the service runs, as a sender does:
    // private mode in the incoming list, shared-context mode through the
    // list-dirty flag.
    void submit(const std::string &id, uint8_t pkgType) {
        if (ctx_->bSharedRecord) {
            BlobTransLock lock(ctx_);
            __atomic_store_n(&ctx_->bListDirty, 1, __ATOMIC_RELEASE);
            return;
        }
        FbPkgEntry *e = qx_fb_storeNewEntry();
        ASSERT_NE(nullptr, e);
        if (!qx_fb_storeSetEntryId(e, id.c_str())) {
            qx_fb_storeFreeEntry(e);  // never queued
            return;
        }
        e->pkgType = pkgType;
        FbPkgList one{};
        _listAppend(&one, e);
        qx_fb_storeQueueIncoming(ctx_, &one, 1);
    }

    // A BLOB package whose record carries a "Tag" line; `payloadSize`, when
    // given, is the exact payload size (padding line included).
    Blob putBlob(const std::string &tag, size_t dataSize, int padding = 3, size_t payloadSize = 0) {
        Blob b;
        b.tag = tag;
        b.id = qxfbtest::pkgIdFor(QXFB_PKG_PREFIX_BLOB, tag);
        size_t n = dataSize;
        for (int i = 0; payloadSize != 0 && i < 4; ++i) {
            const size_t overhead =
                qxfbtest::blobPayload(padding, qxfbtest::blobRecord("", {{"Tag", tag}})).size() +
                std::to_string(n).size() - 1;
            n = payloadSize - overhead;
        }
        const std::string data = qxfbtest::patternContent(n, static_cast<uint32_t>(tag.size()));
        b.record = qxfbtest::blobRecord(data, {{"Tag", tag}});
        b.payload = qxfbtest::blobPayload(padding, b.record);
        if (payloadSize != 0) {
            EXPECT_EQ(payloadSize, b.payload.size());
        }
        EXPECT_TRUE(qxfbtest::writePackage(ctx_, b.id, b.payload, QXFB_PKG_DATA_BLOB));
        return b;
    }

    FilePackage putFile(const std::string &content, bool dump = false, bool companions = true) {
        FilePackageSpec spec;
        spec.content = content;
        spec.dump = dump;
        spec.header = companions;
        spec.dupBlob = companions;
        spec.dedupKey = dump;
        FilePackage p;
        EXPECT_TRUE(qxfbtest::writeFilePackage(ctx_, spec, &p));
        return p;
    }

    bool exists(const std::string &name) const { return qxfbtest::fileExists(dir_.file(name)); }

    // Names in the working folder except "." entries.
    std::vector<std::string> folder() const {
        std::vector<std::string> names;
        DIR *d = opendir(dir_.path().c_str());
        if (d == nullptr) return names;
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> items(const std::string &endpoint) const {
        return withEndpoint(server_->index(), endpoint);
    }
    std::vector<std::string> requestsTo(const std::string &endpoint) const {
        return withEndpoint(server_->requests(), endpoint);
    }
    bool waitItems(const std::string &endpoint, size_t n) {
        return waitUntil([&] { return items(endpoint).size() >= n; });
    }

    uint32_t poolUsed() {
        BatchPoolLock lock(ctx_);
        return ctx_->nBatchPoolUsed;
    }

    FbsServer *server_ = nullptr;
    std::atomic<bool> inPre_{false};
};

class SharedServiceTest : public ServiceTest {
protected:
    SharedServiceTest() : ServiceTest(QX_FB_INIT_TYPE_SHARED) {}
};

struct ModeCase {
    const char *name;
    uint32_t initType;
};
void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }
const ModeCase kModes[] = {{"Private", QX_FB_INIT_TYPE_PRIVATE},
                           {"Shared", QX_FB_INIT_TYPE_SHARED}};

class ServiceModeTest : public ServiceTest, public ::testing::WithParamInterface<ModeCase> {
protected:
    ServiceModeTest() : ServiceTest(GetParam().initType) {}
};

INSTANTIATE_TEST_SUITE_P(Modes, ServiceModeTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<ModeCase> &tp) {
                             return tp.param.name;
                         });

// ---------------------------------------------------------------------------
// Delivery

TEST_P(ServiceModeTest, PackagesInFolderReachServer) {
    std::vector<Blob> blobs;
    for (int i = 0; i < 3; ++i) blobs.push_back(putBlob("blob-" + std::to_string(i), 100 + i, i));
    const FilePackage file = putFile(qxfbtest::patternContent(3000, 7));
    const FilePackage dump = putFile(qxfbtest::patternContent(5000, 9), true);
    start();
    EXPECT_GT(poolUsed(), 8000u);

    ASSERT_TRUE(waitItems("fb_blob", 3)) << log_.dump();
    ASSERT_TRUE(waitItems("fb_blend", 1)) << log_.dump();
    ASSERT_TRUE(waitItems("fb_dump", 1)) << log_.dump();
    ASSERT_TRUE(waitUntil([&] { return folder().empty(); })) << ::testing::PrintToString(folder());

    // The blobs went together, the file and the dump with their companions.
    const auto blobItems = items("fb_blob");
    EXPECT_EQ(std::vector<size_t>{3}, itemsPerRequest(blobItems));
    std::vector<std::string> tags;
    for (const auto &item : blobItems) tags.push_back(tagOf(item));
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ((std::vector<std::string>{"blob-0", "blob-1", "blob-2"}), tags);
    for (const auto &item : blobItems) EXPECT_EQ("true", jsonField(item, "ok")) << item;
    const std::string blend = items("fb_blend").at(0);
    EXPECT_EQ("false", jsonField(blend, "alone")) << blend;
    EXPECT_EQ("true", jsonField(blend, "ok")) << blend;
    EXPECT_EQ(file.id.substr(2), jsonField(blend, "data_sha1"));
    EXPECT_NE(jsonField(blend, "request"), jsonField(blobItems[0], "request"));
    const std::string dumped = items("fb_dump").at(0);
    EXPECT_EQ("false", jsonField(dumped, "alone")) << dumped;
    EXPECT_EQ(dump.id.substr(2), jsonField(dumped, "data_sha1"));
    EXPECT_TRUE(waitUntil([&] { return poolUsed() == 0; })) << poolUsed();
}

// ---------------------------------------------------------------------------
// Grouping

TEST_F(ServiceTest, SeventeenBlobsGoAsSixteenAndOne) {
    for (int i = 0; i < 17; ++i) putBlob("small-" + std::to_string(i), 50);
    start();
    ASSERT_TRUE(waitItems("fb_blob", 17)) << log_.dump();
    EXPECT_EQ((std::vector<size_t>{16, 1}), itemsPerRequest(items("fb_blob")));
    // The server records a request before it answers; the step logs after.
    EXPECT_TRUE(waitUntil(
        [&] { return log_.has("[INFO] 1 BLOB(s) have been successfully transferred!"); }));
    EXPECT_TRUE(log_.has("[INFO] 16 BLOB(s) have been successfully transferred!"));
    // Records name the operations of the cycle, not the helpers behind them.
    EXPECT_EQ("_doFeedback", functionOf(log_, "[INFO] 16 BLOB(s) have been successfully transferred!"));
    EXPECT_EQ("_runService", functionOf(log_, "[DEBUG] Signal is acquired to perform feedback process!"));
}

// A delivery touches each BLOB package once: one open and one read of the
// whole file before the request, one unlink once the server has it, and no
// write (a delivered package's attempt count is never rewritten).
TEST_F(ServiceTest, DeliveredBlobIsReadOnceAndNeverWritten) {
    constexpr uint64_t kBlobs = 24;
    for (uint64_t i = 0; i < kBlobs; ++i) putBlob("once-" + std::to_string(i), 100);
    _rebuildDeferList(ctx_);
    _activateBatch(ctx_);
    SysFault calls;  // counts, injects nothing
    {
        NetSession session;
        NetSessionScope scope(&session);
        while (_doFeedback(ctx_) == 1) {
        }
    }
    EXPECT_TRUE(folder().empty()) << log_.dump();
    EXPECT_EQ(kBlobs, items("fb_blob").size());
    EXPECT_EQ((std::vector<size_t>{16, 8}), itemsPerRequest(items("fb_blob")));
    EXPECT_EQ(kBlobs, calls.calls(Sys::Unlink));
    EXPECT_EQ(kBlobs, calls.calls(Sys::Pread) + calls.calls(Sys::Read));
    EXPECT_EQ(0u, calls.calls(Sys::Pwrite) + calls.calls(Sys::Write));
    EXPECT_EQ(0u, calls.calls(Sys::Lstat));
    // The packages, and the folder for the sync of the deletions.
    EXPECT_LE(calls.calls(Sys::Open), kBlobs + 1);
    EXPECT_EQ(0u, poolUsed());
}

TEST_F(ServiceTest, BlobGroupStopsAt16384PayloadBytes) {
    // Eight payloads of 2048 bytes fill a group exactly; the ninth starts
    // the next one.
    for (int i = 0; i < 9; ++i) putBlob("quarter-" + std::to_string(i), 0, 3, 2048);
    start();
    ASSERT_TRUE(waitItems("fb_blob", 9)) << log_.dump();
    EXPECT_EQ((std::vector<size_t>{8, 1}), itemsPerRequest(items("fb_blob")));
}

TEST_F(ServiceTest, OversizedBlobTravelsAlone) {
    putBlob("big", 20000);
    putBlob("little-a", 100);
    putBlob("little-b", 100);
    start();
    ASSERT_TRUE(waitItems("fb_blob", 3)) << log_.dump();
    const auto blobItems = items("fb_blob");
    std::map<std::string, size_t> perRequest;
    for (const auto &item : blobItems) ++perRequest[jsonField(item, "request")];
    for (const auto &item : blobItems) {
        if (tagOf(item) == "big") {
            EXPECT_EQ(1u, perRequest[jsonField(item, "request")]);
            EXPECT_EQ("20000", jsonField(item, "bsize"));
        }
    }
}

// ---------------------------------------------------------------------------
// Off-hours, retries

TEST_F(ServiceTest, OffHourSendsAndDeletesNothing) {
    time_t now = time(nullptr);
    struct tm local;
    ASSERT_NE(nullptr, localtime_r(&now, &local));
    // This hour and the next, in case the hour turns during the test.
    setU32(QX_FB_CTX_OPT_OFF_HOUR, (1u << local.tm_hour) | (1u << ((local.tm_hour + 1) % 24)));
    const Blob b = putBlob("night", 100);
    const FilePackage f = putFile("file during off-hours");
    start();
    postActiveBatch();
    ASSERT_TRUE(waitUntil([&] {
        return log_.has("[INFO] Network is suspended during off-hours!");
    })) << log_.dump();
    // Two timer activations later still nothing has moved.
    log_.clear();
    ASSERT_TRUE(waitUntil([&] {
        std::string all = log_.dump();
        size_t n = 0;
        for (size_t at = all.find("It is time to activate"); at != std::string::npos;
             at = all.find("It is time to activate", at + 1))
            ++n;
        return n >= 2;
    })) << log_.dump();
    stop();
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_TRUE(exists(b.id));
    EXPECT_TRUE(exists(f.id));
    EXPECT_TRUE(exists(f.headerId));
    EXPECT_TRUE(exists(f.blobId));
    EXPECT_EQ(0, qxfbtest::attemptsOf(ctx_, b.id));
}

struct RetryCase {
    const char *name;
    uint32_t netRetryNum;
    bool deleted;
};
void PrintTo(const RetryCase &c, std::ostream *os) { *os << c.name; }

class RetryTest : public ServiceTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, FailingBlobIsDroppedAfterNetRetryNumAttempts) {
    server_->control(R"({"set": {"blob": {"status": 500}}})");
    setU32(QX_FB_CTX_OPT_NET_RETRY_NUM, GetParam().netRetryNum);
    const Blob b = putBlob("refused", 100);
    start();
    if (GetParam().deleted) {
        ASSERT_TRUE(waitUntil([&] { return !exists(b.id); })) << log_.dump();
        stop();
        EXPECT_EQ(GetParam().netRetryNum, withEndpoint(server_->requests(3), "blob").size());
        EXPECT_EQ(0u, poolUsed());
    } else {
        // The server records a request before the engine has its answer, and
        // a stop may cut the count of the last one short: a fifth request
        // shows that the fourth attempt was written.
        ASSERT_TRUE(waitUntil([&] { return requestsTo("blob").size() >= 5; })) << log_.dump();
        stop();
        ASSERT_TRUE(exists(b.id));
        EXPECT_GE(qxfbtest::attemptsOf(ctx_, b.id), 4);
    }
    EXPECT_TRUE(log_.has("[ERROR] Transferring 1 BLOB(s) is failed! (-802)"));
}

const RetryCase kRetryCases[] = {{"ThreeAttempts", 3, true}, {"ZeroKeepsForEver", 0, false}};
INSTANTIATE_TEST_SUITE_P(NetRetryNum, RetryTest, ::testing::ValuesIn(kRetryCases),
                         [](const ::testing::TestParamInfo<RetryCase> &tp) {
                             return tp.param.name;
                         });

// ---------------------------------------------------------------------------
// Pre- and post-feedback callbacks

class PreFeedbackTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        setCallbacks();
        a_ = putBlob("pre-a", 300, 3);
        b_ = putBlob("pre-b", 200, 0);
        file_ = putFile(qxfbtest::patternContent(1000, 3), false, false);
    }

    // The buffers shown: one blob group (both records, padding lines
    // stripped, in either order) and the whole file content.
    void expectBuffers(const std::vector<std::string> &buffers) {
        const std::string content = qxfbtest::patternContent(1000, 3);
        ASSERT_EQ(2u, buffers.size());
        EXPECT_TRUE(buffers[0] == a_.record + b_.record || buffers[0] == b_.record + a_.record)
            << buffers[0].size();
        EXPECT_EQ(content, buffers[1]);
    }

    Blob a_, b_;
    FilePackage file_;
};

TEST_F(PreFeedbackTest, AnswerOneDiscardsTheGroups) {
    gCallbacks.reset({}, 1);
    start();
    ASSERT_TRUE(waitUntil([&] { return folder().empty(); })) << log_.dump();
    stop();
    EXPECT_TRUE(server_->requests().empty());
    std::lock_guard<std::mutex> lock(gCallbacks.mutex);
    expectBuffers(gCallbacks.buffers);
    EXPECT_EQ((std::vector<int>{1, 1}), gCallbacks.outcomes);
    EXPECT_EQ(2, gCallbacks.postCalls);
    EXPECT_TRUE(log_.has("[INFO] Pre-feedback function instructs service to discard package!"));
    EXPECT_EQ(0u, poolUsed());
}

TEST_F(PreFeedbackTest, AnswerTwoDefersUntilTheNextActivation) {
    gCallbacks.reset({2, 2}, 0);
    start();
    ASSERT_TRUE(waitItems("fb_blob", 2)) << log_.dump();
    ASSERT_TRUE(waitItems("fb_blend", 1)) << log_.dump();
    ASSERT_TRUE(waitUntil([&] { return folder().empty(); })) << log_.dump();
    stop();
    std::lock_guard<std::mutex> lock(gCallbacks.mutex);
    ASSERT_EQ(4u, gCallbacks.buffers.size());
    expectBuffers({gCallbacks.buffers[0], gCallbacks.buffers[1]});
    expectBuffers({gCallbacks.buffers[2], gCallbacks.buffers[3]});
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1}), gCallbacks.outcomes);
    EXPECT_EQ(4, gCallbacks.postCalls);
    EXPECT_TRUE(log_.has("[INFO] Pre-feedback function instructs service to defer the transfer!"));
    EXPECT_TRUE(log_.has("[INFO] Pre-feedback function instructs service to send package!"));
}

TEST_F(PreFeedbackTest, OtherAnswerFailsTheStepAndKeepsThePackages) {
    gCallbacks.reset({}, 7);
    start();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(gCallbacks.mutex);
        return gCallbacks.outcomes.size() >= 4;
    })) << log_.dump();
    stop();
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_TRUE(log_.has("[ERROR] Performing pre-feedback function is failed! (7)"));
    std::lock_guard<std::mutex> lock(gCallbacks.mutex);
    for (int outcome : gCallbacks.outcomes) EXPECT_EQ(-1, outcome);
    EXPECT_EQ(0, gCallbacks.postCalls);
    // Nothing was transferred, so no attempt counts against the package.
    for (const std::string &id : {a_.id, b_.id, file_.id}) {
        EXPECT_EQ(0, qxfbtest::attemptsOf(ctx_, id)) << id;
    }
}

TEST_F(PreFeedbackTest, BlobWithoutPaddingLineFailsTheStep) {
    gCallbacks.reset({}, 0);
    // No line feed among the first 8 bytes.
    ASSERT_TRUE(qxfbtest::writePackage(ctx_, a_.id, "no padding line here", QXFB_PKG_DATA_BLOB));
    start();
    ASSERT_TRUE(waitUntil([&] {
        return log_.has("[ERROR] Content of BLOB package (" + a_.id + ") is incorrect!");
    })) << log_.dump();
    stop();
    EXPECT_TRUE(exists(a_.id));
    std::lock_guard<std::mutex> lock(gCallbacks.mutex);
    ASSERT_FALSE(gCallbacks.outcomes.empty());
    EXPECT_EQ(-1, gCallbacks.outcomes[0]);
}

// ---------------------------------------------------------------------------
// Only proof deletes: a package whose tag can not be read for a reason that
// may pass (an I/O error, no descriptor left) stays, costs no attempt and
// goes once it can be read again.

// Two BLOBs, a file with its companions and a dump with its key.
struct Scenario {
    std::vector<Blob> blobs;
    FilePackage file;
    FilePackage dump;
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const Blob &b : blobs) n.push_back(b.id);
        for (const FilePackage *p : {&file, &dump}) {
            n.push_back(p->id);
            n.push_back(p->headerId);
            n.push_back(p->blobId);
        }
        n.push_back(dump.keyId);
        std::sort(n.begin(), n.end());
        return n;
    }
};

struct TransientFault {
    const char *name;
    std::vector<Sys> kinds;
    int err;
};
const TransientFault kTransientFaults[] = {
    {"EIO on every read", {Sys::Read, Sys::Pread}, EIO},
    {"EMFILE on every open", {Sys::Open}, EMFILE},
    {"ESTALE on every fstat", {Sys::Fstat}, ESTALE},
};

class ProofTest : public ServiceModeTest {
protected:
    Scenario putScenario(const std::string &seed) {
        Scenario sc;
        for (int i = 0; i < 2; ++i) sc.blobs.push_back(putBlob(seed + "-blob-" + std::to_string(i), 150));
        // Larger than what a rebuild reads at once, so that its size is
        // asked of the file (and an fstat fault is met at a start too).
        sc.file = putFile(qxfbtest::patternContent(6000, static_cast<uint32_t>(seed.size()) + 3));
        sc.dump = putFile(qxfbtest::patternContent(3000, static_cast<uint32_t>(seed.size()) + 5), true);
        return sc;
    }
    // Everything of the scenario has arrived and the folder is empty.
    void expectDelivered(const Scenario &sc) {
        ASSERT_TRUE(waitItems("fb_blob", sc.blobs.size())) << log_.dump();
        ASSERT_TRUE(waitItems("fb_blend", 1)) << log_.dump();
        ASSERT_TRUE(waitItems("fb_dump", 1)) << log_.dump();
        ASSERT_TRUE(waitUntil([&] { return folder().empty(); })) << ::testing::PrintToString(folder());
        std::vector<std::string> tags;
        for (const auto &item : items("fb_blob")) tags.push_back(tagOf(item));
        std::sort(tags.begin(), tags.end());
        std::vector<std::string> expected;
        for (const Blob &b : sc.blobs) expected.push_back(b.tag);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, tags);
    }
    void arm(SysFault &fault, const TransientFault &f) {
        for (Sys k : f.kinds) fault.failNth(k, 1, f.err, true);
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, ProofTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<ModeCase> &tp) {
                             return tp.param.name;
                         });

TEST_P(ProofTest, UnreadablePackagesAtAStartStayAndGoLater) {
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    for (const TransientFault &f : kTransientFaults) {
        SCOPED_TRACE(f.name);
        server_->control(R"({"reset": true, "clear": true})");
        const Scenario sc = putScenario(f.name);
        {
            SysFault fault;
            arm(fault, f);
            start();
            EXPECT_EQ(sc.names(), folder()) << log_.dump();
            EXPECT_TRUE(log_.contains(std::string(std::strerror(f.err)))) << log_.dump();
        }
        if (ctx_->bSharedRecord) submit("", 0);
        postActiveBatch();
        expectDelivered(sc);
        stop();
    }
}

TEST_P(ProofTest, UnreadablePackagesAtAStepStayAndCostNoAttempt) {
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    setU32(QX_FB_CTX_OPT_NET_RETRY_NUM, 1);
    for (const TransientFault &f : kTransientFaults) {
        SCOPED_TRACE(f.name);
        server_->control(R"({"reset": true, "clear": true})");
        const Scenario sc = putScenario(f.name);
        start();
        {
            SysFault fault;
            arm(fault, f);
            log_.clear();
            postActiveBatch();
            ASSERT_TRUE(waitUntil([&] {
                return log_.contains(std::string(std::strerror(f.err))) &&
                       log_.contains("] No package is waiting to transfer now!");
            })) << log_.dump();
            stop();
        }
        EXPECT_EQ(sc.names(), folder()) << log_.dump();
        for (const std::string &id : sc.names()) {
            if (id.compare(0, 2, "i.") != 0) {
                EXPECT_EQ(0, qxfbtest::attemptsOf(ctx_, id)) << id;
            }
        }
        start();
        postActiveBatch();
        expectDelivered(sc);
        stop();
    }
}

// A companion that can not be looked at when its file is sent keeps the
// file back: sent alone it would be delivered without its blend and the
// companions deleted with it.
class CompanionsUnseen {
public:
    CompanionsUnseen() {
        table_ = qxuf_defaultSys();
        table_.lstat = [](const char *p, struct stat *st) {
            const char *name = std::strrchr(p, '/');
            name = name != nullptr ? name + 1 : p;
            if (std::strncmp(name, "h.", 2) == 0 || std::strncmp(name, "d.", 2) == 0 ||
                std::strncmp(name, "i.", 2) == 0) {
                errno = EMFILE;
                return -1;
            }
            return qxuf_defaultSys().lstat(p, st);
        };
        qxuf_setSys(&table_);
    }
    ~CompanionsUnseen() { qxuf_setSys(nullptr); }
    CompanionsUnseen(const CompanionsUnseen &) = delete;
    CompanionsUnseen &operator=(const CompanionsUnseen &) = delete;

private:
    QxufSysCalls table_;
};

TEST_P(ProofTest, CompanionThatCanNotBeStatedKeepsItsFileBack) {
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    const Scenario sc = putScenario("companion");
    start();
    {
        CompanionsUnseen unseen;
        log_.clear();
        postActiveBatch();
        ASSERT_TRUE(waitUntil([&] {
            return log_.contains("] No package is waiting to transfer now!");
        })) << log_.dump();
        stop();
    }
    EXPECT_TRUE(items("fb_blend").empty());
    EXPECT_TRUE(items("fb_dump").empty());
    // BLOBs may have gone; every file, dump and companion is still there.
    std::vector<std::string> left;
    for (const std::string &id : folder()) {
        if (id.compare(0, 2, "b.") != 0) left.push_back(id);
    }
    std::vector<std::string> expected;
    for (const std::string &id : sc.names()) {
        if (id.compare(0, 2, "b.") != 0) expected.push_back(id);
    }
    EXPECT_EQ(expected, left) << log_.dump();
    start();
    postActiveBatch();
    ASSERT_TRUE(waitItems("fb_blend", 1)) << log_.dump();
    ASSERT_TRUE(waitItems("fb_dump", 1)) << log_.dump();
    ASSERT_TRUE(waitUntil([&] { return folder().empty(); })) << ::testing::PrintToString(folder());
    stop();
}

// A folder on a medium mounted read-only: every call that would change it
// fails with EROFS.
class ReadOnlyFolder {
public:
    ReadOnlyFolder() {
        table_ = qxuf_defaultSys();
        table_.open = [](const char *p, int flags, mode_t mode) {
            if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0) return refuse();
            return qxuf_defaultSys().open(p, flags, mode);
        };
        table_.unlink = [](const char *) { return refuse(); };
        table_.rmdir = [](const char *) { return refuse(); };
        table_.rename = [](const char *, const char *) { return refuse(); };
        table_.renameNoReplace = [](const char *, const char *) { return refuse(); };
        table_.link = [](const char *, const char *) { return refuse(); };
        qxuf_setSys(&table_);
    }
    ~ReadOnlyFolder() { qxuf_setSys(nullptr); }
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;

private:
    static int refuse() {
        errno = EROFS;
        return -1;
    }
    QxufSysCalls table_;
};

TEST_P(ProofTest, ReadOnlyFolderIsDeliveredAndSaysOnceThatItCanNotDelete) {
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    const Scenario sc = putScenario("read-only");
    {
        ReadOnlyFolder readOnly;
        start();
        postActiveBatch();
        ASSERT_TRUE(waitItems("fb_blob", sc.blobs.size())) << log_.dump();
        ASSERT_TRUE(waitItems("fb_blend", 1)) << log_.dump();
        ASSERT_TRUE(waitItems("fb_dump", 1)) << log_.dump();
        stop();
    }
    const std::string blend = items("fb_blend").at(0);
    EXPECT_EQ("true", jsonField(blend, "ok")) << blend;
    EXPECT_EQ(sc.file.id.substr(2), jsonField(blend, "data_sha1")) << blend;
    EXPECT_EQ(sc.names(), folder());
    // Said once, and no other error about it.
    size_t notices = 0;
    size_t others = 0;
    for (const qxfbtest::LogRecord &r : log_.records()) {
        if (r.text.find("is read-only: packages are delivered without counting attempts") !=
            std::string::npos) {
            ++notices;
        } else if (r.level <= QX_FB_LOG_ERROR &&
                   r.text.find("Read-only file system") != std::string::npos) {
            ++others;
        }
    }
    EXPECT_EQ(1u, notices) << log_.dump();
    EXPECT_EQ(0u, others) << log_.dump();
    for (const std::string &id : sc.names()) {
        if (id.compare(0, 2, "i.") != 0) {
            EXPECT_EQ(0, qxfbtest::attemptsOf(ctx_, id)) << id;
        }
    }
    // Writable again: the next start sends them once more and clears the folder.
    start();
    postActiveBatch();
    ASSERT_TRUE(waitUntil([&] { return folder().empty(); })) << log_.dump();
    stop();
}

// One transient failure at each file call of a kind in a start and its
// drain, one run per call: nothing that was in the folder is lost, and the
// folder drains within the run.
struct SweepCase {
    const char *name;
    Sys kind;
    int err;
};
void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.name; }
const SweepCase kSweepCases[] = {{"ReadEIO", Sys::Read, EIO},     {"PreadEIO", Sys::Pread, EIO},
                                 {"OpenEMFILE", Sys::Open, EMFILE}, {"FstatEIO", Sys::Fstat, EIO},
                                 {"LstatEIO", Sys::Lstat, EIO}};

class TransientSweepTest : public ServiceTest, public ::testing::WithParamInterface<SweepCase> {};

INSTANTIATE_TEST_SUITE_P(Calls, TransientSweepTest, ::testing::ValuesIn(kSweepCases),
                         [](const ::testing::TestParamInfo<SweepCase> &tp) {
                             return tp.param.name;
                         });

TEST_P(TransientSweepTest, OneFailureAtAnyCallLosesNothing) {
    const SweepCase &k = GetParam();
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 1);
    int lost = 0;
    int runs = 0;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(std::string(qxfbtest::sysName(k.kind)) + " #" + std::to_string(n));
        server_->control(R"({"reset": true, "clear": true})");
        std::vector<Blob> blobs;
        for (int i = 0; i < 2; ++i) {
            blobs.push_back(putBlob("sweep-" + std::to_string(n) + "-" + std::to_string(i), 120));
        }
        const FilePackage file = putFile("sweep file " + std::to_string(n));
        uint64_t injected;
        {
            SysFault fault;
            fault.failNth(k.kind, n, k.err);
            start();
            const bool drained = waitUntil([&] { return folder().empty(); });
            stop();
            injected = fault.injected();
            EXPECT_TRUE(drained) << ::testing::PrintToString(folder());
        }
        ++runs;
        const size_t gotBlobs = items("fb_blob").size();
        const size_t gotFiles = items("fb_blend").size() + items("fb_file").size();
        if (gotBlobs < blobs.size() || gotFiles < 1) ++lost;
        EXPECT_GE(gotBlobs, blobs.size());
        EXPECT_GE(gotFiles, 1u);
        for (const std::string &name : folder()) (void)unlink(dir_.file(name).c_str());
        if (injected == 0) break;
    }
    std::printf("one %s at each call: %d runs, %d lost\n", k.name, runs, lost);
}

// ---------------------------------------------------------------------------
// Rebuild, timer, stop and restart

TEST_F(ServiceTest, RebuildRemovesWhatIsNoPackage) {
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    const Blob b = putBlob("kept", 100);
    const FilePackage f = putFile("a file with companions");
    const FilePackage m = putFile("a dump with its key", true);
    // A dump without its key file, with companions of its own.
    const FilePackage keyless = putFile("a dump whose key is gone", true);
    ASSERT_EQ(0, unlink(dir_.file(keyless.keyId).c_str()));
    // A dump whose key file is too short to hold a key.
    const FilePackage shortKey = putFile("a dump with a cut key", true);
    qxfbtest::writeFile(dir_.file(shortKey.keyId), "0123456789");
    const std::string digits(40, 'a');
    const std::vector<std::string> strays = {
        "t.0f8fad5b-d9cb-469f-a165-70867728950e",
        "h." + digits,                // companion without f./m.
        "d." + std::string(40, 'b'),  // companion without f./m.
        "i." + std::string(40, 'c'),  // key file without m.
    };
    for (const auto &s : strays) qxfbtest::writeFile(dir_.file(s), "stray");
    // Names the engine never makes are not its own: they stay.
    const std::vector<std::string> foreign = {"b.tooshort", "junk.txt", "x." + digits};
    for (const auto &s : foreign) qxfbtest::writeFile(dir_.file(s), "not the engine's");
    qxfbtest::writeFile(dir_.file(".hidden"), "left alone");

    start();
    std::vector<std::string> expected = {b.id, f.id,       f.headerId, f.blobId,
                                         m.id, m.headerId, m.blobId,   m.keyId};
    expected.insert(expected.end(), foreign.begin(), foreign.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(log_.has("[WARN] 3 entries of working folder (" + dir_.path() +
                         ") are not the engine's and are left alone, the first: '" + foreign[0] +
                         "'") ||
                log_.contains("[WARN] 3 entries of working folder ("))
        << log_.dump();
    EXPECT_EQ(expected, folder());
    EXPECT_TRUE(exists(".hidden"));
    for (const auto &s : strays) {
        EXPECT_TRUE(log_.has("[DEBUG] Remove file: '" + dir_.file(s) + "'")) << s;
    }
    for (const auto &id : {keyless.id, keyless.headerId, keyless.blobId, shortKey.id,
                           shortKey.headerId, shortKey.blobId, shortKey.keyId}) {
        EXPECT_FALSE(exists(id)) << id;
    }
    EXPECT_TRUE(log_.has("[INFO] Deferred feedback package list has been successfully rebuilt!"));
    EXPECT_EQ("_rebuildDeferList",
              functionOf(log_, "[INFO] Deferred feedback package list has been successfully rebuilt!"));
    EXPECT_EQ("_rebuildDeferList", functionOf(log_, "[DEBUG] Remove file: '" + dir_.file(strays[0]) + "'"));
    // The batch pool counts the payloads of the packages and of their
    // "h." and "d." companions.
    uint64_t expectedUsed = 0;
    for (const auto &id : expected) {
        if (id.compare(0, 2, "i.") == 0 || id.size() != 42 || id.compare(0, 2, "x.") == 0) continue;
        expectedUsed += qxfbtest::readFile(dir_.file(id)).size() - QXFB_PKG_TAG_BLOCK_SIZE;
    }
    EXPECT_EQ(expectedUsed, poolUsed());
}

// A folder given by mistake holds the user's files: the engine touches
// none of them (a file, a link to a file elsewhere, a folder with content,
// names that look almost like its own), says so once per rebuild, and
// still delivers what is its own.
TEST_P(ServiceModeTest, ForeignEntriesAreLeftAlone) {
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    const Blob b = putBlob("among foreign files", 100);
    qxfbtest::TempDir elsewhere;
    const std::string target = elsewhere.file("report.pdf");
    qxfbtest::writeFile(target, "the user's report");
    qxfbtest::writeFile(dir_.file("notes.txt"), "the user's notes");
    ASSERT_EQ(0, symlink(target.c_str(), dir_.file("report.pdf").c_str()));
    ASSERT_EQ(0, mkdir(dir_.file("photos").c_str(), 0700));
    qxfbtest::writeFile(dir_.file("photos") + "/1.jpg", "jpeg");
    ASSERT_EQ(0, mkdir(dir_.file("empty").c_str(), 0700));
    const std::string almost = "t.0F8FAD5B-D9CB-469F-A165-70867728950E";  // upper case
    qxfbtest::writeFile(dir_.file(almost), "not a temporary of the engine");
    const std::vector<std::string> foreign = {"empty", "notes.txt", "photos", "report.pdf", almost};

    start();
    postActiveBatch();
    ASSERT_TRUE(waitItems("fb_blob", 1)) << log_.dump();
    ASSERT_TRUE(waitUntil([&] { return !exists(b.id); })) << log_.dump();
    stop();
    std::vector<std::string> expected = foreign;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, folder()) << log_.dump();
    EXPECT_EQ("the user's notes", qxfbtest::readFile(dir_.file("notes.txt")));
    EXPECT_EQ("the user's report", qxfbtest::readFile(target));
    EXPECT_EQ("jpeg", qxfbtest::readFile(dir_.file("photos") + "/1.jpg"));
    EXPECT_TRUE(log_.contains("[WARN] 5 entries of working folder (")) << log_.dump();
    EXPECT_TRUE(log_.contains(") are not the engine's and are left alone, the first: '"));
}

// Packages whose tag blocks fail their digest (as every package written
// by a build with another info key does) are deleted, and the rebuild says
// how many in one ERROR, naming the likely cause only when every package of
// the folder fails that way.
TEST_F(ServiceTest, RebuildNamesPackagesOfAnotherBuild) {
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    const auto garble = [this](const std::string &id) {
        std::string raw = qxfbtest::readFile(dir_.file(id));
        for (size_t i = 0; i < QXFB_PKG_TAG_BLOCK_SIZE; ++i) raw[i] = static_cast<char>(raw[i] ^ 0x5a);
        qxfbtest::writeFile(dir_.file(id), raw);
    };
    const std::string anotherKey = "probably written by a build with another info key";
    for (const bool oneGood : {false, true}) {
        SCOPED_TRACE(oneGood ? "one good package among them" : "every package foreign");
        log_.clear();
        std::vector<std::string> garbled;
        for (int i = 0; i < 3; ++i) {
            garbled.push_back(putBlob("other build " + std::to_string(oneGood) + std::to_string(i), 80).id);
        }
        const FilePackage f = putFile("a file of another build " + std::to_string(oneGood));
        for (const std::string &id : {f.id, f.headerId, f.blobId}) garbled.push_back(id);
        for (const std::string &id : garbled) garble(id);
        Blob good;
        if (oneGood) good = putBlob("a good one", 80);
        start();
        stop();
        for (const std::string &id : garbled) EXPECT_FALSE(exists(id)) << id;
        size_t errors = 0;
        // The three BLOBs and the file; its companions go as orphans.
        for (const qxfbtest::LogRecord &r : log_.records()) {
            if (r.text.find("failed their tag check and have been deleted") == std::string::npos) continue;
            ++errors;
            EXPECT_EQ(QX_FB_LOG_ERROR, r.level);
            EXPECT_NE(std::string::npos, r.text.find("[ERROR] 4 package file(s) of working folder (")) << r.text;
            EXPECT_EQ(!oneGood, r.text.find(anotherKey) != std::string::npos) << r.text;
        }
        EXPECT_EQ(1u, errors) << log_.dump();
        if (oneGood) {
            EXPECT_TRUE(exists(good.id));
            ASSERT_EQ(0, unlink(dir_.file(good.id).c_str()));
        }
    }
}

// What a crash, a power cut or a hostile host leaves in the folder: torn
// packages (the zero tag of one under construction, a size that is not the
// payload's, a file too short for its tag), companions of such a package,
// temporaries, a FIFO, a link, folders and names that are not 40 lower-case
// hex digits under a package prefix, and a dedup key that is no key. The
// rebuild removes what it may, leaves out (uncounted) what it can not, and
// the start neither blocks nor follows a link.
TEST_F(ServiceTest, RebuildRemovesTornAndHostileEntries) {
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    const Blob good = putBlob("good", 300);
    const FilePackage file = putFile("a file whose companions are whole");
    // Torn packages.
    const FbPkgTag zero{};
    uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];
    ASSERT_EQ(0, _packFbPkgTag(&zero, block));
    const std::string zeroTag(reinterpret_cast<char *>(block), sizeof block);
    const std::string underConstruction = qxfbtest::pkgIdFor("b.", "under construction");
    qxfbtest::writeFile(dir_.file(underConstruction), zeroTag + std::string(5000, 'x'));
    const std::string emptyBlob = qxfbtest::pkgIdFor("b.", "empty");
    qxfbtest::writeFile(dir_.file(emptyBlob), "");
    const Blob cut = putBlob("cut short", 400);
    ASSERT_EQ(0, truncate(dir_.file(cut.id).c_str(), 64 + 100));
    const FilePackage tornFile = putFile("a file cut short with its companions");
    ASSERT_EQ(0, truncate(dir_.file(tornFile.id).c_str(), 70));
    // A key that is not 40 lower-case hex digits: its dump goes.
    const FilePackage hostileKey = putFile("a dump with a path for a key", true);
    qxfbtest::writeFile(dir_.file(hostileKey.keyId), "../../../../../../../../../../../../conf");
    // Not regular files, and names that are no package names.
    const std::string fifo = qxfbtest::pkgIdFor("b.", "fifo");
    ASSERT_EQ(0, mkfifo(dir_.file(fifo).c_str(), 0600));
    qxfbtest::TempDir elsewhere;
    const std::string target = elsewhere.file("b." + std::string(40, 'e'));
    qxfbtest::writeFile(target, "someone else's package");
    const std::string link = qxfbtest::pkgIdFor("b.", "link");
    ASSERT_EQ(0, symlink(target.c_str(), dir_.file(link).c_str()));
    const std::string emptyDir = qxfbtest::pkgIdFor("f.", "empty folder");
    ASSERT_EQ(0, mkdir(dir_.file(emptyDir).c_str(), 0700));
    const std::string fullDir = qxfbtest::pkgIdFor("b.", "full folder");
    ASSERT_EQ(0, mkdir(dir_.file(fullDir).c_str(), 0700));
    qxfbtest::writeFile(dir_.file(fullDir) + "/inside", "x");
    // A folder that can not be removed owns no companions.
    const std::string folderOwner = qxfbtest::sha1Hex("folder as owner");
    ASSERT_EQ(0, mkdir(dir_.file("m." + folderOwner).c_str(), 0700));
    qxfbtest::writeFile(dir_.file("m." + folderOwner) + "/inside", "x");
    qxfbtest::writeFile(dir_.file("i." + folderOwner), "short");
    ASSERT_TRUE(qxfbtest::writePackage(ctx_, "h." + folderOwner, "FSize=1\n",
                                       QXFB_PKG_DATA_DUP_HEADER));
    // Dedup key files that are no files: a FIFO, and a link to a key-shaped
    // file elsewhere.
    const FilePackage fifoKey = putFile("a dump whose key is a FIFO", true);
    ASSERT_EQ(0, unlink(dir_.file(fifoKey.keyId).c_str()));
    ASSERT_EQ(0, mkfifo(dir_.file(fifoKey.keyId).c_str(), 0600));
    const FilePackage linkedKey = putFile("a dump whose key is a link", true);
    const std::string keyTarget = elsewhere.file("key");
    qxfbtest::writeFile(keyTarget, std::string(40, 'c'));
    ASSERT_EQ(0, unlink(dir_.file(linkedKey.keyId).c_str()));
    ASSERT_EQ(0, symlink(keyTarget.c_str(), dir_.file(linkedKey.keyId).c_str()));
    // Not a name the engine makes: left alone.
    const std::string upper = "b." + std::string(40, 'A');
    qxfbtest::writeFile(dir_.file(upper), zeroTag);
    const std::string temp = "t.1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    qxfbtest::writeFile(dir_.file(temp), zeroTag + "half written");

    start();
    std::vector<std::string> expected = {good.id, file.id, file.headerId, file.blobId,
                                         fullDir, "m." + folderOwner, upper};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, folder()) << log_.dump();
    EXPECT_EQ("someone else's package", qxfbtest::readFile(target));
    EXPECT_EQ(std::string(40, 'c'), qxfbtest::readFile(keyTarget));
    for (const std::string &bad : {underConstruction, cut.id, tornFile.id}) {
        EXPECT_TRUE(log_.has("[ERROR] Unpacking tag of package (" + bad + ") is failed!")) << bad;
    }
    EXPECT_TRUE(log_.contains("[WARN] '" + dir_.file(fullDir) + "' is no package file and is left out!"))
        << log_.dump();
    uint64_t expectedUsed = 0;
    for (const auto &id : {good.id, file.id, file.headerId, file.blobId}) {
        expectedUsed += qxfbtest::readFile(dir_.file(id)).size() - QXFB_PKG_TAG_BLOCK_SIZE;
    }
    EXPECT_EQ(expectedUsed, poolUsed());
}

// A package found broken when its turn comes (wherever it stands in its
// group) is deleted and never sent; the rest of its group goes in the same
// request, without waiting for the next batch.
TEST_F(ServiceTest, BrokenPackageDoesNotHoldTheQueue) {
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    setU32(QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 100);
    for (int broken = 0; broken < 3; ++broken) {
        SCOPED_TRACE("broken package at " + std::to_string(broken));
        server_->control(R"({"reset": true, "clear": true})");
        std::vector<Blob> blobs;
        for (int i = 0; i < 3; ++i) {
            blobs.push_back(putBlob("q" + std::to_string(broken) + std::to_string(i), 200));
        }
        start();
        // Damaged after the start counted it: one byte of its tag block.
        std::string raw = qxfbtest::readFile(dir_.file(blobs[broken].id));
        raw[10] = static_cast<char>(raw[10] ^ 0x20);
        qxfbtest::writeFile(dir_.file(blobs[broken].id), raw);
        postActiveBatch();
        ASSERT_TRUE(waitUntil([&] { return folder().empty() && poolUsed() == 0; }))
            << log_.dump() << ::testing::PrintToString(folder());
        stop();
        const auto got = withEndpoint(server_->index(2), "fb_blob");
        EXPECT_EQ(2u, got.size());
        EXPECT_EQ(std::vector<size_t>{2}, itemsPerRequest(got));
        for (const auto &item : got) EXPECT_NE(blobs[broken].tag, tagOf(item));
    }
}

// A device that is merely offline loses nothing: transfers that never
// reach a server (here a port that refuses every connection, for several
// batch rounds past NET_RETRY_NUM) charge no attempt, and once the server
// is there everything goes.
TEST_F(ServiceTest, OutageLongerThanTheRetriesDropsNothing) {
    setU32(QX_FB_CTX_OPT_NET_RETRY_NUM, 2);
    const FBS_INFO away = qxfbtest::makeFbsInfo("127.0.0.1", qxfbtest::freeLoopbackPort());
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_FBS_INFO, &away, sizeof away));
    const Blob b = putBlob("offline", 100);
    const FilePackage f = putFile("a file sent while offline");
    start();
    ASSERT_TRUE(waitUntil([&] {
        size_t failed = 0;
        for (const auto &r : log_.records()) {
            if (r.text == "[ERROR] Transferring 1 BLOB(s) is failed! (-801)") ++failed;
        }
        return failed >= 4;
    })) << log_.dump();
    EXPECT_TRUE(exists(b.id));
    EXPECT_TRUE(exists(f.id));
    EXPECT_EQ(0, qxfbtest::attemptsOf(ctx_, b.id));
    EXPECT_EQ(0, qxfbtest::attemptsOf(ctx_, f.id));

    const FBS_INFO back = qxfbtest::makeFbsInfo("127.0.0.1", server_->port());
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_FBS_INFO, &back, sizeof back));
    ASSERT_TRUE(waitUntil([&] { return folder().empty(); }))
        << log_.dump() << ::testing::PrintToString(folder());
    stop();
    EXPECT_EQ(1u, withEndpoint(server_->index(2), "fb_blob").size());
    EXPECT_EQ(1u, withEndpoint(server_->index(2), "fb_blend").size());
}

// Deletions after delivery reach storage without a sync per request: at
// the end of each drain (a short one here: one package), and at least once
// a second during a long one (six slow requests of about 0.4 s each).
TEST_F(ServiceTest, DeletionsAreSyncedDuringAndAtTheEndOfADrain) {
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    start();
    qxfbtest::SyncWatch watch;
    const Blob quick = putBlob("quick", 100);
    submit(quick.id, QXFB_PKG_KIND_BLOB);
    postActiveBatch();
    ASSERT_TRUE(waitUntil([&] { return watch.dirSyncs() >= 1; })) << log_.dump();
    EXPECT_TRUE(folder().empty());

    server_->control(R"({"set": {"blob": {"delay": 0.4}}})");
    std::vector<Blob> blobs;
    // Each more than 16384 bytes: one request per package.
    for (int i = 0; i < 6; ++i) {
        blobs.push_back(putBlob("slow" + std::to_string(i), 17000));
        submit(blobs.back().id, QXFB_PKG_KIND_BLOB);
    }
    const size_t before = watch.dirSyncs();
    postActiveBatch();
    // Synced while packages still wait.
    ASSERT_TRUE(waitUntil([&] { return watch.dirSyncs() > before; })) << log_.dump();
    EXPECT_FALSE(folder().empty());
    ASSERT_TRUE(waitUntil([&] { return folder().empty(); })) << log_.dump();
    stop();
    EXPECT_LE(watch.dirSyncs() - before, 4u);  // not one per request
    EXPECT_EQ(7u, withEndpoint(server_->index(7), "fb_blob").size());
}

// An ID whose 40 characters are not lower-case hex never goes into a
// request path: the queue index refuses it, the file (not a name the engine
// makes) is left alone, and the queue goes on.
TEST_F(ServiceTest, QueuedIdThatIsNotHexIsNeverSent) {
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    start();
    const std::string hostile = "f.?x=1&y=2" + std::string(32, 'a');
    ASSERT_TRUE(qxfbtest::writePackage(ctx_, hostile, "file content", QXFB_PKG_DATA_FILE));
    submit(hostile, QXFB_PKG_KIND_FILE);
    const FilePackage good = putFile("a good file behind it");
    submit(good.id, QXFB_PKG_KIND_FILE | QXFB_PKG_HAS_HEADER | QXFB_PKG_HAS_DUPBLOB);
    postActiveBatch();
    ASSERT_TRUE(waitUntil([&] { return folder() == std::vector<std::string>{hostile}; }))
        << log_.dump() << ::testing::PrintToString(folder());
    stop();
    EXPECT_TRUE(log_.has("[ERROR] Package ID (" + hostile + ") can not be identified!"));
    EXPECT_EQ(1u, withEndpoint(server_->index(1), "fb_blend").size());
    for (const auto &r : server_->requests()) {
        EXPECT_EQ(std::string::npos, jsonField(r, "path").find('?')) << r;
    }
}

TEST_P(ServiceModeTest, NoTimerActivationWhenIntervalIsZero) {
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    const Blob b = putBlob("untimed", 100);
    start();
    // Three seconds: three activations had the interval been 1.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_TRUE(exists(b.id));
    EXPECT_FALSE(log_.contains("It is time to activate batch process"));
    postActiveBatch();
    ASSERT_TRUE(waitItems("fb_blob", 1)) << log_.dump();
    EXPECT_TRUE(waitUntil([&] { return !exists(b.id); }));
}

TEST_F(ServiceTest, StopAbortsSlowUploadAndRestartDeliversIt) {
    // 6000 bytes at 100 bytes per second would take a minute.
    server_->control(R"({"set": {"blob": {"read_rate": 100}}})");
    const Blob b = putBlob("slow", 6000);
    start();
    const uint32_t usedAtStart = poolUsed();
    EXPECT_EQ(b.payload.size(), usedAtStart);
    ASSERT_TRUE(
        waitUntil([&] { return log_.contains("Batch process has been successfully activated"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the upload is under way
    const auto t0 = std::chrono::steady_clock::now();
    stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(exists(b.id));
    EXPECT_TRUE(server_->index().empty());
    EXPECT_EQ(1, qx_fb_getStopRequest(ctx_));

    server_->control(R"({"reset": true})");
    log_.clear();
    start();
    EXPECT_EQ(0, qx_fb_getStopRequest(ctx_));
    // Counted afresh, not added to what the last run counted.
    EXPECT_EQ(usedAtStart, poolUsed());
    ASSERT_TRUE(waitItems("fb_blob", 1)) << log_.dump();
    EXPECT_EQ("slow", tagOf(items("fb_blob").at(0)));
    ASSERT_TRUE(waitUntil([&] { return !exists(b.id); }));
    EXPECT_TRUE(waitUntil([&] { return poolUsed() == 0; }));
}

TEST_P(ServiceModeTest, RestartFindsWhatTheLastRunLeft) {
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    start();
    const Blob b = putBlob("left-over", 100);
    const FilePackage f = putFile("left-over file");
    stop();
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 1);
    start();
    EXPECT_EQ(b.payload.size() + qxfbtest::readFile(dir_.file(f.id)).size() +
                  qxfbtest::readFile(dir_.file(f.headerId)).size() +
                  qxfbtest::readFile(dir_.file(f.blobId)).size() - 3 * QXFB_PKG_TAG_BLOCK_SIZE,
              poolUsed());
    ASSERT_TRUE(waitItems("fb_blob", 1)) << log_.dump();
    ASSERT_TRUE(waitItems("fb_blend", 1)) << log_.dump();
    EXPECT_TRUE(waitUntil([&] { return folder().empty(); }));
}

// ---------------------------------------------------------------------------
// Queue status

QX_FB_QUEUE_STATUS queueStatus(QX_FB_CTX *ctx) {
    QX_FB_QUEUE_STATUS st;
    std::memset(&st, 0xA5, sizeof st);
    uint32_t size = sizeof st;
    EXPECT_EQ(QX_FB_OK, QX_FB_getCtxOpt(ctx, QX_FB_CTX_OPT_QUEUE_STATUS, &st, &size));
    EXPECT_EQ(sizeof st, size);
    return st;
}

int64_t epochNow() { return static_cast<int64_t>(time(nullptr)); }

TEST_P(ServiceModeTest, QueueStatusShowsTheFolderFailuresAndDeliveries) {
    // Read-only, refused as such whatever the data and the service.
    QX_FB_QUEUE_STATUS st = queueStatus(ctx_);
    EXPECT_EQ(QX_FB_ERR_OPTION_GET_UNSUPPORTED,
              QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_QUEUE_STATUS, &st, sizeof st));
    EXPECT_EQ(QX_FB_ERR_OPTION_GET_UNSUPPORTED,
              QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_QUEUE_STATUS, nullptr, 0));
    EXPECT_TRUE(log_.has("[WARN] Setting data of option (18) is not supported! (-211)"));
    uint32_t size = sizeof st - 1;
    EXPECT_EQ(QX_FB_ERR_OPTION_BUFFER_SIZE,
              QX_FB_getCtxOpt(ctx_, QX_FB_CTX_OPT_QUEUE_STATUS, &st, &size));
    EXPECT_EQ(48u, size);
    // An empty folder; nothing has happened yet.
    st = queueStatus(ctx_);
    EXPECT_EQ(0u, st.entries);
    EXPECT_EQ(0u, st.reserved);
    EXPECT_EQ(0u, st.bytes);
    EXPECT_EQ(0, st.oldestAge);
    EXPECT_EQ(0u, st.failedSteps);
    EXPECT_EQ(0, st.lastFailureCode);
    EXPECT_EQ(0, st.lastFailureTime);
    EXPECT_EQ(0, st.lastDeliveryTime);

    // Two BLOBs and a file with its companions wait; the first BLOB was
    // written 100 s ago. Companions add bytes, not entries.
    const Blob old = putBlob("status-old", 300);
    const Blob young = putBlob("status-young", 200);
    const FilePackage f = putFile("a file that waits");
    const time_t past = time(nullptr) - 100;
    const struct timespec times[2] = {{past, 0}, {past, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, dir_.file(old.id).c_str(), times, 0));
    st = queueStatus(ctx_);
    EXPECT_EQ(3u, st.entries);
    uint64_t payload = 0;
    for (const std::string &id : {old.id, young.id, f.id, f.headerId, f.blobId}) {
        payload += qxfbtest::readFile(dir_.file(id)).size() - QXFB_PKG_TAG_BLOCK_SIZE;
    }
    EXPECT_EQ(payload, st.bytes);
    EXPECT_GE(st.oldestAge, 100);
    EXPECT_LT(st.oldestAge, 100 + 600);

    // A server that refuses every BLOB: the failed steps add up, with the
    // code and time of the last one; nothing is delivered.
    server_->control(R"({"set": {"blob": {"status": 500}}})");
    setU32(QX_FB_CTX_OPT_NET_RETRY_NUM, 0);
    const int64_t failingFrom = epochNow();
    start();
    ASSERT_TRUE(waitUntil([&] { return queueStatus(ctx_).failedSteps >= 2; })) << log_.dump();
    st = queueStatus(ctx_);
    EXPECT_EQ(QX_FB_ERR_NET_RESPONSE, st.lastFailureCode);
    EXPECT_GE(st.lastFailureTime, failingFrom);
    EXPECT_LE(st.lastFailureTime, epochNow());
    EXPECT_EQ(0, st.lastDeliveryTime);
    EXPECT_EQ(3u, st.entries);

    // The server takes them again: the queue empties, a delivery ends the
    // run of failures, the last failure stays on record.
    const int64_t deliveringFrom = epochNow();
    server_->control(R"({"reset": true})");
    ASSERT_TRUE(waitUntil([&] { return queueStatus(ctx_).entries == 0; })) << log_.dump();
    ASSERT_TRUE(waitUntil([&] { return queueStatus(ctx_).failedSteps == 0; })) << log_.dump();
    st = queueStatus(ctx_);
    EXPECT_EQ(0u, st.bytes);
    EXPECT_EQ(0, st.oldestAge);
    EXPECT_GE(st.lastDeliveryTime, deliveringFrom);
    EXPECT_LE(st.lastDeliveryTime, epochNow());
    EXPECT_EQ(QX_FB_ERR_NET_RESPONSE, st.lastFailureCode);
    EXPECT_GE(st.lastFailureTime, failingFrom);

    if (ctx_->bSharedRecord) {
        // Every process that shares the context reads the same counters.
        const QX_FB_QUEUE_STATUS seen = st;
        QX_FB_CTX *ctx = ctx_;
        Child child([ctx, seen] {
            QX_FB_QUEUE_STATUS mine;
            uint32_t n = sizeof mine;
            if (QX_FB_getCtxOpt(ctx, QX_FB_CTX_OPT_QUEUE_STATUS, &mine, &n) != QX_FB_OK) return 1;
            return mine.lastDeliveryTime == seen.lastDeliveryTime &&
                           mine.lastFailureTime == seen.lastFailureTime &&
                           mine.lastFailureCode == seen.lastFailureCode && mine.entries == 0
                       ? 0
                       : 2;
        });
        ASSERT_TRUE(child.forked());
        child.release();
        EXPECT_EQ(0, child.wait());
    }
    // The counters outlive a stop.
    stop();
    EXPECT_EQ(st.lastDeliveryTime, queueStatus(ctx_).lastDeliveryTime);
}

TEST_P(ServiceModeTest, StopRefusedWhileHandlesRemain) {
    start();
    {
        HandlePoolLock lock(ctx_);
        ctx_->nHandleCount = 1;
    }
    EXPECT_EQ(QX_FB_ERR_HANDLES_REMAIN, QX_FB_stopService(ctx_));
    EXPECT_TRUE(log_.has("[ERROR] Handles have not all been destroyed yet!"));
    EXPECT_EQ(1, qx_fb_isServiceStarted(ctx_));
    // Still at work.
    submit(putBlob("while-refused", 100).id, QXFB_PKG_KIND_BLOB);
    postActiveBatch();
    ASSERT_TRUE(waitItems("fb_blob", 1)) << log_.dump();
    {
        HandlePoolLock lock(ctx_);
        ctx_->nHandleCount = 0;
    }
    stop();
    EXPECT_EQ(0, qx_fb_isServiceStarted(ctx_));
    EXPECT_TRUE(log_.has("[INFO] Feedback service has been successfully stopped!"));
}

// Host threads create, use and destroy handles while the main thread stops
// and restarts the service. Handle-level calls run freely; context-level
// calls (create, stop, start) are serialised by the host in private mode
// and by the engine in shared-context mode. Before each stop the host asks
// its threads to hold back new handles, as a host that shuts down does: the
// stop is refused while handles remain and succeeds once the last one is
// destroyed, racing with those destructions; creations while the service
// is stopped are refused. Run under the thread sanitizer in CI.
TEST_P(ServiceModeTest, HandlesComeAndGoWhileTheServiceStops) {
    const bool shared = GetParam().initType == QX_FB_INIT_TYPE_SHARED;
    std::mutex contextCalls;
    const auto contextCall = [&](const std::function<int32_t()> &call) {
        if (shared) return call();
        std::lock_guard<std::mutex> lock(contextCalls);
        return call();
    };
    start();
    std::atomic<bool> done{false};
    std::atomic<bool> holdBack{false};
    std::atomic<int> created{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&] {
            while (!done.load()) {
                if (holdBack.load()) {
                    std::this_thread::yield();
                    continue;
                }
                FbHandle *h = nullptr;
                const int32_t rc = contextCall([&] { return QX_FB_createHandle(ctx_, &h); });
                if (rc != QX_FB_OK) {
                    EXPECT_EQ(QX_FB_ERR_SERVICE_NOT_STARTED, rc);
                    EXPECT_EQ(nullptr, h);
                    ++refused;
                    std::this_thread::yield();
                    continue;
                }
                ++created;
                EXPECT_EQ(QX_FB_OK, QX_FB_setHandleProp(h, QX_FB_HANDLE_PROP_SID, "race", 5));
                uint32_t size = 8;
                char sid[8];
                EXPECT_EQ(QX_FB_OK, QX_FB_getHandleProp(h, QX_FB_HANDLE_PROP_SID, sid, &size));
                EXPECT_EQ(QX_FB_OK, QX_FB_destroyHandle(&h));
            }
        });
    }
    bool stopped = true;
    for (int round = 0; round < 10 && stopped; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // handles come and go
        holdBack = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
        int32_t rc;
        while ((rc = contextCall([&] { return QX_FB_stopService(ctx_); })) ==
                   QX_FB_ERR_HANDLES_REMAIN &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        stopped = rc == QX_FB_OK;
        EXPECT_EQ(QX_FB_OK, rc) << "the service never stopped";
        EXPECT_EQ(0, qx_fb_isServiceStarted(ctx_));
        const int refusedBefore = refused.load();
        holdBack = false;
        EXPECT_TRUE(waitUntil([&] { return refused.load() > refusedBefore; }));
        EXPECT_EQ(QX_FB_OK, contextCall([&] { return QX_FB_startService(ctx_); })) << log_.dump();
    }
    done = true;
    for (auto &t : hosts) t.join();
    EXPECT_GT(created.load(), 0);
    stop();
    HandlePoolLock lock(ctx_);
    EXPECT_EQ(0u, ctx_->nHandleCount);
}

TEST_F(ServiceTest, StartNeedsTheRequiredOptions) {
    QX_FB_CTX *bare = nullptr;
    qxfbtest::TempDir other;
    ASSERT_EQ(QX_FB_OK, QX_FB_allocCtx(other.path().c_str(), &bare));
    EXPECT_EQ(QX_FB_ERR_FBS_INFO_NOT_SET, QX_FB_startService(bare));
    EXPECT_TRUE(log_.has("[ERROR] Required option has not been set yet! (-208)"));
    EXPECT_EQ(0, qx_fb_isServiceStarted(bare));
    EXPECT_EQ(QX_FB_OK, QX_FB_freeCtx(&bare));
}

// ---------------------------------------------------------------------------
// The bounded retry of a refused blend

TEST_F(ServiceTest, RefusedBlendIsRetriedAloneOnce) {
    server_->control(R"({"set": {"blend": {"status": 404, "times": 1}}})");
    setCallbacks();
    const std::string content = qxfbtest::patternContent(2500, 11);
    const FilePackage f = putFile(content);
    start();
    ASSERT_TRUE(waitUntil([&] { return folder().empty(); })) << log_.dump();
    stop();
    const auto uploads = requestsTo("blend");
    ASSERT_EQ(2u, uploads.size());
    EXPECT_EQ("404", jsonField(uploads[0], "status"));
    EXPECT_GT(std::stoul(jsonField(uploads[0], "body_size")), content.size());
    EXPECT_EQ(std::to_string(content.size()), jsonField(uploads[1], "body_size"));
    const auto blends = items("fb_blend");
    ASSERT_EQ(2u, blends.size());  // the refused one is recorded too
    EXPECT_EQ("true", jsonField(blends[1], "alone"));
    EXPECT_EQ("true", jsonField(blends[1], "ok"));
    EXPECT_TRUE(
        log_.has("[INFO] Transfer blend(" + f.id.substr(2) + ") again by using FBS 1.0 format!"));
    std::lock_guard<std::mutex> lock(gCallbacks.mutex);
    EXPECT_EQ((std::vector<int>{1, 1}), gCallbacks.outcomes);
    EXPECT_EQ(1, gCallbacks.postCalls);  // not for the retry announcement
    EXPECT_EQ(0u, poolUsed());
}

TEST_F(ServiceTest, BlendRefusedEveryTimeCountsAsFailedAttempts) {
    server_->control(R"({"set": {"blend": {"status": 404}}})");
    setU32(QX_FB_CTX_OPT_NET_RETRY_NUM, 2);
    const std::string content = qxfbtest::patternContent(2500, 12);
    const FilePackage f = putFile(content);
    start();
    ASSERT_TRUE(waitUntil([&] { return folder().empty(); })) << log_.dump();
    stop();
    // First activation: the blend, then the package alone (a failed
    // attempt); second activation: alone again, the second attempt, after
    // which the package and its companions are gone.
    const auto uploads = requestsTo("blend");
    ASSERT_EQ(3u, uploads.size());
    EXPECT_GT(std::stoul(jsonField(uploads[0], "body_size")), content.size());
    EXPECT_EQ(std::to_string(content.size()), jsonField(uploads[1], "body_size"));
    EXPECT_EQ(std::to_string(content.size()), jsonField(uploads[2], "body_size"));
    EXPECT_TRUE(
        log_.has("[ERROR] Transferring file/blend (" + f.id + ")(pkg type:2) is failed! (-903)"));
    EXPECT_EQ(0u, poolUsed());
}

// ---------------------------------------------------------------------------
// Shared-context mode across processes

TEST_F(SharedServiceTest, ChildAddsPackagesAndTheParentDelivers) {
    // Only the child's signal can start a batch.
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    setU32(QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 2);
    const std::string stray = "notes-of-the-host.txt";
    const std::string orphan = "h." + std::string(40, 'e');
    QX_FB_CTX *ctx = ctx_;
    Child child([&] {
        {
            BlobTransLock lock(ctx);
            for (const char *tag : {"from-child-1", "from-child-2"}) {
                const std::string record = qxfbtest::blobRecord("child data", {{"Tag", tag}});
                if (!qxfbtest::writePackage(ctx, qxfbtest::pkgIdFor("b.", tag),
                                            qxfbtest::blobPayload(2, record), QXFB_PKG_DATA_BLOB))
                    return 1;
            }
            qxfbtest::writeFile(dir_.file(stray), "not a package");
            qxfbtest::writeFile(dir_.file(orphan), "no owner");
            {
                BatchPoolLock pool(ctx);
                ctx->nBatchEntryCount += 2;
            }
            __atomic_store_n(&ctx->bListDirty, 1, __ATOMIC_RELEASE);
        }
        qx_fb_notifyBatchEntries(ctx);
        return 0;
    });
    ASSERT_TRUE(child.forked());
    start();
    child.release();
    EXPECT_EQ(0, child.wait());
    ASSERT_TRUE(waitItems("fb_blob", 2)) << log_.dump();
    std::vector<std::string> tags;
    for (const auto &item : items("fb_blob")) tags.push_back(tagOf(item));
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ((std::vector<std::string>{"from-child-1", "from-child-2"}), tags);
    // A later rebuild leaves unknown names alone but removes orphans.
    ASSERT_TRUE(waitUntil([&] { return folder() == std::vector<std::string>{stray}; }))
        << ::testing::PrintToString(folder());
    EXPECT_TRUE(waitUntil([&] {
        BatchPoolLock lock(ctx_);
        return ctx_->nBatchEntryCount == 0;
    }));
    stop();
}

// Without a batch timer a failed step still backs off: senders are held
// (the network-stop flag) and their sends start no request; once the
// back-off is over a sender's notification is heard again.
TEST_F(SharedServiceTest, NetworkErrorWithoutTimerBacksOffAndHoldsSenders) {
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    setU32(QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 1);
    server_->control(R"({"set": {"blob": {"status": 500, "times": 1}}})");
    putBlob("first", 100);
    start();
    ASSERT_TRUE(waitUntil([&] { return requestsTo("blob").size() >= 1; })) << log_.dump();
    ASSERT_TRUE(waitUntil([&] { return log_.contains("Transferring 1 BLOB(s) is failed!"); }));
    ASSERT_TRUE(waitUntil([&] { return __atomic_load_n(&ctx_->bNetworkStop, __ATOMIC_ACQUIRE) != 0; }));
    const Blob second = putBlob("second", 100);
    const auto notifySend = [&] {
        {
            BlobTransLock lock(ctx_);
            __atomic_store_n(&ctx_->bListDirty, 1, __ATOMIC_RELEASE);
        }
        {
            BatchPoolLock pool(ctx_);
            ctx_->nBatchEntryCount += 1;
        }
        qx_fb_notifyBatchEntries(ctx_);
    };
    notifySend();
    postActiveBatch();  // even a posted activation sends nothing now
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(1u, requestsTo("blob").size());
    EXPECT_TRUE(exists(QXFB_BACKOFF_FILE));
    // The back-off ends (as if its time had come): the next notification
    // goes through and both are delivered.
    {
        RunServiceLock lock(ctx_);
        ctx_->nBackoffUntilNs = 1;
        __atomic_store_n(&ctx_->bNetworkStop, 0, __ATOMIC_RELEASE);
    }
    notifySend();
    ASSERT_TRUE(waitItems("fb_blob", 2)) << log_.dump();
    EXPECT_TRUE(waitUntil([&] { return !exists(second.id) && !exists(QXFB_BACKOFF_FILE); }));
    stop();
}

TEST_F(SharedServiceTest, FirstRebuildRemovesStrays) {
    const std::string temp = "t.0f8fad5b-d9cb-469f-a165-70867728950e";
    qxfbtest::writeFile(dir_.file(temp), "x");
    start();
    EXPECT_FALSE(exists(temp));
}

TEST_F(SharedServiceTest, SecondStartFromAnotherProcessStartsNothing) {
    QX_FB_CTX *ctx = ctx_;
    Child child([ctx] {
        const pid_t parent = getppid();
        if (QX_FB_startService(ctx) != QX_FB_OK) return 1;
        if (ctx->servicePid != parent) return 2;
        // Only the starting process may stop the service.
        if (QX_FB_stopService(ctx) != QX_FB_OK) return 3;
        if (qx_fb_isServiceStarted(ctx) != 1 || ctx->servicePid != parent) return 4;
        return 0;
    });
    ASSERT_TRUE(child.forked());
    start();
    const pthread_t thread = ctx_->serviceThread;
    child.release();
    EXPECT_EQ(0, child.wait());
    EXPECT_EQ(getpid(), ctx_->servicePid);
    EXPECT_TRUE(pthread_equal(thread, ctx_->serviceThread));
    // The parent's service still works, and a start here starts nothing new.
    EXPECT_EQ(QX_FB_OK, QX_FB_startService(ctx_));
    EXPECT_TRUE(log_.contains("Feedback service has started by PID"));
    submit(putBlob("after-child", 100).id, QXFB_PKG_KIND_BLOB);
    postActiveBatch();
    ASSERT_TRUE(waitItems("fb_blob", 1)) << log_.dump();
    stop();
    EXPECT_EQ(0, ctx_->servicePid);
    EXPECT_EQ(QX_FB_OK, QX_FB_stopService(ctx_));
    EXPECT_TRUE(log_.has("[INFO] Service has not been started yet!"));
}

TEST_F(SharedServiceTest, DeferredEntriesBeyondTheCriterionDoNotSpin) {
    // Every group deferred and the pool at BATCH_ENTRY_NUM: after one pass
    // the service waits for its timer instead of offering them again at
    // once.
    setCallbacks();
    gCallbacks.reset({}, 2);
    setU32(QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 1);
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 2);
    putFile("deferred one", false, false);
    start();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(gCallbacks.mutex);
        return !gCallbacks.buffers.empty();
    })) << log_.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop();
    std::lock_guard<std::mutex> lock(gCallbacks.mutex);
    // The first pass (the criterion at start) and, at most, one timer pass.
    EXPECT_LE(gCallbacks.buffers.size(), 2u);
}

// ---------------------------------------------------------------------------
// A service no host can wedge

// PRE_FEEDBACK_FUNC holds its step until a stop has been requested, then
// answers "send": the host has been told the group goes, so it must hear how
// the step ended, also when the stop cuts it short.
TEST_P(ServiceModeTest, StopDuringPreFeedbackStillReportsTheOutcome) {
    holdPreFeedbackUntilStop();
    const Blob b = putBlob("cut-short", 100);
    start();
    ASSERT_TRUE(waitUntil([&] { return inPre_.load(); })) << log_.dump();
    stop();
    std::lock_guard<std::mutex> lock(gCallbacks.mutex);
    ASSERT_EQ(1u, gCallbacks.buffers.size());
    EXPECT_EQ(gCallbacks.buffers.size(), gCallbacks.outcomes.size()) << log_.dump();
    if (GetParam().initType == QX_FB_INIT_TYPE_PRIVATE && !gCallbacks.outcomes.empty()) {
        // The private stop cut the step short: not sent, kept for the next start.
        EXPECT_EQ(-1, gCallbacks.outcomes[0]);
        EXPECT_EQ(0, gCallbacks.postCalls);
        EXPECT_TRUE(exists(b.id));
    }
}

volatile sig_atomic_t gHostSignals = 0;
void onHostSignal(int) { gHostSignals = gHostSignals + 1; }

// A host signal with a handler, unblocked in the thread that starts the
// service and so on the service thread too, arrives every 200 ms; the batch
// timer (2 s) must still fire and deliver the package found at start.
TEST_P(ServiceModeTest, HostSignalStormDoesNotStarveTheBatchTimer) {
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 2);
    putBlob("storm", 100);
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = onHostSignal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old));
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ASSERT_EQ(0, pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr));
    gHostSignals = 0;
    start();
    std::atomic<bool> quiet{false};
    const pthread_t target = ctx_->serviceThread;
    std::thread storm([&] {
        while (!quiet.load()) {
            pthread_kill(target, SIGALRM);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    bool delivered = waitUntil([&] { return !items("fb_blob").empty(); }, 15);
    // The first timer falls anywhere in its interval, possibly before the
    // storm got going: a second one, a whole interval into the storm, must
    // fire too.
    const Blob second = putBlob("storm2", 100);
    submit(second.id, QXFB_PKG_KIND_BLOB);
    delivered = delivered && waitUntil([&] { return items("fb_blob").size() >= 2; }, 15);
    quiet = true;
    storm.join();
    stop();
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_TRUE(delivered) << log_.dump();
    EXPECT_GT(gHostSignals, 5) << "the storm reached the service thread";
}

// Lowers the real-time signal queue limit of the process for its lifetime
// (or until restore()).
class SigPendingLimit {
public:
    explicit SigPendingLimit(rlim_t limit) {
        EXPECT_EQ(0, getrlimit(RLIMIT_SIGPENDING, &old_));
        struct rlimit lowered = old_;
        lowered.rlim_cur = limit;
        EXPECT_EQ(0, setrlimit(RLIMIT_SIGPENDING, &lowered));
    }
    ~SigPendingLimit() { restore(); }
    void restore() { setrlimit(RLIMIT_SIGPENDING, &old_); }
    SigPendingLimit(const SigPendingLimit &) = delete;
    SigPendingLimit &operator=(const SigPendingLimit &) = delete;

private:
    struct rlimit old_;
};

// The service is busy in a callback while senders keep reaching the batch
// criterion and the signal queue has room for one signal (less when other
// processes of the user hold some): the stop, whose own signal finds the
// queue full, still ends the service, and the step it cut short is
// reported.
TEST_F(ServiceTest, StopEndsABusyServiceWhenTheSignalQueueIsFull) {
    holdPreFeedbackUntilStop();
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 3600);
    const Blob b = putBlob("busy", 100);
    start();
    postActiveBatch();
    ASSERT_TRUE(waitUntil([&] { return inPre_.load(); })) << log_.dump();
    std::atomic<bool> stopped{false};
    int32_t stopRc = 1;
    {
        SigPendingLimit limit(1);
        for (int i = 0; i < 50; ++i) (void)qx_fb_issueActiveBatch(ctx_);
        std::thread stopper([&] {
            stopRc = QX_FB_stopService(ctx_);
            stopped = true;
        });
        const bool returned = qxfbtest::waitFor([&] { return stopped.load(); }, 20);
        limit.restore();
        if (!returned) (void)_issueStopService(ctx_);  // let the wedged service end
        stopper.join();
        EXPECT_TRUE(returned) << "the stop hangs";
    }
    EXPECT_EQ(QX_FB_OK, stopRc);
    EXPECT_TRUE(exists(b.id));
    std::lock_guard<std::mutex> lock(gCallbacks.mutex);
    EXPECT_EQ(gCallbacks.buffers.size(), gCallbacks.outcomes.size());
}

// ---------------------------------------------------------------------------
// A server's bad day: temporary answers, refusals, back-off, Retry-After and
// the state file that keeps it.

// Seconds between the requests to `endpoint`, in order, by the server's
// clock.
std::vector<double> requestGaps(const std::vector<std::string> &requests) {
    std::vector<double> gaps;
    for (size_t i = 1; i < requests.size(); ++i) {
        gaps.push_back(std::stod(jsonField(requests[i], "time")) -
                       std::stod(jsonField(requests[i - 1], "time")));
    }
    return gaps;
}

struct AnswerCase {
    const char *name;
    const char *endpoint;  // where the fault is
    const char *knobs;     // the endpoint's knobs
    bool file;             // a file package, else a BLOB
    bool counts;           // an attempt of the package
};
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class AnswerTest : public ServiceTest, public ::testing::WithParamInterface<AnswerCase> {};

// With NET_RETRY_NUM 1 one counted attempt deletes the package. A busy,
// overloaded or redeploying server, or one that never answers, must not
// cost it: the package is still there after several such answers, with no
// attempt charged. A refusal of the item itself still counts.
TEST_P(AnswerTest, OnlyAnswersAboutTheItemCountAsAttempts) {
    const AnswerCase &c = GetParam();
    setU32(QX_FB_CTX_OPT_NET_RETRY_NUM, 1);
    setU32(QX_FB_CTX_OPT_FBS_CONN_TIMEOUT, 1);
    setU32(QX_FB_CTX_OPT_FBS_TRANS_TIMEOUT, 2);
    server_->control(std::string(R"({"set": {")") + c.endpoint + "\": " + c.knobs + "}}");
    const std::string id = c.file ? putFile("a file for a bad day").id : putBlob("bad-day", 100).id;
    start();
    if (c.counts) {
        ASSERT_TRUE(waitUntil([&] { return !exists(id); })) << log_.dump();
        stop();
        EXPECT_EQ(1u, requestsTo(c.endpoint).size());
        EXPECT_TRUE(log_.has("[WARN] Feedback package (" + id +
                             ") is deleted undelivered: 1 attempt(s) used up! (-802)"))
            << log_.dump();
        return;
    }
    ASSERT_TRUE(waitUntil([&] { return requestsTo(c.endpoint).size() >= 3; }, 60)) << log_.dump();
    stop();
    ASSERT_TRUE(exists(id));
    EXPECT_EQ(0, qxfbtest::attemptsOf(ctx_, id));
    // And once the server is well again, it goes.
    server_->control(R"({"reset": true})");
    start();
    ASSERT_TRUE(waitUntil([&] { return !exists(id); }, 60)) << log_.dump();
    stop();
    EXPECT_FALSE(log_.contains("deleted undelivered"));
}

const AnswerCase kAnswerCases[] = {
    {"Blob503", "blob", R"({"status": 503})", false, false},
    {"Blob429", "blob", R"({"status": 429, "extra_headers": ["Retry-After: 1"]})", false, false},
    {"Blob502", "blob", R"({"status": 502})", false, false},
    {"Blob504", "blob", R"({"status": 504})", false, false},
    {"Blob408", "blob", R"({"status": 408})", false, false},
    {"BlobClosedUnanswered", "blob", R"({"drop": "close"})", false, false},
    {"BlobResetUnanswered", "blob", R"({"drop": "reset"})", false, false},
    {"BlobNeverAnswered", "blob", R"({"delay": 30})", false, false},
    {"Check503", "file_check", R"({"status": 503})", true, false},
    {"Upload503", "blend", R"({"status": 503})", true, false},
    {"UploadClosedUnanswered", "blend", R"({"drop": "close"})", true, false},
    {"Blob400Counts", "blob", R"({"status": 400})", false, true},
    {"Blob500Counts", "blob", R"({"status": 500})", false, true},
    {"Upload403Counts", "blend", R"({"status": 403})", true, true},
};
INSTANTIATE_TEST_SUITE_P(Answers, AnswerTest, ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase> &tp) {
                             return tp.param.name;
                         });

// A refusal concerns its item alone: the drain goes on with the next item,
// in the same activation (no batch timer here). A 413 for an upload is the
// server's size limit: the file is deleted with a warning and the limit
// lowered below it; a 400 for a BLOB group fails that group alone.
TEST_F(ServiceTest, RefusalsDoNotHoldTheDrain) {
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    start();
    // Queued in this order: the BLOB goes first, then the two files.
    const Blob blob = putBlob("ahead", 100);
    submit(blob.id, QXFB_PKG_KIND_BLOB);
    const FilePackage big = putFile(std::string(5000, 'b'));
    submit(big.id, QXFB_PKG_KIND_FILE | QXFB_PKG_HAS_HEADER | QXFB_PKG_HAS_DUPBLOB);
    const std::string smallContent = "a small file behind it";
    const FilePackage small = putFile(smallContent);
    submit(small.id, QXFB_PKG_KIND_FILE | QXFB_PKG_HAS_HEADER | QXFB_PKG_HAS_DUPBLOB);
    server_->control(R"({"set": {"blend": {"status": 413, "times": 1}}})");
    postActiveBatch();
    ASSERT_TRUE(waitUntil([&] { return folder().empty(); })) << log_.dump() << ::testing::PrintToString(folder());
    EXPECT_EQ(1u, items("fb_blob").size());
    // The refused upload arrived too (answered 413); the small file went after it.
    const auto blends = items("fb_blend");
    ASSERT_EQ(2u, blends.size());
    EXPECT_EQ("413", jsonField(blends[0], "status"));
    EXPECT_EQ("200", jsonField(blends[1], "status"));
    EXPECT_EQ(std::to_string(smallContent.size()), jsonField(blends[1], "data_size"));
    EXPECT_TRUE(log_.has("[WARN] Feedback package (" + big.id +
                         ") is deleted undelivered: too large for the server! (-804)"))
        << log_.dump();
    uint32_t limit = 0;
    ASSERT_EQ(QX_FB_OK, QX_FB_getFbSizeLimit(ctx_, &limit));
    EXPECT_LT(limit, 5000u);

    // Seventeen BLOBs: the group of sixteen is refused, the seventeenth
    // still goes in the same drain.
    server_->control(R"({"reset": true, "clear": true, "set": {"blob": {"status": 400, "times": 1}}})");
    std::vector<Blob> blobs;
    for (int i = 0; i < 17; ++i) {
        blobs.push_back(putBlob("refused" + std::to_string(i), 100));
        submit(blobs.back().id, QXFB_PKG_KIND_BLOB);
    }
    postActiveBatch();
    ASSERT_TRUE(waitItems("fb_blob", 17)) << log_.dump();  // 16 refused, then 1
    EXPECT_TRUE(waitUntil([&] { return requestsTo("blob").size() == 2; }));
    // The server counts the seventeenth before the engine hears its answer
    // and deletes it.
    EXPECT_TRUE(waitUntil([&] { return folder().size() == 16; }))
        << ::testing::PrintToString(folder());
    stop();
    EXPECT_EQ(16u, folder().size());
    EXPECT_FALSE(exists(QXFB_BACKOFF_FILE));
}

// Each failed step in a row at least doubles the wait (equal jitter: half
// to all of a length that doubles from the batch interval), and a delivery
// ends it.
TEST_F(ServiceTest, BackOffDoublesAfterEachFailedStep) {
    server_->control(R"({"set": {"blob": {"status": 503}}})");
    const Blob b = putBlob("backing-off", 100);
    start();
    ASSERT_TRUE(waitUntil([&] { return requestsTo("blob").size() >= 5; }, 60)) << log_.dump();
    const auto gaps = requestGaps(requestsTo("blob"));
    ASSERT_GE(gaps.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        // After the (i+1)-th failure: at least half of 2^i intervals.
        EXPECT_GE(gaps[i], 0.5 * (1u << i) - 0.05) << "gap " << i << " " << ::testing::PrintToString(gaps);
    }
    EXPECT_TRUE(exists(QXFB_BACKOFF_FILE));
    server_->control(R"({"reset": true})");
    ASSERT_TRUE(waitUntil([&] { return !exists(b.id); }, 60)) << log_.dump();
    EXPECT_TRUE(waitUntil([&] { return !exists(QXFB_BACKOFF_FILE); }));
    stop();
    EXPECT_EQ(0u, ctx_->stepCounters.nFailedSteps);
}

// A 429 or 503 with Retry-After holds every request until then: the batch
// timer, BATCH_ENTRY_NUM and new sends start none; a restart honours the
// wait through the state file.
TEST_P(ServiceModeTest, RetryAfterHoldsEveryRequestAcrossARestart) {
    server_->control(R"({"set": {"blob": {"status": 429, "times": 1, "extra_headers": ["Retry-After: 8"]}}})");
    putBlob("told-to-wait", 100);
    start();
    ASSERT_TRUE(waitUntil([&] { return requestsTo("blob").size() >= 1; })) << log_.dump();
    ASSERT_TRUE(waitUntil([&] { return exists(QXFB_BACKOFF_FILE); })) << log_.dump();
    const Blob more = putBlob("sent-meanwhile", 100);
    submit(more.id, QXFB_PKG_KIND_BLOB);
    postActiveBatch();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(1u, requestsTo("blob").size());
    stop();
    start();
    EXPECT_FALSE(log_.contains("are not the engine's")) << "the state file is the engine's own";
    postActiveBatch();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(1u, requestsTo("blob").size()) << log_.dump();
    ASSERT_TRUE(waitUntil([&] { return folder().empty(); })) << log_.dump();
    stop();
    const auto requests = requestsTo("blob");
    ASSERT_EQ(2u, requests.size());
    EXPECT_GE(requestGaps(requests)[0], 7.9);
    EXPECT_FALSE(exists(QXFB_BACKOFF_FILE));
}

// What the state file may hold when a service starts: a wait for another
// server, a time far ahead (a clock set back since), or no state at all.
// None holds the service longer than the wait it was written for, and what
// can not be read is removed with a warning.
TEST_F(ServiceTest, StateFileIsReadWithCare) {
    const time_t now = time(nullptr);
    const std::string server = std::to_string(server_->port()) + " 127.0.0.1";
    struct Case {
        const char *name;
        std::string content;
        bool removed;
        bool warned;
    };
    const Case cases[] = {
        {"garbage", "not a back-off state\n", true, true},
        {"cut short", "qxfb-backoff 1 " + std::to_string(now + 3600), true, true},
        {"other server", "qxfb-backoff 1 " + std::to_string(now + 3600) + " 3600 4 1 elsewhere\n", true, false},
        {"far ahead", "qxfb-backoff 1 " + std::to_string(now + 10 * 86400) + " 1 4 " + server + "\n", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_->control(R"({"reset": true, "clear": true})");
        log_.clear();
        qxfbtest::writeFile(dir_.file(QXFB_BACKOFF_FILE), c.content);
        const Blob b = putBlob(std::string("state-") + c.name, 100);
        start();
        if (c.removed) {
            EXPECT_FALSE(exists(QXFB_BACKOFF_FILE));
        }
        EXPECT_EQ(c.warned, log_.contains("[WARN] Back-off state")) << log_.dump();
        postActiveBatch();
        // The delivery ends the wait, and its state goes after the package.
        EXPECT_TRUE(waitUntil([&] { return !exists(b.id) && !exists(QXFB_BACKOFF_FILE); }, 20))
            << log_.dump();
        stop();
        EXPECT_FALSE(exists(QXFB_BACKOFF_FILE));
    }
}

// A state file that can not be opened when the service starts (every
// descriptor of the process taken) proves nothing about itself: it stays,
// and the next start reads it.
TEST_F(ServiceTest, StateFileThatCanNotBeOpenedNowStays) {
    const time_t now = time(nullptr);
    const std::string server = std::to_string(server_->port()) + " 127.0.0.1";
    const std::string state =
        "qxfb-backoff 1 " + std::to_string(now + 3600) + " 1 4 " + server + "\n";
    qxfbtest::writeFile(dir_.file(QXFB_BACKOFF_FILE), state);
    std::vector<int> taken;
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        taken.push_back(fd);
    }
    // Without a descriptor the folder can not be listed either: the start
    // may fail for that (-4), after it has looked at the state file.
    const int32_t started = QX_FB_startService(ctx_);
    for (int fd : taken) close(fd);
    ASSERT_TRUE(started == QX_FB_OK || started == QX_FB_ERR_FOLDER_ACCESS) << started << log_.dump();
    EXPECT_TRUE(log_.contains(QXFB_BACKOFF_FILE)) << log_.dump();
    EXPECT_TRUE(exists(QXFB_BACKOFF_FILE)) << log_.dump();
    EXPECT_EQ(state, qxfbtest::readFile(dir_.file(QXFB_BACKOFF_FILE)));
    if (started == QX_FB_OK) stop();
}

// Thread IDs of this process.
std::vector<std::string> taskIds() {
    std::vector<std::string> ids;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return ids;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') ids.push_back(e->d_name);
    }
    closedir(d);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// How often a thread of this process has given up the processor waiting:
// every wake-up of an idle thread is one.
long voluntarySwitches(const std::string &tid) {
    const std::string status = qxfbtest::readFile("/proc/self/task/" + tid + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    const size_t at = status.find(key);
    return at == std::string::npos ? -1 : std::stol(status.substr(at + key.size()));
}

// An idle service (nothing queued, no timer) sleeps until it is woken: no
// periodic wake-up; and a stop still ends it at once.
TEST_P(ServiceModeTest, IdleServiceSleepsUntilWoken) {
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    const std::vector<std::string> before = taskIds();
    start();
    std::vector<std::string> added;
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<std::string> now = taskIds();
        added.clear();
        std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
        return !added.empty();
    }));
    // The service thread, and under a sanitizer its helper thread, which
    // is busy: the quietest new thread is the service's.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settled in its wait
    std::vector<long> first;
    for (const auto &tid : added) first.push_back(voluntarySwitches(tid));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    long wakeUps = -1;
    for (size_t i = 0; i < added.size(); ++i) {
        const long n = voluntarySwitches(added[i]) - first[i];
        if (first[i] >= 0 && (wakeUps < 0 || n < wakeUps)) wakeUps = n;
    }
    ASSERT_GE(wakeUps, 0);
    EXPECT_LE(wakeUps, 1) << "an idle service woke up " << wakeUps << " times in 4 s";
    const auto t0 = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(BackoffTimes, WaitsDoubleWithEqualJitterUpToTheirCap) {
    struct Case {
        uint32_t interval;
        uint32_t failed;
        uint64_t lengthMs;
    };
    const Case cases[] = {
        {10, 1, 10000},        {10, 2, 20000},          {10, 4, 80000},
        {10, 40, 3600000},     {0, 1, 60000},           {0, 7, 3600000},
        {7200, 1, 7200000},    {7200, 3, 7200000},      {200000, 1, 86400000},
        {1, 0xFFFFFFFFu, 3600000},
    };
    for (const Case &c : cases) {
        uint64_t lo = UINT64_MAX;
        uint64_t hi = 0;
        for (int i = 0; i < 2000; ++i) {
            const uint64_t w = qx_fb_backoffWaitMs(c.interval, c.failed);
            lo = std::min(lo, w);
            hi = std::max(hi, w);
        }
        SCOPED_TRACE(std::to_string(c.interval) + " s, " + std::to_string(c.failed) + " failed");
        EXPECT_GE(lo, c.lengthMs / 2);
        EXPECT_LE(hi, c.lengthMs);
        EXPECT_LT(lo, c.lengthMs * 6 / 10);  // spread over the whole range
        EXPECT_GT(hi, c.lengthMs * 9 / 10);
    }
}

TEST(BackoffTimes, BatchTimerIsSpreadOverTheInterval) {
    uint64_t firstLo = UINT64_MAX, firstHi = 0, nextLo = UINT64_MAX, nextHi = 0;
    for (int i = 0; i < 2000; ++i) {
        const uint64_t first = qx_fb_firstTimerMs(300);
        const uint64_t next = qx_fb_nextTimerMs(300);
        firstLo = std::min(firstLo, first);
        firstHi = std::max(firstHi, first);
        nextLo = std::min(nextLo, next);
        nextHi = std::max(nextHi, next);
    }
    EXPECT_GE(firstLo, 1u);
    EXPECT_LE(firstHi, 300000u);
    EXPECT_LT(firstLo, 30000u);
    EXPECT_GT(firstHi, 270000u);
    EXPECT_GE(nextLo, 270000u);
    EXPECT_LE(nextHi, 330000u);
    EXPECT_LT(nextLo, 276000u);
    EXPECT_GT(nextHi, 324000u);
}

TEST(BackoffTimes, RetryAfterValues) {
    const int64_t now = 1798761600;  // 2027-01-01 00:00:00 UTC
    struct Case {
        const char *value;
        int64_t seconds;
    };
    const Case cases[] = {
        {"30", 30},
        {"0", 0},
        {"86401", 86400},
        {"99999999999999999999999", 86400},
        {"Fri, 01 Jan 2027 00:02:00 GMT", 120},
        {"Thu, 31 Dec 2026 23:00:00 GMT", 0},
        {"Sat, 01 Jan 2028 00:00:00 GMT", 86400},
        {"", -1},
        {"-5", -1},
        {"soon", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.seconds, qx_fb_retryAfterSeconds(c.value, now)) << c.value;
    }
    // Past 2038, also where time_t is 32 bits; the obsolete forms still count.
    const int64_t in2040 = 2208988800;  // 2040-01-01 00:00:00 UTC
    EXPECT_EQ(60, qx_fb_retryAfterSeconds("Sun, 01 Jan 2040 00:01:00 GMT", in2040));
    EXPECT_EQ(120, qx_fb_retryAfterSeconds("Friday, 01-Jan-27 00:02:00 GMT", now));
}

// A Retry-After date counts from the answer's Date, so that a device clock
// a day behind (or ahead) waits what the server asked for.
TEST(BackoffTimes, RetryAfterDateCountsFromTheServersDate) {
    const char *asked = "Fri, 01 Jan 2027 00:02:00 GMT";
    const char *serverDate = "Fri, 01 Jan 2027 00:00:00 GMT";
    const int64_t midnight = 1798761600;
    const int64_t in2040 = INT64_C(2213318400);  // Mon, 20 Feb 2040 02:40:00 GMT
    for (const int64_t device : {midnight - 86400, midnight - 3600, midnight + 86400, in2040}) {
        EXPECT_EQ(120, qx_fb_retryAfterSeconds(asked, qx_fb_retryAfterNow(serverDate, device))) << device;
    }
    // Without a usable Date the device clock is all there is.
    EXPECT_EQ(midnight - 86400, qx_fb_retryAfterNow("", midnight - 86400));
    EXPECT_EQ(midnight - 86400, qx_fb_retryAfterNow("yesterday-ish", midnight - 86400));
    EXPECT_EQ(86400, qx_fb_retryAfterSeconds(asked, qx_fb_retryAfterNow("", midnight - 86400)));
    EXPECT_EQ(in2040, qx_fb_retryAfterNow("Mon, 20 Feb 2040 02:40:00 GMT", midnight));
}

TEST(BackoffTimes, StoredWaitIsNeverLongerThanItsLength) {
    const BackoffState state{1000, 60, 2};
    EXPECT_EQ(60u, qx_fb_backoffSecondsLeft(state, 0));  // the clock went back
    EXPECT_EQ(30u, qx_fb_backoffSecondsLeft(state, 970));
    EXPECT_EQ(0u, qx_fb_backoffSecondsLeft(state, 1000));
    EXPECT_EQ(0u, qx_fb_backoffSecondsLeft(state, 5000));
}

}  // namespace
