// Fixtures for tests that run the engine through its public functions.
#ifndef QXFB_TEST_ENGINE_FIXTURE_H
#define QXFB_TEST_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "qxfbeng.h"
#include "temp_dir.h"

namespace qxfbtest {

// An initialised engine (private mode unless the test says otherwise), a
// fresh working folder and a log capture. Everything is undone afterwards.
class EngineTest : public ::testing::Test {
protected:
    explicit EngineTest(uint32_t initType = QX_FB_INIT_TYPE_PRIVATE) : initType_(initType) {}
    void SetUp() override;
    void TearDown() override;

    // Allocates a context for the working folder (fails the test otherwise).
    QX_FB_CTX *allocCtx();
    // Sets FBS_INFO, a CERT of the given bytes and a GUID.
    void setRequiredOptions(QX_FB_CTX *ctx, const std::string &cert = "cert");

    LogCapture log_;
    TempDir dir_;
    QX_FB_CTX *ctx_ = nullptr;

private:
    uint32_t initType_;
};

class SharedEngineTest : public EngineTest {
protected:
    SharedEngineTest() : EngineTest(QX_FB_INIT_TYPE_SHARED) {}
};

FBS_INFO makeFbsInfo(const std::string &host, uint16_t port);
PROXY_INFO makeProxyInfo(uint32_t type, const std::string &host, uint16_t port,
                         const std::string &user = "", const std::string &password = "");

constexpr const char kTestGuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

}  // namespace qxfbtest

#endif
