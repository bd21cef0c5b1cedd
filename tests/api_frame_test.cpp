// The exported functions' frame: initialisation, argument checks in order,
// outcome messages, and the log channel itself.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "log_capture.h"
#include "qxfb_ctx.h"
#include "qxfb_log.h"
#include "qxfbeng.h"

using qxfbtest::EngineTest;
using qxfbtest::LogCapture;

namespace {

// ---------------------------------------------------------------------------
// Engine initialisation

struct InitCase {
    const char *name;
    uint32_t type;
    bool withParam;
    int32_t expected;
    const char *message;  // logged by the failing check
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// reports instead of a dump of the bytes of the struct.
void PrintTo(const InitCase &c, std::ostream *os) { *os << c.name; }

// Does no setup, so its cases need the engine to be uninitialised when they start. Tests that
// initialise it must therefore uninitialise it again before they end.
class EngineInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(EngineInit, RefusesBadTypesAndParameters) {
    const InitCase &c = GetParam();
    LogCapture log;
    int dummy = 0;
    // The content of `dummy` plays no part: it just supplies a parameter pointer that is not null,
    // which types 1 and 2 refuse with -103.
    EXPECT_EQ(c.expected, QX_FB_initEng(c.type, c.withParam ? &dummy : nullptr));
    EXPECT_TRUE(log.has(c.message, QX_FB_LOG_FATAL)) << log.dump();
    // The engine stays uninitialised: every framed call answers -102.
    QX_FB_CTX *ctx = nullptr;
    // The arguments are valid, so -102 can come only from the missing initialisation and not from
    // an argument check.
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_allocCtx("/tmp", &ctx));
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_uninitEng());
    EXPECT_TRUE(log.has("[FATAL] QXFBE has not been initialized yet! (-102)", QX_FB_LOG_FATAL));
}

// Types 0 and 3 share the code -100 but differ in their message, so the text is what tells the two
// checks apart. The lambda turns the case name into the test name, for which GoogleTest allows
// letters, digits and underscores and no duplicates.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineInit,
    ::testing::Values(
        InitCase{"TypeZero", 0, false, QX_FB_ERR_INIT_TYPE,
                 "[FATAL] Initialization type (0) is invalid! (-100)"},
        InitCase{"TypeThree", 3, false, QX_FB_ERR_INIT_TYPE,
                 "[FATAL] Input parameter of initialization type is invalid! (-100)"},
        InitCase{"PrivateWithParam", 1, true, QX_FB_ERR_INIT_PARAM,
                 "[FATAL] Format of initialization parameter is incorrect! (-103)"},
        InitCase{"SharedWithParam", 2, true, QX_FB_ERR_INIT_PARAM,
                 "[FATAL] Format of initialization parameter is incorrect! (-103)"}),
    [](const ::testing::TestParamInfo<InitCase> &tp) { return tp.param.name; });

// One failed call leaves two records, the inner one first: the delegate logs its own reason, then
// the exported wrapper reports the code it got back. The two function names differ only in case,
// so the comparison has to be exact.
TEST(EngineLifecycle, TypeZeroReportsInnerAndOuterFailure) {
    LogCapture log;
    EXPECT_EQ(QX_FB_ERR_INIT_TYPE, QX_FB_initEng(0, nullptr));
    auto records = log.records();
    ASSERT_EQ(2u, records.size()) << log.dump();
    EXPECT_EQ("qx_fb_initEng", records[0].function);
    EXPECT_EQ("[ERROR] Internal subroutine for initializing QXFBE returns failure! (-100)",
              records[1].text);
    EXPECT_EQ("QX_FB_initEng", records[1].function);
    EXPECT_EQ("qxfb_api.cpp", records[1].file);
}

