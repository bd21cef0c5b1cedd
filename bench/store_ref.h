// The two stores that bench/store_bench and bench/store_count measure the
// engine against, and the engine steps they share. Header-only and free of
// Google Benchmark, so that the instruction-count program builds for every
// target.
//
//  - RefStore: the engine's stored format (a "b." package: the encrypted
//    64-byte tag block and the encrypted payload) written and read by the
//    least a durable store must do. Per send: a temporary created
//    exclusively, one write, a sync, a rename to the package name and a
//    folder sync. Per delivered package: open, one read, close, and the
//    unlink once the server answered; one folder sync per drain. Its
//    requests go out either through the engine's own request code on a
//    kept connection (NetSession), so that a comparison with the engine
//    shows the cost of the store alone, or through a bare libcurl client on
//    one kept connection (CurlPoster): the minimal store-and-forward.
//  - RefLog: one append and one data sync per send to a single log file
//    (the floor of any durable store).
//
// Single-threaded objects unless noted; the send functions of both may run
// on several threads at once (each thread with its own sequence numbers).
#ifndef QXFB_BENCH_STORE_REF_H
#define QXFB_BENCH_STORE_REF_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto/qxfb_sha1.h"
#include "qxfb_crypt.h"
#include "qxfb_ctx.h"
#include "qxfb_net.h"
#include "qxfb_pkg.h"
#include "qxfb_service.h"
#include "qxfbeng.h"
#include "util/qxuf_io.h"

namespace storeref {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// The engine

// The five required properties of a handle.
inline bool setRequired(FbHandle *h) {
    const char *values[] = {"sid-bench", "product-7", "4.2.0", "en-US", "armv7-linux"};
    for (uint32_t id = QX_FB_HANDLE_PROP_SID; id <= QX_FB_HANDLE_PROP_PPF; ++id) {
        if (QX_FB_setHandleProp(h, id, values[id], static_cast<uint32_t>(std::strlen(values[id]) + 1)) !=
            QX_FB_OK) {
            return false;
        }
    }
    return true;
}

// `count` feedbacks of one BLOB of `blob` (its first bytes made unique by
// `seq`) on a new handle of `ctx`. false at the first failure.
inline bool engineSends(QX_FB_CTX *ctx, std::string blob, uint32_t seq, int count) {
    FbHandle *h = nullptr;
    if (QX_FB_createHandle(ctx, &h) != QX_FB_OK) return false;
    bool ok = setRequired(h);
    for (int i = 0; ok && i < count; ++i) {
        std::snprintf(&blob[0], blob.size(), "feedback %08x/%06d ", seq, i);
        ok = QX_FB_addFbData(h, QX_FB_DATA_BLOB_END, blob.data(), static_cast<uint32_t>(blob.size())) ==
                 QX_FB_OK &&
             QX_FB_sendFbData(h, 0) == QX_FB_OK;
    }
    (void)QX_FB_destroyHandle(&h);
    return ok;
}

// The service's batch criterion, set past what the option allows so that
// the service never activates by count (a bench needs whole queues).
inline void holdBatches(QX_FB_CTX *ctx, bool hold) {
    CtxOptLock lock(ctx);
    ctx->nBatchEntryNum = hold ? UINT32_MAX : 16;
}

inline bool poolEmpty(QX_FB_CTX *ctx) {
    BatchPoolLock lock(ctx);
    return ctx->nBatchPoolUsed == 0;
}

// Payload bytes the engine counts in its batch pool: after a start, what
// its rebuild found in verified packages.
inline uint32_t poolUsed(QX_FB_CTX *ctx) {
    BatchPoolLock lock(ctx);
    return ctx->nBatchPoolUsed;
}

// Wakes the service to drain and waits (up to `seconds`) until the pool is
// empty. false on failure or time-out.
inline bool engineDrain(QX_FB_CTX *ctx, int seconds = 600) {
    if (qx_fb_issueActiveBatch(ctx) != 0) return false;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!poolEmpty(ctx)) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

// A private context over `dir` (made if missing) for the server on
// 127.0.0.1:`port` with the container `cert`: no rate limit, no batch timer,
// no pool limit, BATCH_ENTRY_NUM 16 (or held, see holdBatches), no size
// limit; its service started. The engine must be initialised. nullptr on
// failure (printed).
inline QX_FB_CTX *openEngine(const std::string &dir, uint16_t port, const std::string &cert, bool hold) {
    QX_FB_CTX *ctx = nullptr;
    (void)mkdir(dir.c_str(), 0700);
    if (QX_FB_allocCtx(dir.c_str(), &ctx) != QX_FB_OK) {
        std::fprintf(stderr, "context allocation failed for %s\n", dir.c_str());
        return nullptr;
    }
    static const char kGuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    FBS_INFO fbs;
    std::memset(&fbs, 0, sizeof fbs);
    std::snprintf(fbs.host, sizeof fbs.host, "127.0.0.1");
    fbs.port = port;
    const uint32_t zero = 0;
    const uint32_t entries = 16;
    bool ok = QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs) == QX_FB_OK &&
              QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_CERT, cert.data(), static_cast<uint32_t>(cert.size())) ==
                  QX_FB_OK &&
              QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_GUID, kGuid, sizeof kGuid) == QX_FB_OK &&
              QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_RATE_LIMIT, &zero, sizeof zero) == QX_FB_OK &&
              QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, &zero, sizeof zero) == QX_FB_OK &&
              QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_BATCH_POOL_SIZE, &zero, sizeof zero) == QX_FB_OK &&
              QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_BATCH_ENTRY_NUM, &entries, sizeof entries) == QX_FB_OK;
    if (ok) {
        {
            CtxOptLock lock(ctx);
            ctx->nSizeLimit = UINT32_MAX;
        }
        holdBatches(ctx, hold);
        ok = QX_FB_startService(ctx) == QX_FB_OK;
    }
    if (!ok) {
        std::fprintf(stderr, "engine set-up failed for %s\n", dir.c_str());
        (void)QX_FB_freeCtx(&ctx);
        return nullptr;
    }
    return ctx;
}

