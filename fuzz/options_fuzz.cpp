// Context options given as bytes, through the exported functions, on a fresh
// context of a temporary folder in private or shared-context mode. Each
// operation sets one option ID (0-19) from the fuzzer's bytes, in any size,
// and reads every readable option back. Checked against a model of the
// option values:
// - the read-only QUEUE_STATUS refuses every set (-211), an unknown ID is
//   refused as such (-201), and QUEUE_STATUS reads back as an empty queue
//   with no step counted (no service runs here);
// - a refused set leaves every option as it was (NET_RETRY_NUM excepted:
//   out of range it becomes 3);
// - an accepted set reads back as given: numbers as the word, FBS_INFO and
//   PROXY_INFO byte for byte with their texts cut at their last byte (an
//   IPv6 proxy address in brackets), GUID texts in lower case, parent-GUID
//   lists with blanks and a trailing comma dropped, CERT stored with its
//   size;
// - the size reported for a buffer of the wrong size is the one that works.
//
// Input: byte 0 chooses the mode (bit 0: shared); then operations of an
// option byte, a size byte (and 2 more size bytes for CERT) and the data.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qxfb_ctx.h"
#include "qxfbeng.h"
#include "util/qxuf_addr.h"

namespace {

char gDir[64];
uint32_t gMode = 0;

constexpr uint32_t kOptCount = 18;  // the settable options, 0 to 17
constexpr size_t kPtr = sizeof(void *);

void fail(const char *what, uint32_t optId) {
    fprintf(stderr, "options_fuzz: %s (option %u)\n", what, optId);
    abort();
}

void useMode(uint32_t mode) {
    if (gMode == mode) return;
    if (gMode != 0) QX_FB_uninitEng();
    if (QX_FB_initEng(mode, nullptr) != QX_FB_OK) fail("engine init failed", 0);
    gMode = mode;
}

void cleanup() {
    if (gMode != 0) QX_FB_uninitEng();
    DIR *d = opendir(gDir);
    if (d != nullptr) {
        while (struct dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            unlinkat(dirfd(d), e->d_name, 0);
        }
        closedir(d);
    }
    rmdir(gDir);
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A GUID text 8-4-4-4-12 in lower case, or "" when `t` is not one.
std::string normalGuid(const std::string &t) {
    if (t.size() != 36) return "";
    std::string out = t;
    for (size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !isHex(t[i])) return "";
        if (t[i] >= 'A' && t[i] <= 'F') out[i] = static_cast<char>(t[i] - 'A' + 'a');
    }
    return out;
}

std::string trimBlanks(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// The stored form of a parent-GUID list, or "" when it is refused.
std::string normalGuidList(const std::string &text) {
    std::string s = trimBlanks(text);
    if (!s.empty() && s.back() == ',') s = trimBlanks(s.substr(0, s.size() - 1));
    if (s.empty()) return "";
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t comma = s.find(',', start);
        const std::string part = trimBlanks(s.substr(start, comma - start));
        const std::string guid = normalGuid(part);
        if (guid.empty()) return "";
        if (!out.empty()) out += ',';
        out += guid;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// What every readable option holds, read through QX_FB_getCtxOpt, with a
// first call of a wrong size that must report the right one.
std::vector<std::string> readAll(QX_FB_CTX *ctx) {
    std::vector<std::string> values(kOptCount);
    for (uint32_t id = 0; id < kOptCount; ++id) {
        if (id == QX_FB_CTX_OPT_CERT) {
            char dummy[8];
            uint32_t size = sizeof dummy;
            if (QX_FB_getCtxOpt(ctx, id, dummy, &size) != QX_FB_ERR_OPTION_GET_UNSUPPORTED) {
                fail("CERT read back", id);
            }
            uint32_t n = 0;
            if (ctx->pCert != nullptr) std::memcpy(&n, ctx->pCert, sizeof n);
            values[id] = ctx->pCert == nullptr
                             ? std::string("unset")
                             : std::string(reinterpret_cast<const char *>(ctx->pCert) + 4, n);
            continue;
        }
        uint32_t size = 0;
        if (QX_FB_getCtxOpt(ctx, id, nullptr, &size) != QX_FB_ERR_OPTION_BUFFER_SIZE || size == 0 ||
            size > 4096) {
            fail("size query", id);
        }
        std::vector<char> buf(size + 1, '\x5A');
        const int32_t rc = QX_FB_getCtxOpt(ctx, id, buf.data(), &size);
        if (buf[size] != '\x5A') fail("read back past its size", id);
        if (rc == QX_FB_ERR_OPTION_NOT_SET) {
            values[id] = "unset";
        } else if (rc != QX_FB_OK) {
            fail("read back failed", id);
        } else if (id == QX_FB_CTX_OPT_GUID || id == QX_FB_CTX_OPT_PARENT_GUID) {
            values[id] = buf.data();
        } else {
            values[id].assign(buf.data(), size);
        }
    }
    uint32_t size = 0;
    if (QX_FB_getCtxOpt(ctx, QX_FB_CTX_OPT_QUEUE_STATUS, nullptr, &size) !=
            QX_FB_ERR_OPTION_BUFFER_SIZE ||
        size != sizeof(QX_FB_QUEUE_STATUS)) {
        fail("size query", QX_FB_CTX_OPT_QUEUE_STATUS);
    }
    QX_FB_QUEUE_STATUS st;
    if (QX_FB_getCtxOpt(ctx, QX_FB_CTX_OPT_QUEUE_STATUS, &st, &size) != QX_FB_OK ||
        st.entries != 0 || st.bytes != 0 || st.failedSteps != 0 || st.lastDeliveryTime != 0) {
        fail("queue status", QX_FB_CTX_OPT_QUEUE_STATUS);
    }
    return values;
}

bool isCallback(uint32_t id) {
    return id == QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC || id == QX_FB_CTX_OPT_PRE_FEEDBACK_FUNC ||
           id == QX_FB_CTX_OPT_POST_FEEDBACK_FUNC || id == QX_FB_CTX_OPT_POST_FEEDBACK_FUNC1;
}

std::string word(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

// The value an accepted set must read back as; sets *refused when the
// model refuses the data (the code is then not 0).
std::string expected(uint32_t id, const std::string &data, bool *refused) {
    *refused = false;
    const auto refuse = [&]() {
        *refused = true;
        return std::string();
    };
    uint32_t v = 0;
    if (data.size() == 4) std::memcpy(&v, data.data(), 4);
    switch (id) {
        case QX_FB_CTX_OPT_FBS_INFO: {
            if (data.size() != sizeof(FBS_INFO)) return refuse();
            FBS_INFO info;
            std::memcpy(&info, data.data(), sizeof info);
            info.host[256] = '\0';
            return std::string(reinterpret_cast<const char *>(&info), sizeof info);
        }
        case QX_FB_CTX_OPT_CERT:
            return data;
        case QX_FB_CTX_OPT_GUID: {
            const std::string text = data.substr(0, data.find('\0'));
            if (data.size() != 37 || text.size() != 36) return refuse();
            const std::string g = normalGuid(text);
            return g.empty() ? refuse() : g;
        }
        case QX_FB_CTX_OPT_PROXY_INFO: {
            if (data.size() != sizeof(PROXY_INFO)) return refuse();
            PROXY_INFO info;
            std::memcpy(&info, data.data(), sizeof info);
            info.host[256] = '\0';
            info.user[32] = '\0';
            info.password[64] = '\0';
            const size_t len = std::strlen(info.host);
            if (qxuf_convertIPv6Addr(info.host, static_cast<uint32_t>(len), nullptr, 0) == 1) {
                if (len > 254) return refuse();
                std::memmove(info.host + 1, info.host, len);
                info.host[0] = '[';
                info.host[len + 1] = ']';
                info.host[len + 2] = '\0';
            }
            return std::string(reinterpret_cast<const char *>(&info), sizeof info);
        }
        case QX_FB_CTX_OPT_DNS_TIMEOUT:
        case QX_FB_CTX_OPT_FBS_CONN_TIMEOUT:
        case QX_FB_CTX_OPT_FBS_TRANS_TIMEOUT:
        case QX_FB_CTX_OPT_BATCH_TIME_INTERVAL:
            if (data.size() != 4 || v > 86400) return refuse();
            return word(v);
        case QX_FB_CTX_OPT_BATCH_ENTRY_NUM:
            if (data.size() != 4 || v < 1 || v > 1000) return refuse();
            return word(v);
        case QX_FB_CTX_OPT_BATCH_POOL_SIZE:
        case QX_FB_CTX_OPT_OFF_HOUR:
        case QX_FB_CTX_OPT_RATE_LIMIT:
            if (data.size() != 4) return refuse();
            return word(v);
        case QX_FB_CTX_OPT_PARENT_GUID: {
            const std::string text = data.substr(0, data.find('\0'));
            if (text.size() + 1 != data.size() || text.size() < 36 || text.size() > 127) {
                return refuse();
            }
            const std::string list = normalGuidList(text);
            return list.empty() ? refuse() : list;
        }
        case QX_FB_CTX_OPT_NET_RETRY_NUM:
            if (data.size() != 4 || v > 1000) return refuse();
            return word(v);
        default:  // callbacks: the pointer itself is the data
            return "";
    }
}

void opSet(QX_FB_CTX *ctx, std::vector<std::string> *model, const uint8_t *&p,
           const uint8_t *end) {
    const uint32_t id = *p++ % (kOptCount + 2);
    size_t size = p < end ? *p++ : 0;
    if (id == QX_FB_CTX_OPT_CERT && end - p >= 2) {
        size |= static_cast<size_t>(p[0]) << 8 | static_cast<size_t>(p[1] & 0x1F) << 16;
        p += 2;
    }
    // Sizes near the structures' own are the interesting ones.
    if (size >= 0xF0 && id != QX_FB_CTX_OPT_CERT) {
        size = (id == QX_FB_CTX_OPT_PROXY_INFO ? sizeof(PROXY_INFO) : sizeof(FBS_INFO)) +
               (size & 0x0F) - 8;
    }
    std::string data(size, '\0');
    const size_t avail = std::min(size, static_cast<size_t>(end - p));
    std::memcpy(&data[0], p, avail);
    p += avail;

    if (isCallback(id)) {
        // A callback is never called here: a null pointer, or the address of
        // the data as a stand-in, with the fuzzer's size.
        const void *fn = size == 0 ? nullptr : data.data();
        const int32_t rc = QX_FB_setCtxOpt(ctx, id, fn, static_cast<uint32_t>(size));
        const bool ok = fn == nullptr || size == kPtr;
        if ((rc == QX_FB_OK) != ok) fail("callback option result", id);
        if (ok) (*model)[id] = std::string(reinterpret_cast<const char *>(&fn), kPtr);
        return;
    }
    // A shared context keeps its certificate in a mapping of fixed size,
    // made by the first set.
    const bool certTooLarge = id == QX_FB_CTX_OPT_CERT && ctx->bSharedRecord &&
                              ctx->pCert != nullptr && size + 4 > ctx->nCertCapacity;
    const int32_t rc = QX_FB_setCtxOpt(ctx, id, size == 0 ? nullptr : data.data(),
                                       static_cast<uint32_t>(size));
    if (id == QX_FB_CTX_OPT_QUEUE_STATUS) {
        if (rc != QX_FB_ERR_OPTION_GET_UNSUPPORTED) fail("read-only option set", id);
        return;
    }
    if (id >= kOptCount) {
        if (rc != QX_FB_ERR_OPTION_ID) fail("unknown option accepted", id);
        return;
    }
    if (size == 0) {
        if (rc == QX_FB_OK) fail("option without data accepted", id);
        return;
    }
    bool refused = false;
    std::string want = expected(id, data, &refused);
    if (certTooLarge) refused = true;
    if (refused != (rc != QX_FB_OK)) {
        fprintf(stderr, "options_fuzz: option %u of %zu bytes gave %d\n", id, size, rc);
        abort();
    }
    if (!refused) {
        (*model)[id] = want;
    } else if (id == QX_FB_CTX_OPT_NET_RETRY_NUM && rc == QX_FB_ERR_OPTION_RANGE) {
        (*model)[id] = word(3);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::snprintf(gDir, sizeof gDir, "/tmp/qxfb_fuzz_XXXXXX");
    if (mkdtemp(gDir) == nullptr) fail("mkdtemp failed", 0);
    atexit(cleanup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 8192) return 0;
    useMode((data[0] & 1) ? QX_FB_INIT_TYPE_SHARED : QX_FB_INIT_TYPE_PRIVATE);
    QX_FB_CTX *ctx = nullptr;
    if (QX_FB_allocCtx(gDir, &ctx) != QX_FB_OK) fail("context allocation failed", 0);
    std::vector<std::string> model = readAll(ctx);
    const uint8_t *p = data + 1;
    const uint8_t *end = data + size;
    while (p < end) {
        opSet(ctx, &model, p, end);
        if (readAll(ctx) != model) fail("options differ from the model", 0);
    }
    if (QX_FB_freeCtx(&ctx) != QX_FB_OK || ctx != nullptr) fail("freeing the context failed", 0);
    return 0;
}