// Each step builds on the state left by the one before: uninit is refused, init works, a second
// init is refused with -101, and after an uninit the other type can be initialised. The last
// uninit matters to later tests, since the engine state belongs to the process.
TEST(EngineLifecycle, InitTwiceUninitAndInitAgain) {
    LogCapture log;
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_uninitEng());
    EXPECT_EQ(QX_FB_OK, QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr));
    EXPECT_TRUE(log.has("[INFO] QXFBE has been successfully initialized!", QX_FB_LOG_INFO));
    EXPECT_TRUE(log.has("[INFO] Internal subroutine for initializing QXFBE returns success!",
                        QX_FB_LOG_INFO));
    EXPECT_EQ(QX_FB_ERR_ALREADY_INITIALIZED, QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr));
    EXPECT_TRUE(log.has("[FATAL] QXFBE has been already initialized! (-101)", QX_FB_LOG_FATAL));
    EXPECT_EQ(QX_FB_OK, QX_FB_uninitEng());
    EXPECT_TRUE(log.has("[INFO] QXFBE has been successfully uninitialized!"));
    EXPECT_EQ(QX_FB_OK, QX_FB_initEng(QX_FB_INIT_TYPE_SHARED, nullptr));
    EXPECT_TRUE(log.has("[INFO] Shared Context is enabled"));
    EXPECT_EQ(QX_FB_OK, QX_FB_uninitEng());
}

TEST(EngineLifecycle, UninitWithLiveContextKeepsManager) {
    LogCapture log;
    qxfbtest::TempDir dir;
    ASSERT_EQ(QX_FB_OK, QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr));
    QX_FB_CTX *ctx = nullptr;
    ASSERT_EQ(QX_FB_OK, QX_FB_allocCtx(dir.path().c_str(), &ctx));
    // Uninit reports success although the context is still in use; just the warning tells that the
    // context manager was kept.
    EXPECT_EQ(QX_FB_OK, QX_FB_uninitEng());
    EXPECT_TRUE(log.has("[WARN] Still some context is in-use, skip un-initialize", QX_FB_LOG_WARN));
    // This returns success and not -101, so the engine did count as uninitialised. The manager
    // that survived is taken over, together with the folders registered in it.
    ASSERT_EQ(QX_FB_OK, QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr));
    EXPECT_TRUE(log.contains("is already initialized")) << log.dump();
    // The folder is still registered, so a second context is refused.
    QX_FB_CTX *second = nullptr;
    EXPECT_EQ(QX_FB_ERR_FOLDER_IN_USE, QX_FB_allocCtx(dir.path().c_str(), &second));
    // Freeing has to come before the last uninit, or the manager would be kept once more and the
    // folder would stay registered for later tests.
    EXPECT_EQ(QX_FB_OK, QX_FB_freeCtx(&ctx));
    EXPECT_EQ(QX_FB_OK, QX_FB_uninitEng());
}

// ---------------------------------------------------------------------------
// Functions that need no initialisation

TEST(FrameWithoutInit, GuidVersionAndLogWork) {
    EXPECT_EQ(0, QX_FB_initLog(1, nullptr, nullptr));
    EXPECT_EQ(0, QX_FB_enableLog(0));
    char guid[37];
    // One byte short: 36 characters of text need a 37th for the NUL. The refused call puts the
    // required size into `size`.
    uint32_t size = 36;
    EXPECT_EQ(QX_FB_ERR_GUID_BUFFER, QX_FB_genGuid(guid, &size));
    EXPECT_EQ(37u, size);
    size = 0;
    // A null buffer with size 0 also reports 37, but with an error code. The version query further
    // down answers the same kind of size request with success.
    EXPECT_EQ(QX_FB_ERR_GUID_BUFFER, QX_FB_genGuid(nullptr, &size));
    EXPECT_EQ(37u, size);
    EXPECT_EQ(QX_FB_ERR_INVALID_PARAM, QX_FB_genGuid(guid, nullptr));
    size = sizeof guid;
    ASSERT_EQ(QX_FB_OK, QX_FB_genGuid(guid, &size));
    EXPECT_EQ(37u, size);
    ASSERT_EQ(36u, std::strlen(guid));
    for (int i = 0; i < 36; ++i) {
        // Hyphens follow groups of 8, 4, 4 and 4 digits, which puts them at 8, 8+1+4 = 13, 13+1+4
        // = 18 and 18+1+4 = 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ('-', guid[i]);
        } else {
            // strchr would also match a NUL, which is why the length of 36 is asserted first.
            EXPECT_TRUE(std::strchr("0123456789abcdef", guid[i]) != nullptr) << guid;
        }
    }
}

