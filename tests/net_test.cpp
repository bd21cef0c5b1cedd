// Request settings of the feedback requests: tracing, capture, progress
// abort, limits, and the proxy kinds against real proxies (squid, dante) and
// the reference server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "fbs_server.h"
#include "proxy_fixture.h"
#include "qxfb_ctx.h"
#include "qxfb_net.h"

namespace {

using qxfbtest::DanteProxy;
using qxfbtest::DanteSocks5;
using qxfbtest::FbsServer;
using qxfbtest::SquidAuth;
using qxfbtest::SquidProxy;

// The last path part is 40 hex digits, the length of a SHA-1. The reference server has no such
// file, so a request that truly arrived shows as status 404, which the tests tell apart from a
// transfer that failed with status 0.
constexpr char kCheckPath[] = "/2.5/fb_file_check/sha1/0123456789abcdef0123456789abcdef01234567";
// The name also stands as literal text in the squid log marks and in the libcurl messages checked
// below, so a change here has to be made there too.
constexpr char kProxyUser[] = "fbuser";
constexpr char kProxyPassword[] = "Pr0xy-s3cret";

// Holds copies of the results, because get() may destroy the request and does free the capture
// before the caller looks at them.
struct Outcome {
    CURLcode rc;
    long status;
    // Response code of the proxy's answer to CONNECT, kept apart from the server's status: a
    // refused login gives 407 here while no server answer exists.
    long connectCode;
    std::string error;
    std::string body;
};

// Base64 of "user:password", as a Basic Proxy-Authorization would carry it.
std::string base64(const std::string &in) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Adding to i instead of subtracting from size() keeps inputs shorter than three bytes from
    // wrapping the unsigned length; for them the loop does not run.
    for (; i + 2 < in.size(); i += 3) {
        // Three bytes form one 24-bit number that is cut into four 6-bit indexes. "fbu" is
        // 0x666275, which gives 25, 38, 9 and 53, so "ZmJ1".
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                           (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte is left over: its 8 bits fill two characters, the missing low bits being zero, and
    // "f" becomes "Zg==". The proxy login used here has 19 bytes, so it ends this way, with i at
    // 18.
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        // Two bytes are left over: 16 bits fill three characters, and "fb" becomes "ZmI=".
        const unsigned v =
            (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    // When the length is a multiple of three, neither tail branch runs and no padding is added; an
    // empty input gives an empty string.
    return out;
}

// A context with FBS_INFO, CERT and GUID of the reference server.
class NetTest : public qxfbtest::EngineTest {
protected:
    // The context must exist before setServer() and the options, which all write to ctx_. A fatal
    // failure in SetUp keeps googletest from running the test body, so the tests can use ctx_
    // without checking it again.
    void SetUp() override {
        qxfbtest::EngineTest::SetUp();
        ctx_ = allocCtx();
        ASSERT_NE(nullptr, ctx_);
        FbsServer &server = FbsServer::shared();
        ASSERT_TRUE(server.running());
        setServer(server.port());
        const std::string &cert = server.container();
        ASSERT_FALSE(cert.empty());
        ASSERT_EQ(QX_FB_OK,
                  QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, cert.data(), static_cast<uint32_t>(cert.size())));
        ASSERT_EQ(QX_FB_OK,
                  QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_GUID, qxfbtest::kTestGuid, sizeof qxfbtest::kTestGuid));
    }

    // Can be called again later in a test: the new FBS_INFO replaces the address set in SetUp,
    // which is how the handshake tests point the context at a silent port.
    void setServer(uint16_t port) {
        FBS_INFO fbs = qxfbtest::makeFbsInfo("127.0.0.1", port);
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs));
    }
    // For options whose value is exactly one uint32_t. The log is printed on failure, since the
    // engine's reason for refusing a value would be there.
    void setU32(uint32_t opt, uint32_t value) {
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, opt, &value, sizeof value)) << log_.dump();
    }
    // Setting PROXY_INFO also puts the learned authentication mask back to every method, so a call
    // in the middle of a test discards what earlier requests found out.
    void setProxy(uint32_t type, uint16_t port, const std::string &user = "",
                  const std::string &password = "") {
        PROXY_INFO proxy = qxfbtest::makeProxyInfo(type, "127.0.0.1", port, user, password);
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_PROXY_INFO, &proxy, sizeof proxy));
    }
    // Reads the mask under the context's option lock, because a request writes the method it
    // learned back into this same field.
    uint32_t authMask() {
        CtxOptLock lock(ctx_);
        return ctx_->nProxyAuthMask;
    }

    // One GET of the file check (404 from the server: it holds nothing).
    Outcome get(NetRequest &req, NetTrace trace = NetTrace::kLog, const char *path = kCheckPath) {
        // The leading 1 asks the write callback to keep the body; with 0 the data is accepted and
        // dropped. The request holds a pointer to this local, so the transfer has to be finished
        // before the function returns.
        FbRespCapture capture{1, nullptr, 0};
        NetRequestSetup setup;
        setup.path = path;
        setup.trace = trace;
        setup.capture = &capture;
        // EXPECT is used because ASSERT returns without a value and cannot be used in a function
        // that returns an Outcome. A failed prepare is therefore reported, and the code goes on to
        // perform.
        EXPECT_EQ(QX_FB_OK, req.prepare(ctx_, setup));
        Outcome out{};
        // The connect code and error text describe the last transfer, so they are read after
        // perform and not before.
        out.rc = req.perform(&out.status);
        out.connectCode = req.connectCode();
        out.error = req.errorText();
        // bodyLen counts the trailing NUL, hence the minus one: 20 stored bytes give a
        // 19-character string. Without any body the pointer stays null and the length 0, where the
        // subtraction would wrap around.
        if (capture.body != nullptr)
            out.body.assign(reinterpret_cast<char *>(capture.body), capture.bodyLen - 1);
        qx_fb_freeCapture(&capture);
        return out;
    }
    // For tests that need just the result. The request lives in this call alone, so it is gone,
    // along with its connection, by the time the caller goes on.
    Outcome get(NetTrace trace = NetTrace::kLog, const char *path = kCheckPath) {
        NetRequest req;
        EXPECT_EQ(QX_FB_OK, req.init());
        return get(req, trace, path);
    }

    std::vector<std::string> debugTraceLines() const {
        std::vector<std::string> out;
        for (const auto &r : log_.records()) {
            // Searching backwards from position 0 can match at the very start only, which makes
            // this a starts-with test and leaves out lines that merely mention the prefix.
            if (r.text.rfind("[DEBUG][LIBCURL] ", 0) == 0) out.push_back(r.text);
        }
        return out;
    }
};