// Stops the service if it runs and frees the context.
inline void closeEngine(QX_FB_CTX **ctx) {
    if (*ctx == nullptr) return;
    if (qx_fb_isServiceStarted(*ctx)) (void)QX_FB_stopService(*ctx);
    (void)QX_FB_freeCtx(ctx);
    *ctx = nullptr;
}

// A BLOB payload as the engine stores one for a 1 KiB BLOB with the
// required properties: for programs that have no engine package at hand.
inline std::string samplePayload() {
    return std::string(3, ' ') + "\nBSize=1024\nSID=sid-bench\nPID=product-7\nPVer=4.2.0\nPLC=en-US\n"
           "PPf=armv7-linux\nBGenUTC=2027-01-01T00:00:00Z\nBGUID=0f8fad5b-d9cb-469f-a165-70867728950e\n\n" +
           std::string(1024, 'x');
}

// Names in `dir` that do not begin with '.' (the engine's lock file does).
inline std::vector<std::string> listPackages(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        }
        closedir(d);
    }
    return out;
}

inline void removePackages(const std::string &dir) {
    for (const auto &name : listPackages(dir)) (void)unlink((dir + "/" + name).c_str());
}

// The plain payload of the first "b." package in `dir` ("" when none can be
// read): what the engine stores for a BLOB, so that the references store
// exactly as many bytes.
inline std::string enginePayload(const QX_FB_CTX *ctx, const std::string &dir) {
    for (const auto &name : listPackages(dir)) {
        if (name.compare(0, 2, QXFB_PKG_PREFIX_BLOB) != 0) continue;
        FbPkgTag tag;
        FdGuard fd(qx_fb_openFbPkgForReadOnly(ctx, name.c_str(), &tag));
        if (fd.get() < 0) continue;
        std::string out(tag.size, '\0');
        if (qxuf_readFull(fd.get(), &out[0], out.size()) != static_cast<ssize_t>(out.size())) continue;
        qx_fb_decryptInfo(&out[0], static_cast<uint32_t>(out.size()));
        return out;
    }
    return "";
}