// Describes one combination of buffer and size pointer. The text 2.56.1000 has 9 characters, so 10
// bytes are the smallest capacity that works.
struct VersionCase {
    const char *name;
    bool withBuf;
    bool withSize;
    uint32_t capacity;
    int32_t expected;
    uint32_t sizeAfter;  // expected *pSize after the call
    const char *text;    // expected buffer content, null: untouched
};

void PrintTo(const VersionCase &c, std::ostream *os) { *os << c.name; }

class EngineVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(EngineVersion, BufferProtocol) {
    const VersionCase &c = GetParam();
    LogCapture log;
    uint32_t major = 0, minor = 0, build = 0;
    char buf[32];
    // The filler shows whether the buffer was touched: a case without expected text must still
    // find an x in the first byte.
    std::memset(buf, 'x', sizeof buf);
    uint32_t size = c.capacity;
    EXPECT_EQ(c.expected, QX_FB_getEngineVersion(&major, &minor, &build, c.withBuf ? buf : nullptr,
                                                 c.withSize ? &size : nullptr));
    // The three numbers are delivered in the failing cases too; a buffer that is too small costs
    // the caller just the text.
    EXPECT_EQ(2u, major);
    EXPECT_EQ(56u, minor);
    EXPECT_EQ(1000u, build);
    if (c.withSize) {
        EXPECT_EQ(c.sizeAfter, size);
    }
    if (c.text != nullptr) {
        EXPECT_STREQ(c.text, buf);
    } else {
        EXPECT_EQ('x', buf[0]);
    }
    if (c.expected == QX_FB_OK) {
        EXPECT_TRUE(log.has("[INFO] Current engine version is 2.56.1000!")) << log.dump();
    } else {
        EXPECT_TRUE(log.has("[ERROR] Required buffer size for version string is (10)! (-603)"))
            << log.dump();
    }
}

// With capacity 9 the size stays 9 instead of being raised to 10, so the caller learns the
// required size from the log or from a query without a buffer. A buffer without a size pointer is
// refused, because its capacity is unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineVersion,
    ::testing::Values(VersionCase{"NoBufferNoSize", false, false, 0, QX_FB_OK, 0, nullptr},
                      VersionCase{"SizeQuery", false, true, 0, QX_FB_OK, 10, nullptr},
                      VersionCase{"CapacityNine", true, true, 9, QX_FB_ERR_VERSION_BUFFER, 9, nullptr},
                      VersionCase{"CapacityTen", true, true, 10, QX_FB_OK, 10, "2.56.1000"},
                      VersionCase{"BufferWithoutSize", true, false, 0, QX_FB_ERR_VERSION_BUFFER, 0,
                                  nullptr}),
    [](const ::testing::TestParamInfo<VersionCase> &tp) { return tp.param.name; });