// ---------------------------------------------------------------------------
// Callbacks on their own

TEST(NetCallbacks, CaptureAppendsBodyWithTrailingNul) {
    // Two writes must join into one string: 5 and 14 bytes make 19, and the NUL brings bodyLen to
    // 20. The callback has to return the size it was offered, because libcurl treats a different
    // count as a write error and ends the transfer.
    FbRespCapture keep{1, nullptr, 0};
    char a[] = "Limit";
    char b[] = "RequestBody=50";
    EXPECT_EQ(5u, _curl_writefunction(a, 1, 5, &keep));
    EXPECT_EQ(14u, _curl_writefunction(b, 1, 14, &keep));
    ASSERT_NE(nullptr, keep.body);
    EXPECT_EQ(20u, keep.bodyLen);
    EXPECT_STREQ("LimitRequestBody=50", reinterpret_cast<char *>(keep.body));
    qx_fb_freeCapture(&keep);
    EXPECT_EQ(nullptr, keep.body);

    // With keeping turned off the callback still reports all 5 bytes as taken, so the transfer
    // goes on, but nothing is allocated.
    FbRespCapture drop{0, nullptr, 0};
    EXPECT_EQ(5u, _curl_writefunction(a, 1, 5, &drop));
    EXPECT_EQ(nullptr, drop.body);
    EXPECT_EQ(0u, drop.bodyLen);
}

TEST(NetCallbacks, CaptureKeepsOnlyABoundedPrefix) {
    // A 1 MiB answer in libcurl-sized pieces: only its start is kept.
    FbRespCapture keep{1, nullptr, 0};
    std::string piece(16384, 'x');
    // Copies the 19 characters without their NUL, so the 'x' filling follows directly. The
    // comparison of 22 bytes below thus covers the text and three filling characters.
    std::memcpy(&piece[0], "LimitRequestBody=77", 19);
    // 64 pieces of 16384 bytes make 1048576 bytes. The marker is in the first piece only, as the
    // buffer is refilled after each call, and every call must return the full size even when its
    // data is no longer kept.
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(piece.size(), _curl_writefunction(&piece[0], 1, piece.size(), &keep));
        piece.assign(16384, static_cast<char>('a' + i % 26));
    }
    ASSERT_NE(nullptr, keep.body);
    // The upper bound leaves room for 8192 body bytes and the NUL. The lower bound makes sure that
    // a useful start of the answer is kept and not just a few bytes.
    EXPECT_LE(keep.bodyLen, 8193u);
    EXPECT_GE(keep.bodyLen, 64u);
    EXPECT_EQ(0, std::memcmp(keep.body, "LimitRequestBody=77xxx", 22));
    EXPECT_EQ('\0', keep.body[keep.bodyLen - 1]);
    qx_fb_freeCapture(&keep);
}

TEST(NetCallbacks, DebugFunctionLeavesOutUserNames) {
    qxfbtest::LogCapture log;
    for (const char *text : {"Proxy auth using Basic with user 'fbuser'\n",
                             "Server auth using Digest with user 'fbuser'\n"}) {
        // The callback takes a non-const char pointer and a length, so the literal is copied into
        // a writable buffer first.
        char line[128];
        std::snprintf(line, sizeof line, "%s", text);
        EXPECT_EQ(0, _curl_debugfunction(nullptr, CURLINFO_TEXT, line, std::strlen(line), nullptr));
    }
    // Each message stays in the log but ends before " with user", so the method can be seen
    // without the name. The line break at the end is gone as well.
    ASSERT_EQ(2u, log.records().size()) << log.dump();
    EXPECT_EQ("[DEBUG][LIBCURL] Proxy auth using Basic", log.records()[0].text);
    EXPECT_EQ("[DEBUG][LIBCURL] Server auth using Digest", log.records()[1].text);
}

TEST(NetCallbacks, DebugFunctionLogsOnlyInformationalText) {
    qxfbtest::LogCapture log;
    char text[] = "Connected to 127.0.0.1\n";
    // A sample with a credential in it: if headers were ever logged, the record count below would
    // show it.
    char header[] = "CONNECT 127.0.0.1:1 HTTP/1.1\r\nProxy-Authorization: Basic Zm9vOmJhcg==\r\n\r\n";
    char data[] = "payload";
    EXPECT_EQ(0, _curl_debugfunction(nullptr, CURLINFO_TEXT, text, std::strlen(text), nullptr));
    // Twelve calls with the six other info types must leave no record, and each must still return
    // 0, as libcurl demands of a debug callback. The single record expected afterwards comes from
    // the text message above.
    for (curl_infotype type : {CURLINFO_HEADER_OUT, CURLINFO_HEADER_IN, CURLINFO_DATA_OUT, CURLINFO_DATA_IN,
                               CURLINFO_SSL_DATA_OUT, CURLINFO_SSL_DATA_IN}) {
        EXPECT_EQ(0, _curl_debugfunction(nullptr, type, header, std::strlen(header), nullptr));
        EXPECT_EQ(0, _curl_debugfunction(nullptr, type, data, std::strlen(data), nullptr));
    }
    ASSERT_EQ(1u, log.records().size()) << log.dump();
    EXPECT_EQ("[DEBUG][LIBCURL] Connected to 127.0.0.1", log.records()[0].text);
    EXPECT_EQ(QX_FB_LOG_DEBUG, log.records()[0].level);
}

TEST(NetLimits, RateLimitIsComputedIn64Bits) {
    struct Case {
        uint32_t kib;
        curl_off_t bytes;
    };
    // The values sit around the 32-bit borders. 2097151 KiB is the last one below 2^31 bytes,
    // while 4194304 KiB is exactly 2^32 and would become 0 in 32 bits, which libcurl reads as no
    // limit at all. The largest option value gives 4398046510080.
    const Case cases[] = {
        {0, 0}, {32, 32768}, {2097151, 2147482624LL}, {4194304, 4294967296LL}, {0xFFFFFFFFu, 4398046510080LL},
    };
    for (const Case &c : cases) EXPECT_EQ(c.bytes, qx_fb_rateLimitBytes(c.kib)) << c.kib;
}