// ---------------------------------------------------------------------------
// Reference (a): the same stored format, written and read minimally

class RefStore {
public:
    // Packages in `dir` (made if missing) with `payload` as the plain
    // payload of each. false when the folder can not be opened.
    bool open(const std::string &dir, const std::string &payload) {
        dir_ = dir;
        payload_ = payload;
        (void)mkdir(dir.c_str(), 0700);
        dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return dirFd_ >= 0;
    }
    ~RefStore() {
        if (dirFd_ >= 0) ::close(dirFd_);
    }

    // The package file of one send, as one buffer: tag block and payload,
    // both encrypted. `seq` makes the temporary's UUID bytes.
    std::string image(uint64_t seq) const {
        std::string out(QXFB_PKG_TAG_BLOCK_SIZE + payload_.size(), '\0');
        uint8_t uuid[16] = {};
        std::memcpy(uuid, &seq, sizeof seq);
        FbPkgTag tag = {};
        tag.kind = QXFB_PKG_DATA_BLOB;
        tag.size = static_cast<uint32_t>(payload_.size());
        sha1(uuid, sizeof uuid, tag.digest);
        (void)_packFbPkgTag(&tag, reinterpret_cast<uint8_t *>(&out[0]));
        std::memcpy(&out[QXFB_PKG_TAG_BLOCK_SIZE], payload_.data(), payload_.size());
        qx_fb_encryptInfo(&out[QXFB_PKG_TAG_BLOCK_SIZE], static_cast<uint32_t>(payload_.size()));
        return out;
    }

    // One durable send: temporary, write, sync, rename, folder sync (the
    // syncs left out with `sync` false, for filling folders). Any thread.
    bool send(uint64_t seq, bool sync = true) const {
        char tmp[48];
        char name[48];
        std::snprintf(tmp, sizeof tmp, "t.%016llx-0000-0000-0000-000000000000",
                      static_cast<unsigned long long>(seq));
        std::snprintf(name, sizeof name, "b.%016llx%024x", static_cast<unsigned long long>(seq), 0xb1u);
        const std::string body = image(seq);
        const int fd = openat(dirFd_, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool ok = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
        ok = (!sync || fsync(fd) == 0) && ok;
        ok = ::close(fd) == 0 && ok;
        ok = ok && renameat(dirFd_, tmp, dirFd_, name) == 0;
        return ok && (!sync || fsync(dirFd_) == 0);
    }

    // Delivers every package of the folder in groups of 16: per package
    // open, one read, close; per group one request, `post(body)` (true for
    // an answer 200); the group's unlinks once the server answered; one
    // folder sync at the end. Returns the packages delivered, -1 on any
    // failure.
    template <typename Post>
    long drain(Post post) const {
        std::vector<std::string> names = listPackages(dir_);
        const size_t fileSize = QXFB_PKG_TAG_BLOCK_SIZE + payload_.size();
        std::string file(fileSize, '\0');
        std::string body;
        long done = 0;
        for (size_t at = 0; at < names.size(); at += QXFB_BLOB_GROUP_MAX) {
            const size_t end = std::min(names.size(), at + QXFB_BLOB_GROUP_MAX);
            body.clear();
            for (size_t i = at; i < end; ++i) {
                const int fd = openat(dirFd_, names[i].c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) return -1;
                const ssize_t got = read(fd, &file[0], fileSize);
                ::close(fd);
                FbPkgTag tag;
                auto *block = reinterpret_cast<uint8_t *>(&file[0]);
                if (got != static_cast<ssize_t>(fileSize) || _unpackFbPkgTag(block, &tag) != 0 ||
                    tag.size != payload_.size()) {
                    return -1;
                }
                char *payload = &file[QXFB_PKG_TAG_BLOCK_SIZE];
                qx_fb_decryptInfo(payload, tag.size);
                const void *lf = std::memchr(payload, '\n', std::min<size_t>(tag.size, 8));
                if (lf == nullptr) return -1;
                const char *record = static_cast<const char *>(lf) + 1;
                body.append(record, payload + tag.size - record);
            }
            if (!post(body)) return -1;
            for (size_t i = at; i < end; ++i) {
                if (unlinkat(dirFd_, names[i].c_str(), 0) != 0) return -1;
            }
            done += static_cast<long>(end - at);
        }
        return fsync(dirFd_) == 0 ? done : -1;
    }

    // Delivers every package through the engine's request code on the
    // session bound to the calling thread, with `ctx`'s server settings.
    long drain(QX_FB_CTX *ctx) const {
        return drain([ctx](const std::string &body) { return postThroughEngine(ctx, body); });
    }

private:
    struct Body {
        const std::string *text;
    };
    static CURLcode applyBody(CURL *curl, QX_FB_CTX *, void *arg) {
        const std::string &text = *static_cast<Body *>(arg)->text;
        CURLcode rc = curl_easy_setopt(curl, CURLOPT_POST, 1L);
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.data());
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
        return rc;
    }
    static bool postThroughEngine(QX_FB_CTX *ctx, const std::string &text) {
        NetRequest req;
        if (req.init() != QX_FB_OK) return false;
        FbRespCapture capture{0, nullptr, 0};
        Body body{&text};
        NetRequestSetup setup;
        setup.path = "/2.5/fb_blob";
        setup.capture = &capture;
        setup.apply = applyBody;
        setup.applyArg = &body;
        if (req.prepare(ctx, setup) != QX_FB_OK) return false;
        long status = 0;
        const CURLcode rc = req.perform(&status);
        qx_fb_freeCapture(&capture);
        return rc == CURLE_OK && status == 200;
    }