// Each output is optional, and a call that asks for nothing still succeeds.
TEST(EngineVersion, AllArgumentsNull) {
    EXPECT_EQ(QX_FB_OK, QX_FB_getEngineVersion(nullptr, nullptr, nullptr, nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// Argument checks of the framed functions

class ApiFrame : public EngineTest {};

// A handle pointer that the checks below never get to dereference.
FbHandle *fakeHandle() { return reinterpret_cast<FbHandle *>(0x1000); }

TEST_F(ApiFrame, ChecksRunInOrderWithTheirMessages) {
    ctx_ = allocCtx();
    struct Check {
        int32_t rc;
        int32_t expected;
        const char *message;
    };
    uint32_t size = 0;
    uint32_t value = 0;
    QX_FB_CTX *nullCtx = nullptr;
    const std::string longDir(1024, 'a');
    const Check checks[] = {
        {QX_FB_allocCtx(nullptr, &ctx_), -2, "[FATAL] Input parameter of working folder is invalid! (-2)"},
        {QX_FB_allocCtx(longDir.c_str(), nullptr), -3,
         "[FATAL] Input string of working folder is too long! (-3)"},
        {QX_FB_allocCtx("/tmp", nullptr), -2, "[FATAL] Input parameter of context pointer is invalid! (-2)"},
        {QX_FB_freeCtx(nullptr), -2, "[FATAL] Input parameter of context pointer is invalid! (-2)"},
        {QX_FB_freeCtx(&nullCtx), -200, "[FATAL] Input context has not been allocated yet! (-200)"},
        {QX_FB_setCtxOpt(nullptr, 99, nullptr, 0), -200, "[FATAL] Input parameter of context is invalid! (-200)"},
        {QX_FB_setCtxOpt(ctx_, 19, nullptr, 0), -201,
         "[ERROR] Input parameter of context option ID is invalid! (-201)"},
        {QX_FB_setCtxOpt(ctx_, 4, nullptr, 4), -202, "[ERROR] Input parameter of data buffer is invalid! (-202)"},
        {QX_FB_getCtxOpt(nullptr, 0, nullptr, nullptr), -200, "[ERROR] Input parameter of context is invalid! (-200)"},
        {QX_FB_getCtxOpt(ctx_, 19, nullptr, nullptr), -201,
         "[ERROR] Input parameter of context option ID is invalid! (-201)"},
        {QX_FB_getCtxOpt(ctx_, 4, &value, nullptr), -2,
         "[ERROR] Input parameter of data buffer size is invalid! (-2)"},
        {QX_FB_startService(nullptr), -200, "[FATAL] Input parameter of context is invalid! (-200)"},
        {QX_FB_stopService(ctx_), -301, "[ERROR] Service has not been started yet! (-301)"},
        {QX_FB_createHandle(ctx_, nullptr), -301, "[FATAL] Service has not been started yet! (-301)"},
        {QX_FB_setHandleProp(nullptr, 99, nullptr, 0), -400, "[FATAL] Handle has not beed created yet! (-400)"},
        {QX_FB_setHandleProp(fakeHandle(), 13, "a", 2), -401,
         "[ERROR] Input parameter of handle property ID is invalid! (-401)"},
        {QX_FB_setHandleProp(fakeHandle(), 0, "a", 0), -402,
         "[ERROR] Input parameter of data buffer is invalid! (-402)"},
        {QX_FB_setHandleProp(fakeHandle(), 0, "abc", 3), -403, "[ERROR] Input data is not null-ended! (-403)"},
        {QX_FB_getHandleProp(fakeHandle(), 13, nullptr, &size), -401,
         "[ERROR] Input parameter of handle property ID is invalid! (-401)"},
        {QX_FB_getHandleProp(fakeHandle(), 0, nullptr, nullptr), -2,
         "[ERROR] Input parameter of data buffer size is invalid! (-2)"},
        {QX_FB_destroyHandle(nullptr), -2, "[FATAL] Input parameter of handle pointer is invalid! (-2)"},
        {QX_FB_addFbData(fakeHandle(), 7, "x", 1), -500,
         "[ERROR] Input parameter of feedback data type is invalid! (-500)"},
        {QX_FB_addFbData(fakeHandle(), 2, nullptr, 5), -2,
         "[ERROR] Input parameter of feedback data is invalid! (-2)"},
        {QX_FB_addFbMemoryDump(fakeHandle(), 1, "/x", 3, 1, "d", 1), -530,
         "[ERROR] Input parameter of file data type is invalid! (-530)"},
        {QX_FB_addFbMemoryDump(fakeHandle(), 0, "/x", 3, 1, "d", 1), -531,
         "[ERROR] Input parameter of memory dump data type is invalid! (-531)"},
        {QX_FB_addFbMemoryDump(fakeHandle(), 0, "/x", 0, 0, "d", 1), -2,
         "[ERROR] Input parameter of file data is invalid! (-2)"},
        {QX_FB_addFbMemoryDump(fakeHandle(), 0, "/x", 3, 0, nullptr, 1), -2,
         "[ERROR] Input parameter of memory dump data is invalid! (-2)"},
        {QX_FB_sendFbData(nullptr, 0), -400, "[FATAL] Handle has not beed created yet! (-400)"},
        {QX_FB_getFeedbackConfiguration(nullptr, nullptr, nullptr, 1, nullptr, nullptr), -1000,
         "[FATAL] Input parameter of context is invalid! (-1000)"},
        {QX_FB_getFeedbackConfiguration(ctx_, nullptr, &value, 0, nullptr, nullptr), -1000,
         "[FATAL] Input parameter of schema ID is invalid! (-1000)"},
        {QX_FB_getFeedbackConfiguration(ctx_, "s", nullptr, 0, nullptr, nullptr), -1000,
         "[FATAL] Input parameter of pVersion is invalid! (-1000)"},
        {QX_FB_getFeedbackConfiguration(ctx_, "s", &value, 1, nullptr, nullptr), -1000,
         "[ERROR] Input parameter of option ID is invalid! (-1000)"},
        {QX_FB_getFeedbackConfiguration(ctx_, "s", &value, 0, &value, nullptr), -1000,
         "[FATAL] Input parameter of buffer size is invalid! (-1000)"},
        {QX_FB_getFbSizeLimit(ctx_, nullptr), -2, "[FATAL] Input parameter of buffer is invalid! (-2)"},
    };
    // Each failing check logs exactly its own message and nothing else.
    std::vector<qxfbtest::LogRecord> records = log_.records();
    size_t pos = records.size() - sizeof checks / sizeof checks[0];
    for (const Check &c : checks) {
        EXPECT_EQ(c.expected, c.rc) << c.message;
        ASSERT_LT(pos, records.size());
        EXPECT_EQ(c.message, records[pos].text);
        const bool fatal = std::strncmp(c.message, "[FATAL]", 7) == 0;
        EXPECT_EQ(fatal ? QX_FB_LOG_FATAL : QX_FB_LOG_ERROR, records[pos].level) << c.message;
        ++pos;
    }
}

// Null data is normally an error, as option 4 with a size of 4 shows by returning -202. For this
// callback option null with size 0 is a value of its own and removes the callback.
TEST_F(ApiFrame, CallbackOptionAcceptsNullToClear) {
    ctx_ = allocCtx();
    EXPECT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC, nullptr, 0));
    EXPECT_TRUE(log_.has("[INFO] Internal subroutine for setting context option (10) returns success!"))
        << log_.dump();
}

TEST_F(ApiFrame, SizeLimitLogsUnderItsOwnName) {
    ctx_ = allocCtx();
    uint32_t limit = 0;
    EXPECT_EQ(QX_FB_OK, QX_FB_getFbSizeLimit(ctx_, &limit));
    // 5 * 1024 * 1024, the limit of a context on which no service has been started.
    EXPECT_EQ(5242880u, limit);
    auto records = log_.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ("[INFO] Internal subroutine for getting size limit returns success!", records.back().text);
    // The record carries QX_FB_getFeedbackSizeLimit, not the exported name QX_FB_getFbSizeLimit
    // called above. Anything that filters the log by function name depends on this spelling.
    EXPECT_EQ("QX_FB_getFeedbackSizeLimit", records.back().function);
}

TEST_F(ApiFrame, RunningServiceLimitsOptionChangesAndFreeing) {
    ctx_ = allocCtx();
    // Stand in for a running service: only the started flag matters here.
    ctx_->nOptFlags |= QXFB_FLAG_SERVICE_STARTED;
    const FBS_INFO fbs = qxfbtest::makeFbsInfo("127.0.0.1", 8443);
    const PROXY_INFO proxy = qxfbtest::makeProxyInfo(0, "", 0);
    const char cert[] = "container";
    // These three options are the ones that may change while the service runs; the loop below
    // expects the others to be refused.
    EXPECT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs));
    EXPECT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, cert, sizeof cert));
    EXPECT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_PROXY_INFO, &proxy, sizeof proxy));
    const uint32_t value = 5;
    // Starts at 2 because two of the permitted options lie below it, skips the third, and ends at
    // 17 since 18 is already an invalid ID.
    for (uint32_t id = 2; id <= 17; ++id) {
        if (id == QX_FB_CTX_OPT_PROXY_INFO) continue;
        // Without this the message of an earlier ID would satisfy the check for the current one.
        log_.clear();
        // The same 4-byte value serves for each ID whatever type the option takes, because the
        // started flag must be answered before the data is looked at.
        EXPECT_EQ(QX_FB_ERR_SERVICE_STARTED, QX_FB_setCtxOpt(ctx_, id, &value, sizeof value)) << id;
        EXPECT_TRUE(log_.has("[ERROR] Context option can not be updated while service is started! (-300)"));
    }
    EXPECT_EQ(QX_FB_ERR_SERVICE_STARTED, QX_FB_freeCtx(&ctx_));
    EXPECT_TRUE(log_.has("[ERROR] Service is still started! (-300)"));
    // A refused free must leave the caller's pointer alone, since the context is still alive and
    // used below.
    EXPECT_NE(nullptr, ctx_);
    EXPECT_EQ(QX_FB_ERR_SERVICE_STARTED, QX_FB_startService(ctx_));
    EXPECT_TRUE(log_.has("[ERROR] Service has been started already! (-300)"));
    // While the flag is set, freeing the context would be refused with -300, so it has to go
    // before the test ends.
    ctx_->nOptFlags &= ~QXFB_FLAG_SERVICE_STARTED;
}