TEST(NetLimits, TransferLimitCountsAfterTheConnectionLimit) {
    struct Case {
        uint32_t conn, trans;
        long connect, total;
    };
    // libcurl's total timeout starts with the connection phase, so the connection limit is added
    // to the transfer limit: 10 and 300 give 310. A total of 0 means unlimited to libcurl, so a
    // transfer limit of 0 must stay 0 and not turn into 10.
    const Case cases[] = {
        {10, 300, 10, 310},
        {1, 1, 1, 2},
        {0, 300, 0, QXFB_CURL_DEFAULT_CONNECT_TIMEOUT + 300},  // libcurl's own connection limit
        {10, 0, 10, 0},                                        // no transfer limit
        {86400, 86400, 86400, 172800},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.connect, qx_fb_connectTimeoutSeconds(c.conn)) << c.conn;
        EXPECT_EQ(c.total, qx_fb_transferTimeoutSeconds(c.conn, c.trans)) << c.conn << "/" << c.trans;
    }
}

// ---------------------------------------------------------------------------
// Settings taken from the context

TEST_F(NetTest, SettingsComeFromTheContextOptions) {
    // 4194304 KiB per second is 4294967296 bytes per second, and the one option is expected in
    // both the send and the receive speed.
    setU32(QX_FB_CTX_OPT_RATE_LIMIT, 4194304);
    setU32(QX_FB_CTX_OPT_FBS_CONN_TIMEOUT, 7);
    setU32(QX_FB_CTX_OPT_FBS_TRANS_TIMEOUT, 60);
    setU32(QX_FB_CTX_OPT_DNS_TIMEOUT, 3);
    // Nothing is sent in this test. prepare() alone fills settings() and url(), so they can be
    // checked without a transfer.
    NetRequest req;
    ASSERT_EQ(QX_FB_OK, req.init());
    NetRequestSetup setup;
    setup.path = "/2.5/fb_blob";
    ASSERT_EQ(QX_FB_OK, req.prepare(ctx_, setup));
    const NetSettings &s = req.settings();
    EXPECT_EQ(4294967296LL, s.maxSendSpeed);
    EXPECT_EQ(4294967296LL, s.maxRecvSpeed);
    EXPECT_EQ(7, s.connectTimeout);
    // The 7 seconds for connecting and the 60 for the transfer, added up.
    EXPECT_EQ(67, s.timeout);
    EXPECT_EQ(3u, s.dnsTimeout);
    EXPECT_EQ(0u, s.proxyType);
    // -1 means that no proxy kind was handed to libcurl. Unknown proxy types give the same value
    // in the proxy cases further down.
    EXPECT_EQ(-1, s.curlProxyType);
    EXPECT_EQ("https://127.0.0.1:" + std::to_string(FbsServer::shared().port()) + "/2.5/fb_blob",
              std::string(req.url()));

    // Defaults: 32 KiB/s, 10 s + 300 s.
    QX_FB_CTX *other = nullptr;
    qxfbtest::TempDir dir;
    ASSERT_EQ(QX_FB_OK, QX_FB_allocCtx(dir.path().c_str(), &other));
    NetRequest def;
    ASSERT_EQ(QX_FB_OK, def.init());
    // The second context has had no option set, so what prepare() stores here are the built-in
    // values. The setup is reused as it is, since it holds nothing tied to the first context.
    ASSERT_EQ(QX_FB_OK, def.prepare(other, setup));
    EXPECT_EQ(32768, def.settings().maxSendSpeed);
    EXPECT_EQ(10, def.settings().connectTimeout);
    EXPECT_EQ(310, def.settings().timeout);
    ASSERT_EQ(QX_FB_OK, QX_FB_freeCtx(&other));
}

TEST_F(NetTest, UrlHostAndPortCanBeReplaced) {
    struct Case {
        const char *host;
        int32_t port;
        const char *path;
        std::string url;
    };
    const std::string fbsPort = std::to_string(FbsServer::shared().port());
    // A null host and the FBS port value take both parts from FBS_INFO. The HTTPS default leaves
    // the port out of the URL, and another positive number is written after the host.
    const Case cases[] = {
        {nullptr, QXFB_NET_PORT_FBS, kCheckPath, "https://127.0.0.1:" + fbsPort + kCheckPath},
        {"fbs-cfg.localhost", QXFB_NET_PORT_HTTPS_DEFAULT, "/conf/schema1",
         "https://fbs-cfg.localhost/conf/schema1"},
        {"fbs-cfg.localhost", 8443, "/conf/x", "https://fbs-cfg.localhost:8443/conf/x"},
    };
    for (const Case &c : cases) {
        NetRequest req;
        ASSERT_EQ(QX_FB_OK, req.init());
        NetRequestSetup setup;
        setup.host = c.host;
        setup.port = c.port;
        setup.path = c.path;
        ASSERT_EQ(QX_FB_OK, req.prepare(ctx_, setup));
        EXPECT_EQ(c.url, std::string(req.url()));
    }

    // A URL hook's failure is handed back as it is.
    NetRequest req;
    ASSERT_EQ(QX_FB_OK, req.init());
    NetRequestSetup setup;
    // The hook fails without writing to the buffer. prepare() has to return this very code, so
    // that a caller can tell the hook's reason from a network error.
    setup.url = [](const QX_FB_CTX *, char *, size_t, void *) -> int32_t { return QX_FB_ERR_CFG_CACHE; };
    EXPECT_EQ(QX_FB_ERR_CFG_CACHE, req.prepare(ctx_, setup));

    // A path that does not fit the URL buffer is not cut: the request fails
    // without being sent.
    const std::string longPath = "/" + std::string(QXFB_URL_SIZE, 'a');
    NetRequest tooLong;
    ASSERT_EQ(QX_FB_OK, tooLong.init());
    // get() expects prepare() to succeed even here, so the error has to come out of perform(),
    // with status 0 because no answer was received.
    const Outcome out = get(tooLong, NetTrace::kLog, longPath.c_str());
    EXPECT_EQ(CURLE_URL_MALFORMAT, out.rc);
    EXPECT_EQ(0, out.status);
}

// The size travels with the pointer so that the body does not depend on a terminating NUL.
struct PostBody {
    const char *data;
    curl_off_t size;
};

