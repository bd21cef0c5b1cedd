/*
 * Brings the engine up before each test and takes it down afterwards, and builds the option
 * structs that tests pass in. TearDown stops and frees only the context held in ctx_; allocCtx
 * returns its context without storing it there, so a test that wants this cleanup assigns the
 * result to ctx_ itself.
 */
#include "engine_fixture.h"

#include <cstring>

namespace qxfbtest {

void EngineTest::SetUp() { ASSERT_EQ(QX_FB_OK, QX_FB_initEng(initType_, nullptr)) << log_.dump(); }

void EngineTest::TearDown() {
    if (ctx_ != nullptr) {
        QX_FB_stopService(ctx_);
        EXPECT_EQ(QX_FB_OK, QX_FB_freeCtx(&ctx_)) << log_.dump();
    }
    QX_FB_uninitEng();
}

QX_FB_CTX *EngineTest::allocCtx() {
    QX_FB_CTX *ctx = nullptr;
    EXPECT_EQ(QX_FB_OK, QX_FB_allocCtx(dir_.path().c_str(), &ctx)) << log_.dump();
    return ctx;
}

void EngineTest::setRequiredOptions(QX_FB_CTX *ctx, const std::string &cert) {
    FBS_INFO fbs = makeFbsInfo("127.0.0.1", 443);
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs));
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_CERT, cert.data(),
                                        static_cast<uint32_t>(cert.size())));
    // sizeof counts the terminating zero, so the 36 characters go in as 37 bytes, whereas CERT
    // above is passed without one.
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_GUID, kTestGuid, sizeof kTestGuid));
}

FBS_INFO makeFbsInfo(const std::string &host, uint16_t port) {
    FBS_INFO info;
    std::memset(&info, 0, sizeof info);
    // Copying at most size - 1 bytes into the zeroed struct cuts a longer host but keeps it
    // terminated.
    std::strncpy(info.host, host.c_str(), sizeof info.host - 1);
    info.port = port;
    return info;
}

PROXY_INFO makeProxyInfo(uint32_t type, const std::string &host, uint16_t port,
                         const std::string &user, const std::string &password) {
    PROXY_INFO info;
    std::memset(&info, 0, sizeof info);
    info.type = type;
    std::strncpy(info.host, host.c_str(), sizeof info.host - 1);
    info.port = port;
    std::strncpy(info.user, user.c_str(), sizeof info.user - 1);
    std::strncpy(info.password, password.c_str(), sizeof info.password - 1);
    return info;
}

}  // namespace qxfbtest