// The context has no options yet, so the start fails inside the delegate. It logs a warning with
// the cause, and the wrapper adds an error with the same code -208, which is also what the caller
// gets.
TEST_F(ApiFrame, FailedDelegateIsReportedWithItsCode) {
    ctx_ = allocCtx();
    EXPECT_EQ(QX_FB_ERR_FBS_INFO_NOT_SET, QX_FB_startService(ctx_));
    EXPECT_TRUE(log_.has("[WARN] Required option has not been set yet! (-208)", QX_FB_LOG_WARN));
    EXPECT_TRUE(log_.has("[ERROR] Internal subroutine for starting service returns failure! (-208)",
                         QX_FB_LOG_ERROR))
        << log_.dump();
}

// ---------------------------------------------------------------------------
// Log channel

struct Delivered {
    int level;
    std::string function;
    std::string file;
    int line;
    std::string module;
    int reserved;
    std::string message;
    int length;
};

// Guards the shared state inside the two callbacks. The tests read it without the lock, which
// relies on no other thread logging at that moment.
std::mutex gDeliveredMutex;
std::vector<Delivered> gDelivered;
int gFilterCalls = 0;
int gFilterMaxLevel = 4;

// Lets a message through when its level is at most the maximum; lower numbers are more severe, so
// the default of 4 passes levels 0 to 4. Calls are counted even when the answer is no, which lets
// a test prove that the filter was not asked.
int testFilter(int level, const char *, int, const char *) {
    std::lock_guard<std::mutex> lock(gDeliveredMutex);
    ++gFilterCalls;
    return level <= gFilterMaxLevel;
}