// An apply hook: prepare() is given it with applyArg, which must point to a PostBody. The options
// are set in turn, and the first failure skips the rest and is returned.
CURLcode applyPost(CURL *curl, QX_FB_CTX *, void *arg) {
    const auto *body = static_cast<const PostBody *>(arg);
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the data, so the buffer has to stay valid until
    // the transfer is over.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data);
    // Without an explicit size libcurl would measure the data with strlen and stop at the first
    // zero byte. The _LARGE option expects a curl_off_t, which is the type of the field.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, body->size);
    return rc;
}

TEST_F(NetTest, PostCarriesOnlyTheLibraryHeaders) {
    static const char kRecord[] = "BSize=3\nSID=1\n\nabc";
    // The minus one leaves out the literal's NUL: 18 bytes are sent, the number that returns in
    // body_size and Content-Length below.
    PostBody body{kRecord, static_cast<curl_off_t>(sizeof kRecord - 1)};
    FbsServer &server = FbsServer::shared();
    // The server is shared between tests, so requests are counted from the number it already holds
    // and not from zero.
    const size_t before = server.requests().size();
    NetRequest req;
    ASSERT_EQ(QX_FB_OK, req.init());
    FbRespCapture capture{0, nullptr, 0};
    NetRequestSetup setup;
    setup.path = "/2.5/fb_blob";
    setup.capture = &capture;
    setup.apply = applyPost;
    setup.applyArg = &body;
    ASSERT_EQ(QX_FB_OK, req.prepare(ctx_, setup));
    long status = 0;
    ASSERT_EQ(CURLE_OK, req.perform(&status)) << req.errorText();
    EXPECT_EQ(200, status);
    EXPECT_EQ(nullptr, capture.body);

    const std::vector<std::string> requests = server.requests(before + 1);
    ASSERT_EQ(before + 1, requests.size());
    const std::string &r = requests.back();
    EXPECT_EQ("POST", qxfbtest::jsonField(r, "method"));
    EXPECT_EQ(std::to_string(sizeof kRecord - 1), qxfbtest::jsonField(r, "body_size")) << r;
    // No user agent, cookie or other header of the engine's own.
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // The text covers the complete header list with its outer brackets, so an added, missing or
    // reordered header breaks the match. The host is inserted separately because the server's port
    // is known only at run time.
    EXPECT_NE(std::string::npos, r.find(R"("headers": [["Host", ")" + host +
                                        R"("], ["Accept", "*/*"], ["Content-Length", "18"], )"
                                        R"(["Content-Type", "application/x-www-form-urlencoded"]])"))
        << r;
}

// ---------------------------------------------------------------------------
// Tracing

// Records which messages the engine offers to the host and which pass.
struct FilterLog {
    // The log callbacks carry no user pointer, so what they record has to be static. The mutex
    // guards both lists, as messages may come from more than one thread.
    static std::mutex mutex;
    static std::vector<std::string> offeredDebug;  // function names of DEBUG messages offered
    static std::vector<std::string> written;
    static int filter(int level, const char *, int, const char *function) {
        if (level == QX_FB_LOG_DEBUG) {
            if (function != nullptr) {
                std::lock_guard<std::mutex> lock(mutex);
                offeredDebug.push_back(function);
            }
            // Returning 0 rejects a DEBUG message after its function name was noted; other levels
            // get 1 and pass on to writer().
            return 0;
        }
        return 1;
    }
    static int writer(int, const char *, const char *, int, const char *, int, const char *message,
                      int length) {
        std::lock_guard<std::mutex> lock(mutex);
        // The message comes with its length, which is used instead of relying on a terminating
        // NUL.
        written.emplace_back(message, static_cast<size_t>(length));
        return 0;
    }
};
std::mutex FilterLog::mutex;
std::vector<std::string> FilterLog::offeredDebug;
std::vector<std::string> FilterLog::written;

TEST_F(NetTest, DebugFilteredOutMeansNoTracing) {
    SquidProxy squid(SquidAuth::kBasic, kProxyUser, kProxyPassword);
    std::string error;
    ASSERT_TRUE(squid.start(&error)) << error;
    // The filter has to be in place before the first request is prepared, because the decision to
    // trace depends on whether DEBUG messages would pass.
    ASSERT_EQ(QX_FB_OK, QX_FB_initLog(1, FilterLog::writer, FilterLog::filter));
    {
        NetRequest req;
        ASSERT_EQ(QX_FB_OK, req.init());
        // get() asks for NetTrace::kLog by default, yet tracing must stay off because the host's
        // filter rejects DEBUG.
        const Outcome out = get(req);
        EXPECT_EQ(CURLE_OK, out.rc) << out.error;
        EXPECT_EQ(404, out.status);
        EXPECT_FALSE(req.settings().tracing);
        EXPECT_FALSE(req.settings().sniffProxyAuth);
    }
    // Through an HTTP proxy the hook looks at the outgoing headers for the
    // method, and still traces nothing.
    setProxy(QX_FB_PROXY_HTTP, squid.port(), kProxyUser, kProxyPassword);
    {
        NetRequest req;
        ASSERT_EQ(QX_FB_OK, req.init());
        const Outcome out = get(req);
        EXPECT_EQ(CURLE_OK, out.rc) << out.error;
        EXPECT_EQ(404, out.status);
        EXPECT_FALSE(req.settings().tracing);
        // Looking at headers is separate from tracing: it is on because an HTTP proxy with a login
        // is set. The Basic mask below shows that the method was really learned that way.
        EXPECT_TRUE(req.settings().sniffProxyAuth);
        EXPECT_EQ(CURLAUTH_BASIC, authMask());
    }
    std::lock_guard<std::mutex> lock(FilterLog::mutex);
    // _curl_debugfunction would have offered its DEBUG lines to the filter.
    for (const std::string &f : FilterLog::offeredDebug) EXPECT_NE("_curl_debugfunction", f);
    for (const std::string &w : FilterLog::written)
        EXPECT_EQ(std::string::npos, w.find("[DEBUG][LIBCURL]")) << w;
}

