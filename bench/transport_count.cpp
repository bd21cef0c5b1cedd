// Guest instructions of BLOB requests for bench/run_transport_count.sh: a
// single-threaded program run under qemu-arm with an instruction-counting
// plugin. It writes `requests` groups of 13 BLOB packages of about 1 KiB in
// WORKDIR (always, so that runs with and without the transfers differ only
// by them) and then, unless MODE is "none", sends each group with
// qx_fb_transferBlob to 127.0.0.1:PORT (nginx, see nginx_conf.h): "kept"
// on one kept connection (a request session, as the service thread has
// one), "resumed" with a new connection per request that resumes the TLS
// session (the connection is closed after each request), "new" with a new
// connection and full handshake per request.
//
//   transport_count MODE REQUESTS PORT CONTAINER WORKDIR
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/support/pkg_maker.h"
#include "qxfb_ctx.h"
#include "qxfb_net.h"
#include "qxfbeng.h"

namespace {

constexpr int kGroup = 13;

std::string readAll(const char *path) {
    std::string out;
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: transport_count none|kept|resumed|new REQUESTS PORT CONTAINER WORKDIR\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int requests = std::atoi(argv[2]);
    const std::string cert = readAll(argv[4]);
    QX_FB_CTX *ctx = nullptr;
    if (QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr) != QX_FB_OK || QX_FB_allocCtx(argv[5], &ctx) != QX_FB_OK) {
        return 1;
    }
    FBS_INFO fbs;
    std::memset(&fbs, 0, sizeof fbs);
    std::snprintf(fbs.host, sizeof fbs.host, "127.0.0.1");
    fbs.port = static_cast<uint16_t>(std::atoi(argv[3]));
    uint32_t rate = 0;
    if (QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs) != QX_FB_OK ||
        QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_CERT, cert.data(), static_cast<uint32_t>(cert.size())) != QX_FB_OK ||
        QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_RATE_LIMIT, &rate, sizeof rate) != QX_FB_OK) {
        return 1;
    }
    std::vector<std::vector<std::string>> groups(static_cast<size_t>(requests));
    for (int r = 0; r < requests; ++r) {
        for (int i = 0; i < kGroup; ++i) {
            const std::string seed = std::to_string(r) + "/" + std::to_string(i);
            const std::string id = qxfbtest::pkgIdFor("b.", seed);
            const std::string payload =
                qxfbtest::blobPayload(3, qxfbtest::blobRecord(std::string(960, 'x') + seed, {{"SID", "count"}}));
            if (!qxfbtest::writePackage(ctx, id, payload, QXFB_PKG_DATA_BLOB)) return 1;
            groups[static_cast<size_t>(r)].push_back(id);
        }
    }
    int failed = 0;
    if (mode != "none") {
        NetSession session;
        NetSessionScope scope(mode == "new" ? nullptr : &session);
        for (const auto &g : groups) {
            if (qxfbtest::transferBlobs(ctx, g) != QX_FB_OK) ++failed;
            if (mode == "resumed") session.close();
        }
    }
    (void)QX_FB_freeCtx(&ctx);
    QX_FB_uninitEng();
    return failed == 0 ? 0 : 1;
}