int testWriter(int level, const char *function, const char *file, int line, const char *module,
               int reserved, const char *message, int length) {
    std::lock_guard<std::mutex> lock(gDeliveredMutex);
    gDelivered.push_back({level, function, file, line, module, reserved, message, length});
    return 0;
}

class LogChannel : public ::testing::Test {
protected:
    // The recorded state is global and outlives a test, so it is reset here and not just
    // initialised once.
    void SetUp() override {
        gDelivered.clear();
        gFilterCalls = 0;
        gFilterMaxLevel = 4;
    }
    // Unregisters the callbacks, so that messages of later tests do not end up in these globals.
    void TearDown() override { QX_FB_initLog(0, nullptr, nullptr); }
};

TEST_F(LogChannel, DeliversWithModuleAndArgumentOrder) {
    QX_FB_initLog(1, testWriter, testFilter);
    // qx_fb_log takes file, line, function, while the writer receives function, file, line. The
    // distinct values here would expose a swap of the two strings.
    qx_fb_log(2, "qxfb_ctx.cpp", 42, "_lockWorkDir", "[WARN] value %d", 7);
    ASSERT_EQ(1u, gDelivered.size());
    const Delivered &d = gDelivered[0];
    EXPECT_EQ(2, d.level);
    EXPECT_EQ("_lockWorkDir", d.function);
    EXPECT_EQ("qxfb_ctx.cpp", d.file);
    EXPECT_EQ(42, d.line);
    EXPECT_EQ("QXFBE", d.module);
    EXPECT_EQ(0, d.reserved);
    EXPECT_EQ("[WARN] value 7", d.message);
    // The formatted text "[WARN] value 7" has 14 characters, so the length leaves out the NUL.
    EXPECT_EQ(14, d.length);
}