TEST_F(NetTest, DebugTraceCarriesNoProxyCredentials) {
    SquidProxy squid(SquidAuth::kBasic, kProxyUser, kProxyPassword);
    std::string error;
    ASSERT_TRUE(squid.start(&error)) << error;
    setProxy(QX_FB_PROXY_HTTP, squid.port(), kProxyUser, kProxyPassword);

    NetRequest req;
    ASSERT_EQ(QX_FB_OK, req.init());
    const Outcome out = get(req);
    ASSERT_EQ(CURLE_OK, out.rc) << out.error << log_.dump();
    EXPECT_EQ(404, out.status);
    EXPECT_TRUE(req.settings().tracing);

    const std::vector<std::string> lines = debugTraceLines();
    EXPECT_GT(lines.size(), 3u);
    // Proves that the trace covers the exchange with the proxy. Without such a line, finding no
    // credentials would mean nothing.
    bool sawTunnel = false;
    for (const std::string &l : lines) {
        if (l.find("proxy tunnel") != std::string::npos) sawTunnel = true;
    }
    EXPECT_TRUE(sawTunnel) << log_.dump();
    // The Basic login is sent in this encoded form, so a search for the plain password alone would
    // miss a logged header.
    const std::string basic = base64(std::string(kProxyUser) + ":" + kProxyPassword);
    // Goes through every captured record, not just the libcurl lines, since a credential could
    // also appear in a message of the engine itself.
    for (const auto &r : log_.records()) {
        EXPECT_EQ(std::string::npos, r.text.find("Proxy-Authorization")) << r.text;
        EXPECT_EQ(std::string::npos, r.text.find("Authorization:")) << r.text;
        EXPECT_EQ(std::string::npos, r.text.find(kProxyPassword)) << r.text;
        EXPECT_EQ(std::string::npos, r.text.find(basic)) << r.text;
        EXPECT_EQ(std::string::npos, r.text.find(kProxyUser)) << r.text;
        if (r.text.rfind("[DEBUG][LIBCURL] ", 0) == 0) {
            EXPECT_EQ("_curl_debugfunction", r.function);
            EXPECT_NE('\n', r.text.back());
        }
    }
}

TEST_F(NetTest, ResetRequestRunsAgainWithoutTracing) {
    const size_t before = FbsServer::shared().requests().size();
    NetRequest req;
    ASSERT_EQ(QX_FB_OK, req.init());
    Outcome out = get(req, NetTrace::kLog);
    ASSERT_EQ(CURLE_OK, out.rc) << out.error;
    EXPECT_EQ(404, out.status);
    const size_t traced = debugTraceLines().size();
    EXPECT_GT(traced, 0u);

    // After a reset the same object goes through prepare() and perform() again, and the new trace
    // mode must win over the old one. The unchanged line count shows that no debug hook kept
    // logging.
    req.reset();
    out = get(req, NetTrace::kOff);
    ASSERT_EQ(CURLE_OK, out.rc) << out.error;
    EXPECT_EQ(404, out.status);
    EXPECT_FALSE(req.settings().tracing);
    EXPECT_EQ(traced, debugTraceLines().size());
    EXPECT_EQ(before + 2, FbsServer::shared().requests(before + 2).size());
}

TEST_F(NetTest, CapturedBodyReachesTheCaller) {
    FbsServer &server = FbsServer::shared();
    // Gives the 404 answer a body for one request, as a server may explain a refusal there. The
    // text must arrive whole, without the NUL that the capture adds.
    server.control(R"({"set": {"file_check": {"body": "LimitRequestBody=50", "times": 1}}})");
    const Outcome out = get();
    ASSERT_EQ(CURLE_OK, out.rc) << out.error;
    EXPECT_EQ(404, out.status);
    EXPECT_EQ("LimitRequestBody=50", out.body);
}

// ---------------------------------------------------------------------------
// Stop request and limits

TEST_F(NetTest, StopRequestAbortsARunningRequest) {
    FbsServer &server = FbsServer::shared();
    server.control(R"({"set": {"file_check": {"delay": 60, "times": 1}}})");
    // get() blocks this thread until the transfer ends, so the flag is raised from a second one.
    // The pause lets the request get under way first.
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        qx_fb_setStopRequest(ctx_, 1);
    });
    const Outcome out = get();
    // Joining before the flag is cleared keeps the order fixed; otherwise the thread could set it
    // again after the clear and abort the next request.
    stopper.join();
    qx_fb_setStopRequest(ctx_, 0);
    // libcurl gives this code when the progress callback returns a non-zero value, so it shows
    // that the callback ended the transfer and not a timeout.
    EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, out.rc) << out.error;
    EXPECT_EQ(QX_FB_ERR_NET_TRANSFER, qx_fb_netTransferCode(out.rc));

    // With the flag clear, progress goes on.
    EXPECT_EQ(0, _curl_progressfunction(ctx_, 0, 0, 0, 0));
    qx_fb_setStopRequest(ctx_, 1);
    EXPECT_NE(0, _curl_progressfunction(ctx_, 0, 0, 0, 0));
    qx_fb_setStopRequest(ctx_, 0);
}

TEST_F(NetTest, TransferLimitEndsAStalledResponse) {
    FbsServer &server = FbsServer::shared();
    // Headers with the length at once, then the body at 20 bytes a second.
    server.control(R"({"set": {"file_check": {"body": ")" + std::string(4000, 'x') +
                   R"(", "write_rate": 20, "times": 1}}})");
    // The two limits add up to 2 seconds in total, while 4000 bytes at 20 a second would need 200
    // seconds.
    setU32(QX_FB_CTX_OPT_FBS_CONN_TIMEOUT, 1);
    setU32(QX_FB_CTX_OPT_FBS_TRANS_TIMEOUT, 1);
    const Outcome out = get();
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, out.rc) << out.error;
    EXPECT_EQ(0u, out.error.rfind("Operation timed out after ", 0)) << out.error;
    // libcurl can name the expected size because the headers with the length arrived before the
    // body stalled.
    EXPECT_NE(std::string::npos, out.error.find(" out of 4000 bytes received")) << out.error;
    EXPECT_TRUE(log_.contains("[DEBUG][LIBCURL] Operation timed out after ")) << log_.dump();
}

TEST_F(NetTest, TransferLimitEndsAServerThatNeverAnswers) {
    FbsServer &server = FbsServer::shared();
    server.control(R"({"set": {"file_check": {"delay": 60, "times": 1}}})");
    // Again 2 seconds in total, but here no header arrives. The connection itself succeeds, so the
    // total limit and not the connection limit has to end the wait.
    setU32(QX_FB_CTX_OPT_FBS_CONN_TIMEOUT, 1);
    setU32(QX_FB_CTX_OPT_FBS_TRANS_TIMEOUT, 1);
    const Outcome out = get();
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, out.rc) << out.error;
    // Only the start of the message is compared, since without an answer there is no expected size
    // to name.
    EXPECT_EQ(0u, out.error.rfind("Operation timed out after ", 0)) << out.error;
}

