// The feedback service on working folders made from the input (packages
// with valid and broken tag blocks, raw files, key files, symbolic links,
// directories, FIFOs, hard links; see support/folder_input.h), in private or
// shared-context mode. The service steps run on the fuzzer's thread, one
// after another, so every run is deterministic:
// - the rebuild at start: the batch pool used size equals what qxfb-inspect
//   predicts for the same folder, every name it says the start removes is
//   gone and every other name is still there;
// - batch activation, grouping, the pre-feedback buffer (the callback sends,
//   discards, defers or fails as the input says) and the transfer read
//   paths against a closed port, with NET_RETRY_NUM from the input, until
//   the lists are empty or a step bound is reached; the pool used size never
//   grows;
// - nothing outside the working folder changes (links and hard links point
//   at an outside file and folder).
//
// Input: byte 0: bit 0 shared-context mode, bits 1-2 NET_RETRY_NUM, bits
// 3-7 the first pre-feedback answer; byte 1: pre-feedback answers (2 bits
// each, 4 = no callback); then the folder records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qxfb_ctx.h"
#include "qxfb_service.h"
#include "qxfb_store.h"
#include "qxfbeng.h"
#include "support/folder_input.h"
#include "support/inspect_runner.h"

namespace {

qxfbfuzz::FolderPlace gPlace;
uint32_t gMode = 0;
uint16_t gClosedPort = 0;
int gPortHolder = -1;
uint8_t gAnswers = 0;
uint32_t gPreCalls = 0;

const char kGuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr int kMaxSteps = 24;

void fail(const char *what, const std::string &detail = "") {
    std::fprintf(stderr, "folder_fuzz: %s\n%.*s\n", what,
                 static_cast<int>(detail.size() > 3000 ? 3000 : detail.size()), detail.c_str());
    // FOLDER_FUZZ_LIST=1 lists the folder as the failure left it.
    if (std::getenv("FOLDER_FUZZ_LIST") != nullptr) {
        std::fflush(stderr);
        const std::string cmd = "ls -laR '" + gPlace.work + "' >&2";
        (void)std::system(cmd.c_str());
    }
    std::abort();
}

void useMode(uint32_t mode) {
    if (gMode == mode) return;
    if (gMode != 0) QX_FB_uninitEng();
    if (QX_FB_initEng(mode, nullptr) != QX_FB_OK) fail("engine init failed");
    gMode = mode;
}

// A loopback port that is bound but never listens: connections are refused
// at once.
void reserveClosedPort() {
    gPortHolder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (gPortHolder < 0 || bind(gPortHolder, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(gPortHolder, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        fail("no loopback port");
    }
    gClosedPort = ntohs(a.sin_port);
}

int preFeedback(void *data, uint32_t size) {
    // A group may hold no bytes at all (a BLOB of just its padding line, an
    // empty file); the buffer must still be one.
    if (data == nullptr) fail("no pre-feedback buffer");
    // The buffer is the engine's: reading all of it must be allowed.
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < size; ++i) sink ^= static_cast<uint8_t*>(data)[i];
    (void)sink;
    const int answer = (gAnswers >> ((gPreCalls++ % 4) * 2)) & 3u;
    return answer == 3 ? -1 : answer;
}

void freeList(FbPkgList *list) { _freeList(list); }

uint32_t poolUsed(QX_FB_CTX *ctx) {
    BatchPoolLock lock(ctx);
    return ctx->nBatchPoolUsed;
}

// The entries of the JSON listing: name -> fate at the next start.
std::vector<std::pair<std::string, std::string>> fates(const std::string &json) {
    std::vector<std::pair<std::string, std::string>> out;
    const size_t totals = json.find("\"totals\":{");
    size_t at = 0;
    while (true) {
        size_t id = json.find("{\"id\":\"", at);
        size_t nm = json.find("{\"name\":\"", at);
        size_t start = std::min(id, nm);
        if (start == std::string::npos || start > totals) break;
        start = json.find(':', start) + 2;
        const size_t endName = json.find('"', start);
        const std::string key = "\"atNextStart\":\"";
        const size_t f = json.find(key, endName);
        if (f == std::string::npos || f > totals) fail("entry without its fate", json);
        const size_t fEnd = json.find('"', f + key.size());
        out.emplace_back(json.substr(start, endName - start),
                         json.substr(f + key.size(), fEnd - f - key.size()));
        at = fEnd;
    }
    return out;
}

uint64_t predictedPool(const std::string &json) {
    const std::string key = "\"poolUsedBytes\":";
    const size_t at = json.find(key);
    if (at == std::string::npos) fail("no pool total", json);
    return std::strtoull(json.c_str() + at + key.size(), nullptr, 10);
}

std::set<std::string> topNames() {
    std::set<std::string> names;
    for (const auto &kv : qxfbfuzz::snapshot(gPlace.work)) {
        if (kv.first.find('/') == std::string::npos) names.insert(kv.first);
    }
    return names;
}

void setOptions(QX_FB_CTX *ctx, uint32_t retries, bool withPre) {
    FBS_INFO fbs{};
    std::snprintf(fbs.host, sizeof fbs.host, "127.0.0.1");
    fbs.port = gClosedPort;
    const uint8_t cert[44] = {0};
    QX_FB_PRE_FEEDBACK_FUNC pre = &preFeedback;
    const uint32_t noLimit = 0;
    if (QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs) != QX_FB_OK ||
        QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_CERT, cert, sizeof cert) != QX_FB_OK ||
        QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_GUID, kGuid, sizeof kGuid) != QX_FB_OK ||
        QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_NET_RETRY_NUM, &retries, sizeof retries) != QX_FB_OK ||
        QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_BATCH_POOL_SIZE, &noLimit, sizeof noLimit) != QX_FB_OK ||
        (withPre && QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_PRE_FEEDBACK_FUNC,
                                    reinterpret_cast<const void *>(pre),
                                    sizeof(void *)) != QX_FB_OK)) {
        fail("setting the options failed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    gPlace = qxfbfuzz::makePlace("folder_fuzz");
    reserveClosedPort();
    std::atexit([] {
        if (gMode != 0) QX_FB_uninitEng();
        qxfbfuzz::removePlace(gPlace);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 65536) return 0;
    useMode((data[0] & 1u) ? QX_FB_INIT_TYPE_SHARED : QX_FB_INIT_TYPE_PRIVATE);
    const uint32_t retries = (data[0] >> 1) & 3u;
    gAnswers = data[1];
    gPreCalls = data[0] >> 3;
    const bool withPre = (data[0] >> 3) % 8 != 7;

    qxfbfuzz::clearFolder(gPlace.work, false);
    qxfbfuzz::buildFolder(gPlace, data + 2, size - 2);
    const qxfbfuzz::Snapshot outside = qxfbfuzz::snapshot(gPlace.outside);

    std::string json;
    if (runInspect({"--json", "--pool-size", "0", gPlace.work}, &json) != 0) {
        fail("qxfb-inspect could not read the folder", json);
    }
    const uint64_t predicted = predictedPool(json);

    QX_FB_CTX *ctx = nullptr;
    if (QX_FB_allocCtx(gPlace.work.c_str(), &ctx) != QX_FB_OK) fail("context allocation failed");
    setOptions(ctx, retries, withPre);

    _rebuildDeferList(ctx);
    const uint32_t used = poolUsed(ctx);
    if (used != predicted) {
        std::fprintf(stderr, "folder_fuzz: pool used %u after the rebuild, predicted %llu\n", used,
                     static_cast<unsigned long long>(predicted));
        fail("rebuild and qxfb-inspect disagree", json);
    }
    const std::set<std::string> left = topNames();
    for (const auto &f : fates(json)) {
        const bool gone = left.count(f.first) == 0;
        if (gone != (f.second == "remove")) {
            const std::string what =
                "rebuild and qxfb-inspect disagree on " + f.first + " (" + f.second + ")";
            fail(what.c_str(), json);
        }
    }

    uint32_t last = used;
    _activateBatch(ctx);
    for (int step = 0; step < kMaxSteps; ++step) {
        if (ctx->processList.head == nullptr) {
            if (ctx->deferredList.head == nullptr) break;
            _activateBatch(ctx);
        }
        (void)_doFeedback(ctx);
        const uint32_t now = poolUsed(ctx);
        if (now > last) fail("the pool used size grew during a step");
        last = now;
    }

    freeList(&ctx->processList);
    freeList(&ctx->deferredList);
    freeList(&ctx->incomingList);
    if (QX_FB_freeCtx(&ctx) != QX_FB_OK) fail("freeing the context failed");
    if (qxfbfuzz::snapshot(gPlace.outside) != outside) fail("something outside the folder changed");
    return 0;
}