TEST_F(LogChannel, SwitchOffSilencesBothCallbacksUntilEnabledAgain) {
    // Registers both callbacks with the channel switched off. They are kept, so enabling it later
    // needs no second registration.
    QX_FB_initLog(0, testWriter, testFilter);
    qx_fb_log(0, "f", 1, "fn", "[FATAL] x");
    EXPECT_EQ(0, qx_fb_isLogEnabled(0));
    // Neither the message nor the level query reached the filter, so the switch is tested before
    // the filter is called.
    EXPECT_EQ(0, gFilterCalls);
    EXPECT_TRUE(gDelivered.empty());
    QX_FB_enableLog(1);
    qx_fb_log(0, "f", 1, "fn", "[FATAL] x");
    EXPECT_EQ(1u, gDelivered.size());
    QX_FB_enableLog(0);
    qx_fb_log(0, "f", 1, "fn", "[FATAL] x");
    EXPECT_EQ(1u, gDelivered.size());
}

TEST_F(LogChannel, NeedsBothCallbacks) {
    // One callback alone leaves the channel silent: without a filter nothing is written, and
    // without a writer the filter is not even asked.
    QX_FB_initLog(1, testWriter, nullptr);
    qx_fb_log(0, "f", 1, "fn", "[FATAL] x");
    EXPECT_EQ(0, qx_fb_isLogEnabled(0));
    QX_FB_initLog(1, nullptr, testFilter);
    qx_fb_log(0, "f", 1, "fn", "[FATAL] x");
    EXPECT_EQ(0, qx_fb_isLogEnabled(0));
    EXPECT_TRUE(gDelivered.empty());
    EXPECT_EQ(0, gFilterCalls);
}

TEST_F(LogChannel, FilterDecidesBeforeFormatting) {
    QX_FB_initLog(1, testWriter, testFilter);
    // The filter reads this on each call, so it takes effect without registering again: level 4
    // now fails 4 <= 3, while level 3 still passes.
    gFilterMaxLevel = 3;
    qx_fb_log(4, "f", 1, "fn", "[DEBUG] %s", "dropped");
    EXPECT_TRUE(gDelivered.empty());
    EXPECT_EQ(0, qx_fb_isLogEnabled(4));
    EXPECT_EQ(1, qx_fb_isLogEnabled(3));
    EXPECT_TRUE(gDelivered.empty());  // the level query never writes
}

TEST_F(LogChannel, LongMessageIsCutTo4095Bytes) {
    QX_FB_initLog(1, testWriter, testFilter);
    const std::string text(5000, 'q');
    qx_fb_log(3, "f", 1, "fn", "%s", text.c_str());
    ASSERT_EQ(1u, gDelivered.size());
    // Of the 5000 characters the last 905 are dropped, and the length describes the delivered
    // text, not the original one.
    EXPECT_EQ(4095, gDelivered[0].length);
    EXPECT_EQ(std::string(4095, 'q'), gDelivered[0].message);
}

TEST_F(LogChannel, FailedFormattingIsDeliveredEmpty) {
    QX_FB_initLog(1, testWriter, testFilter);
    // No multibyte form in the C locale: the formatter fails after writing
    // the tag.
    qx_fb_log(1, "f", 1, "fn", "[ERROR] %ls", L"\x4e2d");
    ASSERT_EQ(1u, gDelivered.size());
    EXPECT_EQ(0, gDelivered[0].length);
    EXPECT_EQ("", gDelivered[0].message);
}

TEST_F(LogChannel, EngineMessagesNameTheirModuleFileAndFunction) {
    QX_FB_initLog(1, testWriter, testFilter);
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_uninitEng());
    ASSERT_EQ(1u, gDelivered.size());
    EXPECT_EQ("QX_FB_uninitEng", gDelivered[0].function);
    EXPECT_EQ("qxfb_api.cpp", gDelivered[0].file);
    // The line is just required to be positive, so that edits to the engine source do not break
    // the test.
    EXPECT_GT(gDelivered[0].line, 0);
}

}  // namespace