// A TCP listener that never accepts: the kernel completes the handshake, and
// the ClientHello is never answered.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves port 0, which lets the kernel pick a free one; getsockname()
        // then reads back which it was.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The calls run in this order and stop at the first failure, leaving port_ at 0. Tests
        // check for that value before using the listener.
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            ::listen(fd_, 16) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

TEST_F(NetTest, StopRequestAbortsAHandshakeThatNeverAnswers) {
    SilentListener silent;
    ASSERT_NE(0, silent.port());
    setServer(silent.port());
    setU32(QX_FB_CTX_OPT_FBS_CONN_TIMEOUT, 86400);  // only the stop request can end it
    // As above, the flag comes from another thread, but this time during the TLS handshake: the
    // progress callback has to be called in that phase too, not only while data flows.
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        qx_fb_setStopRequest(ctx_, 1);
    });
    const Outcome out = get();
    stopper.join();
    qx_fb_setStopRequest(ctx_, 0);
    EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, out.rc) << out.error;
}

TEST_F(NetTest, ConnectionLimitBoundsATlsHandshakeThatNeverAnswers) {
    SilentListener silent;
    ASSERT_NE(0, silent.port());
    setServer(silent.port());
    setU32(QX_FB_CTX_OPT_FBS_CONN_TIMEOUT, 1);
    // The total would be 3601 seconds, so an end after about one second can come from the
    // connection limit alone. libcurl counts the TLS handshake as part of connecting.
    setU32(QX_FB_CTX_OPT_FBS_TRANS_TIMEOUT, 3600);  // only the connection limit can end it
    const Outcome out = get();
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, out.rc) << out.error;
    EXPECT_EQ(0, out.status);
    // The message names the phase, which tells this timeout apart from the "Operation timed out
    // after" of the total limit.
    EXPECT_NE(std::string::npos, out.error.find("SSL connection timeout")) << out.error;
}

// ---------------------------------------------------------------------------
// Proxies

// Sets every proxy variable of the environment for the test's lifetime.
class ProxyEnvironment {
public:
    ProxyEnvironment(const std::string &proxy, const std::string &noProxy) {
        for (const char *name : kNames) ::setenv(name, proxy.c_str(), 1);
        ::setenv("no_proxy", noProxy.c_str(), 1);
        ::setenv("NO_PROXY", noProxy.c_str(), 1);
    }
    // Runs at the end of the scope, also when a failed ASSERT leaves early, so the variables do
    // not reach the tests that follow in this process.
    ~ProxyEnvironment() {
        for (const char *name : kNames) ::unsetenv(name);
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
    }

private:
    // Upper-case HTTP_PROXY is absent because libcurl deliberately ignores it and reads that one
    // in lower case only.
    static constexpr const char *kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                             "ALL_PROXY"};
};

TEST_F(NetTest, EnvironmentProxiesAreNotUsedWithoutProxy) {
    SquidProxy squid(SquidAuth::kNone);
    std::string error;
    ASSERT_TRUE(squid.start(&error)) << error;
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(FbsServer::shared().port());
    const size_t before = FbsServer::shared().requests().size();

    {
        // A proxy that refuses every connection: using it would fail.
        ProxyEnvironment env("http://127.0.0.1:" + std::to_string(qxfbtest::freeLoopbackPort()), "");
        const Outcome out = get();
        EXPECT_EQ(CURLE_OK, out.rc) << out.error;
        EXPECT_EQ(404, out.status);
    }
    {
        // A working proxy: its log shows only the request that was sent
        // through it on purpose afterwards.
        ProxyEnvironment env("http://127.0.0.1:" + std::to_string(squid.port()), "");
        Outcome out = get();
        EXPECT_EQ(CURLE_OK, out.rc) << out.error;
        EXPECT_EQ(404, out.status);
        // From here on the proxy is wanted. The request before this line must be missing from
        // squid's log, and the next one must be in it.
        setProxy(QX_FB_PROXY_HTTP, squid.port());
        out = get();
        EXPECT_EQ(CURLE_OK, out.rc) << out.error;
        // Waits until the tunnel is logged before counting, as the entry may be written after the
        // request has ended. A count of 1 then means that the earlier request went directly.
        ASSERT_TRUE(squid.waitForLog(connect)) << squid.log();
        EXPECT_EQ(1, squid.countLog("CONNECT ")) << squid.log();
    }
    // All three requests reached the server, two directly and one through squid.
    EXPECT_EQ(before + 3, FbsServer::shared().requests(before + 3).size());
}

enum class ProxyServer { kSquidOpen, kSquidBasic, kSquidDigest, kDanteOpen, kDanteUser };

struct ProxyCase {
    const char *name;
    ProxyServer server;
    // A plain number and not one of the named kinds, so that the table can also hold values
    // without a constant, such as 4 and 77.
    uint32_t type;
    const char *user;
    const char *password;
    // squid: what follows the destination in the access log line; dante:
    // the start of the connection's log line, besides the destination
    const char *logMark;
    long curlProxyType;
};

// googletest finds this by overload and prints the case name in messages instead of the raw bytes
// of the struct.
void PrintTo(const ProxyCase &c, std::ostream *os) {
    *os << c.name;
}

class ProxyPathTest : public NetTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyPathTest, RequestGoesThroughTheProxy) {
    const ProxyCase &c = GetParam();
    // Exactly one of the two is created by the switch, and the base pointer then gives the rest of
    // the test one way to reach port and log. Ownership stays here, so the process object lives
    // until the test ends.
    std::unique_ptr<SquidProxy> squid;
    std::unique_ptr<DanteProxy> dante;
    qxfbtest::ProxyProcess *proxy = nullptr;
    std::string error;
    switch (c.server) {
        case ProxyServer::kSquidOpen:
            squid = std::make_unique<SquidProxy>(SquidAuth::kNone);
            break;
        case ProxyServer::kSquidBasic:
            squid = std::make_unique<SquidProxy>(SquidAuth::kBasic, kProxyUser, kProxyPassword);
            break;
        case ProxyServer::kSquidDigest:
            squid = std::make_unique<SquidProxy>(SquidAuth::kDigest, kProxyUser, kProxyPassword);
            break;
        case ProxyServer::kDanteOpen:
            dante = std::make_unique<DanteProxy>(DanteSocks5::kNoAuth);
            break;
        case ProxyServer::kDanteUser:
            dante = std::make_unique<DanteProxy>(DanteSocks5::kUsername);
            break;
    }
    if (squid) {
        ASSERT_TRUE(squid->start(&error)) << error;
        proxy = squid.get();
    } else {
        ASSERT_TRUE(dante->start(&error)) << error;
        proxy = dante.get();
    }
    // The port is taken after start() has succeeded. The environment set below names a dead proxy
    // and a no_proxy of "*", which matches every host, so either being honoured would show as an
    // error or a missing log line.
    setProxy(c.type, proxy->port(), c.user, c.password);
    // Not even no_proxy of the environment may send it around the proxy.
    ProxyEnvironment env("http://127.0.0.1:" + std::to_string(qxfbtest::freeLoopbackPort()), "*");