    std::string dir_;
    std::string payload_;
    int dirFd_ = -1;
};

// A bare libcurl client for the requests of reference (a): one handle kept
// for every request (so one connection), the client certificate and key of
// a folder of PEM files (client.pem, client.key), the server checked
// against its ca.pem. Nothing but the body is set per request.
class CurlPoster {
public:
    CurlPoster() = default;
    ~CurlPoster() {
        if (curl_ != nullptr) curl_easy_cleanup(curl_);
    }
    CurlPoster(const CurlPoster &) = delete;
    CurlPoster &operator=(const CurlPoster &) = delete;

    bool open(uint16_t port, const std::string &certDir) {
        curl_ = curl_easy_init();
        if (curl_ == nullptr) return false;
        url_ = "https://127.0.0.1:" + std::to_string(port) + "/2.5/fb_blob";
        cert_ = certDir + "/client.pem";
        key_ = certDir + "/client.key";
        ca_ = certDir + "/ca.pem";
        return curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str()) == CURLE_OK &&
               curl_easy_setopt(curl_, CURLOPT_SSLCERT, cert_.c_str()) == CURLE_OK &&
               curl_easy_setopt(curl_, CURLOPT_SSLKEY, key_.c_str()) == CURLE_OK &&
               curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str()) == CURLE_OK &&
               curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard) == CURLE_OK &&
               curl_easy_setopt(curl_, CURLOPT_POST, 1L) == CURLE_OK;
    }
    bool post(const std::string &body) {
        long status = 0;
        return curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
               curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
                   CURLE_OK &&
               curl_easy_perform(curl_) == CURLE_OK &&
               curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    }

private:
    static size_t discard(char *, size_t size, size_t count, void *) { return size * count; }
    CURL *curl_ = nullptr;
    std::string url_;
    std::string cert_;
    std::string key_;
    std::string ca_;
};

// ---------------------------------------------------------------------------
// Reference (b): one append and one sync per send

class RefLog {
public:
    bool open(const std::string &path, size_t recordSize) {
        record_.assign(recordSize, 'r');
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        return fd_ >= 0;
    }
    ~RefLog() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Any thread.
    bool send() const {
        return write(fd_, record_.data(), record_.size()) == static_cast<ssize_t>(record_.size()) &&
               fdatasync(fd_) == 0;
    }

private:
    std::string record_;
    int fd_ = -1;
};

}  // namespace storeref

#endif  // QXFB_BENCH_STORE_REF_H