    {
        NetRequest req;
        ASSERT_EQ(QX_FB_OK, req.init());
        const Outcome out = get(req);
        ASSERT_EQ(CURLE_OK, out.rc) << out.error << "\n" << proxy->log();
        EXPECT_EQ(404, out.status);
        // The setting keeps the type as it was given, even an unknown one; what libcurl was told
        // is in the separate value below.
        EXPECT_EQ(c.type, req.settings().proxyType);
        EXPECT_EQ(c.curlProxyType, req.settings().curlProxyType);
    }  // the connection ends here; squid logs a tunnel when it closes

    const std::string port = std::to_string(FbsServer::shared().port());
    if (squid) {
        // For an open squid the line ends in " - HIER_DIRECT", the dash standing for no logged-in
        // user, and with a login the user name takes its place. Finding the right mark thus also
        // proves which authentication took place.
        const std::string line = "CONNECT 127.0.0.1:" + port + c.logMark;
        ASSERT_TRUE(proxy->waitForLog(line)) << proxy->log();
        EXPECT_EQ(1, proxy->countLog(line)) << proxy->log();
    } else {
        // dante numbers its socks rules: 1 is SOCKS5, 2 is SOCKS4.
        const std::string dest = "127.0.0.1." + port;
        ASSERT_TRUE(proxy->waitForLog(dest)) << proxy->log();
        EXPECT_EQ(1, proxy->countLog(c.logMark, dest)) << proxy->log();
    }
}

// The cases with a user at an open proxy check that unneeded credentials do no harm: squid still
// logs a dash. The user names inside the marks are literal text and must agree with kProxyUser and
// DanteProxy::kUser.
const ProxyCase kProxyCases[] = {
    {"HttpNoAuth", ProxyServer::kSquidOpen, QX_FB_PROXY_HTTP, "", "", " - HIER_DIRECT", CURLPROXY_HTTP},
    {"HttpNoAuthWithUser", ProxyServer::kSquidOpen, QX_FB_PROXY_HTTP, kProxyUser, kProxyPassword,
     " - HIER_DIRECT", CURLPROXY_HTTP},
    {"HttpBasic", ProxyServer::kSquidBasic, QX_FB_PROXY_HTTP, kProxyUser, kProxyPassword,
     " fbuser HIER_DIRECT", CURLPROXY_HTTP},
    {"HttpDigest", ProxyServer::kSquidDigest, QX_FB_PROXY_HTTP, kProxyUser, kProxyPassword,
     " fbuser HIER_DIRECT", CURLPROXY_HTTP},
    // Another type: libcurl's default kind, an HTTP proxy with its default
    // (Basic) authentication.
    {"DefaultKindIsHttp", ProxyServer::kSquidBasic, 4, kProxyUser, kProxyPassword, " fbuser HIER_DIRECT", -1},
    {"DefaultKindNoAuth", ProxyServer::kSquidOpen, 77, "", "", " - HIER_DIRECT", -1},
    {"Socks4", ProxyServer::kDanteOpen, QX_FB_PROXY_SOCKS4, "", "", "pass(2): tcp/connect [: 127.0.0.1.",
     CURLPROXY_SOCKS4},
    {"Socks4WithUser", ProxyServer::kDanteOpen, QX_FB_PROXY_SOCKS4, kProxyUser, kProxyPassword,
     "pass(2): tcp/connect [: 127.0.0.1.", CURLPROXY_SOCKS4},
    {"Socks5NoAuth", ProxyServer::kDanteOpen, QX_FB_PROXY_SOCKS5, "", "",
     "pass(1): tcp/connect [: 127.0.0.1.", CURLPROXY_SOCKS5},
    {"Socks5Username", ProxyServer::kDanteUser, QX_FB_PROXY_SOCKS5, DanteProxy::kUser, DanteProxy::kPassword,
     "pass(1): tcp/connect [: username%qxfbsocks@127.0.0.1.", CURLPROXY_SOCKS5},
};

INSTANTIATE_TEST_SUITE_P(Kinds, ProxyPathTest, ::testing::ValuesIn(kProxyCases),
                         [](const ::testing::TestParamInfo<ProxyCase> &tp) {
                             // The name becomes part of the test's name, so it has to be unique in
                             // the table and made of letters, digits or underscores.
                             return std::string(tp.param.name);
                         });

TEST_F(NetTest, Socks5UsernameIsSentToTheProxy) {
    DanteProxy dante(DanteSocks5::kUsername);
    std::string error;
    ASSERT_TRUE(dante.start(&error)) << error;
    setProxy(QX_FB_PROXY_SOCKS5, dante.port(), DanteProxy::kUser, DanteProxy::kPassword);
    Outcome out = get();
    ASSERT_EQ(CURLE_OK, out.rc) << out.error << "\n" << dante.log();
    EXPECT_TRUE(dante.waitForLog(std::string("username%") + DanteProxy::kUser + "@")) << dante.log();

    // A wrong password is refused by the proxy.
    setProxy(QX_FB_PROXY_SOCKS5, dante.port(), DanteProxy::kUser, "wrong");
    // The exact libcurl code is left open, as long as it is an error and is mapped to the
    // library's transfer error.
    out = get();
    EXPECT_NE(CURLE_OK, out.rc);
    EXPECT_EQ(QX_FB_ERR_NET_TRANSFER, qx_fb_netTransferCode(out.rc));
}

struct AuthCase {
    const char *name;
    SquidAuth auth;
    uint32_t method;  // what libcurl uses, and the mask learns
};

void PrintTo(const AuthCase &c, std::ostream *os) {
    *os << c.name;
}

class ProxyAuthTest : public NetTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(ProxyAuthTest, MaskLearnsTheMethodUsed) {
    const AuthCase &c = GetParam();
    SquidProxy squid(c.auth, kProxyUser, kProxyPassword);
    std::string error;
    ASSERT_TRUE(squid.start(&error)) << error;
    setProxy(QX_FB_PROXY_HTTP, squid.port(), kProxyUser, kProxyPassword);
    EXPECT_EQ(QXFB_PROXY_AUTH_ALL, authMask());
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(FbsServer::shared().port());

    // The first request offers every method, learns which one the proxy
    // takes, and stores it.
    {
        NetRequest req;
        ASSERT_EQ(QX_FB_OK, req.init());
        // Tracing is off on purpose: the method must be learned even when nothing is logged, and
        // the check for empty trace lines below confirms that the hook stayed silent.
        const Outcome out = get(req, NetTrace::kOff);
        ASSERT_EQ(CURLE_OK, out.rc) << out.error << "\n" << squid.log();
        EXPECT_EQ(404, out.status);
        EXPECT_EQ(QXFB_PROXY_AUTH_ALL, req.settings().proxyAuthMask);
        EXPECT_TRUE(req.settings().sniffProxyAuth);
        EXPECT_FALSE(req.settings().tracing);
        EXPECT_EQ(c.method, req.proxyAuthUsed());
    }
    EXPECT_TRUE(debugTraceLines().empty()) << log_.dump();
    EXPECT_EQ(c.method, authMask());
    // The request object is gone by now, which closes the tunnel and lets squid write its line.
    // Waiting for it makes sure that the denials counted next are complete.
    ASSERT_TRUE(squid.waitForLog(connect + " fbuser")) << squid.log();
    const int denied = squid.countLog("TCP_DENIED/407");
    EXPECT_EQ(1, denied) << squid.log();  // one challenge before the method was known

    // The next request offers only that method. Basic is then sent at once,
    // without a challenge; Digest needs the proxy's nonce first.
    {
        NetRequest req;
        ASSERT_EQ(QX_FB_OK, req.init());
        const Outcome out = get(req);
        ASSERT_EQ(CURLE_OK, out.rc) << out.error << "\n" << squid.log();
        EXPECT_EQ(c.method, req.settings().proxyAuthMask);
        EXPECT_EQ(c.method, req.proxyAuthUsed());
    }
    EXPECT_EQ(c.method, authMask());
    // waitForLog() would be satisfied by the line of the first request, so this polls for a second
    // one, for at most 500 times 20 ms, which is 10 seconds.
    for (int i = 0; i < 500 && squid.countLog(connect + " fbuser") < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(2, squid.countLog(connect + " fbuser")) << squid.log();
    // The count covers both requests. For Basic it stays at 1, and for Digest it rises to 2,
    // because the second request is challenged once more.
    EXPECT_EQ(c.method == CURLAUTH_BASIC ? denied : denied + 1, squid.countLog("TCP_DENIED/407"))
        << squid.log();

    // PROXY_INFO set again offers every method again.
    setProxy(QX_FB_PROXY_HTTP, squid.port(), kProxyUser, kProxyPassword);
    EXPECT_EQ(QXFB_PROXY_AUTH_ALL, authMask());
}

const AuthCase kAuthCases[] = {
    {"Basic", SquidAuth::kBasic, CURLAUTH_BASIC},
    {"Digest", SquidAuth::kDigest, CURLAUTH_DIGEST},
    // Offered both, libcurl prefers Digest.
    {"BasicAndDigest", SquidAuth::kBasicDigest, CURLAUTH_DIGEST},
};

INSTANTIATE_TEST_SUITE_P(Methods, ProxyAuthTest, ::testing::ValuesIn(kAuthCases),
                         [](const ::testing::TestParamInfo<AuthCase> &tp) {
                             return std::string(tp.param.name);
                         });

TEST_F(NetTest, WrongProxyPasswordFailsTheRequest) {
    SquidProxy squid(SquidAuth::kBasic, kProxyUser, kProxyPassword);
    std::string error;
    ASSERT_TRUE(squid.start(&error)) << error;
    setProxy(QX_FB_PROXY_HTTP, squid.port(), kProxyUser, "not-the-password");
    const size_t before = FbsServer::shared().requests().size();
    NetRequest req;
    ASSERT_EQ(QX_FB_OK, req.init());
    const Outcome out = get(req);
    EXPECT_NE(CURLE_OK, out.rc);
    EXPECT_EQ(QX_FB_ERR_NET_TRANSFER, qx_fb_netTransferCode(out.rc));
    // The refusal comes from the proxy while the tunnel is being opened, so it shows in the
    // connect code. The server's unchanged request count below confirms that nothing got through.
    EXPECT_EQ(407, out.connectCode);
    EXPECT_EQ(before, FbsServer::shared().requests().size());
    for (const auto &r : log_.records())
        EXPECT_EQ(std::string::npos, r.text.find("not-the-password")) << r.text;
}

// Runs the steps of get() by hand, because PROXY_INFO has to change between prepare() and
// perform().
TEST_F(NetTest, MaskIsLeftAloneWhenProxyInfoChangesDuringTheRequest) {
    SquidProxy squid(SquidAuth::kBasic, kProxyUser, kProxyPassword);
    std::string error;
    ASSERT_TRUE(squid.start(&error)) << error;
    setProxy(QX_FB_PROXY_HTTP, squid.port(), kProxyUser, kProxyPassword);

    NetRequest req;
    ASSERT_EQ(QX_FB_OK, req.init());
    FbRespCapture capture{0, nullptr, 0};
    NetRequestSetup setup;
    setup.path = kCheckPath;
    setup.capture = &capture;
    ASSERT_EQ(QX_FB_OK, req.prepare(ctx_, setup));
    // The request goes on with the login it took in prepare() and succeeds, although the context
    // now names a user whom squid does not know.
    setProxy(QX_FB_PROXY_HTTP, squid.port(), "someone-else", kProxyPassword);
    long status = 0;
    ASSERT_EQ(CURLE_OK, req.perform(&status)) << req.errorText();
    EXPECT_EQ(CURLAUTH_BASIC, req.proxyAuthUsed());
    // The request did learn Basic, but for settings that have been replaced. Storing it would
    // limit the new proxy settings to a method never tried with them, so the mask keeps every
    // method.
    EXPECT_EQ(QXFB_PROXY_AUTH_ALL, authMask());
}

}  // namespace
