// Feedback configuration download and cache, against the reference server
// over TLS on port 443.
//
// The configuration host is derived from the server name and the request
// goes to the default HTTPS port, so every test process enters a network
// namespace of its own before anything else runs (root needed): there port
// 443 is free for the server, and "fbs-cfg.localhost" resolves to loopback
// inside libcurl.
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "fbs_server.h"
#include "qxfb_cfg_from_server.h"
#include "qxfb_ctx.h"
#include "qxfb_net.h"

// The wall clock of this process (clock_gettime and time), shifted by
// gWallShift seconds (0: the system's own). The engine, libcurl and the TLS
// library all see the shift; the monotonic clocks are untouched.
std::atomic<int64_t> gWallShift{0};

// Being defined in the executable, this takes the place of the C library's function for
// dynamically linked callers. RTLD_NEXT finds the real one, and the static keeps it after the
// first call.
extern "C" int clock_gettime(clockid_t clock, struct timespec *ts) {
    using Fn = int (*)(clockid_t, struct timespec *);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    const int rc = real(clock, ts);
    // Only the two wall clocks move, so timeouts measured on monotonic clocks stay true during a
    // shift. When the real call fails, ts is left as it was.
    if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        ts->tv_sec += static_cast<time_t>(gWallShift.load());
    }
    return rc;
}

// Goes through the clock_gettime above, so both functions agree and the shift is added exactly
// once. out may be null, as the standard function allows.
extern "C" time_t time(time_t *out) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out != nullptr) *out = ts.tv_sec;
    return ts.tv_sec;
}

namespace {

using qxfbtest::FbsServer;
using qxfbtest::FbsServerCert;
using qxfbtest::fileExists;
using qxfbtest::readFile;
using qxfbtest::writeFile;

// ---------------------------------------------------------------------------
// Private network namespace, entered while the process has one thread.

std::string enterPrivateNetwork() {
    // unshare moves just the calling thread, and threads created later inherit its namespace.
    // That's why this has to run before any other thread exists.
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string("socket: ") + std::strerror(errno);
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, "lo", sizeof ifr.ifr_name - 1);
    std::string error;
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
        error = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
    } else {
        // A new network namespace starts with loopback down. The flags are read first and the two
        // bits added to them, so that setting them doesn't drop the others.
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) error = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
    }
    close(s);
    return error;
}

// Runs during static initialisation, ahead of main and so ahead of any test's threads. No test can
// fail at that point, so the error text is kept and SetUp checks that it's empty.
const std::string gNetworkError = enterPrivateNetwork();

// ---------------------------------------------------------------------------
// Helpers

constexpr char kHost[] = "fbs.localhost";
constexpr char kSchema[] = "app";
// 30 bytes long. The quotes and the final newline also take it through the escaping in jsonText.
constexpr char kDoc[] = "{\"feature\": true, \"level\": 3}\n";
constexpr int64_t kLastModified = 1700000000;  // 2023-11-14 22:13:20 UTC
constexpr char kUrlPrefix[] = "https://fbs-cfg.localhost/conf/";

// Shifts the wall clock of the process while it lives.
class WallShift {
public:
    explicit WallShift(int64_t seconds) { gWallShift = seconds; }
    // Goes back to no shift, not to the value before construction, so two objects must not overlap
    // in time.
    ~WallShift() { gWallShift = 0; }
    // A copy would clear the shift in its destructor while the original still relied on it, hence
    // no copying.
    WallShift(const WallShift &) = delete;
    WallShift &operator=(const WallShift &) = delete;
    void set(int64_t seconds) { gWallShift = seconds; }
};

// `text` as a JSON string.
std::string jsonText(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // An escape is six characters plus the NUL, so eight bytes are enough.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Names in a folder that begin with `prefix`.
std::vector<std::string> namesWithPrefix(const std::string &dir, const std::string &prefix) {
    // A folder that can't be opened gives the same empty result as one without matches. The prefix
    // ".cfg" finds both cache files (".cfg.app") and temporary files (".cfg-tmp."), which is how
    // tests check that neither was left.
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(name);
    }
    closedir(d);
    return out;
}

// The result of one call.
struct Fetched {
    // Holds the code of the last call made. content is filled only when this is QX_FB_OK, while
    // version keeps what the first call wrote even if a later step failed.
    int32_t rc;
    uint32_t version;
    std::string content;
};

// A context with FBS_INFO "fbs.localhost", the server's CERT and a GUID,
// and a reference server that also listens on 127.0.0.1:443, serving kDoc
// as "app" with a fixed Last-Modified.
class CfgTestBase : public qxfbtest::EngineTest {
protected:
    explicit CfgTestBase(uint32_t initType) : EngineTest(initType) {}

    // The order matters: port 443 is only usable once the private network is up, and the context
    // options need the running server's port and certificate container. The document and its
    // headers go in last, so each test starts with a servable "app" and an empty cache.
    void SetUp() override {
        ASSERT_EQ("", gNetworkError);
        EngineTest::SetUp();
        server_ = std::make_unique<FbsServer>(FbsServerCert::Good,
                                              std::vector<std::string>{"--listen", "127.0.0.1:443"});
        ASSERT_TRUE(server_->running());
        ctx_ = allocCtx();
        ASSERT_NE(nullptr, ctx_);
        setHost(kHost);
        const std::string &cert = server_->container();
        ASSERT_FALSE(cert.empty());
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, cert.data(),
                                            static_cast<uint32_t>(cert.size())));
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_GUID, qxfbtest::kTestGuid,
                                            sizeof qxfbtest::kTestGuid));
        setDoc(kSchema, kDoc);
        setKnobs("\"last_modified\": " + std::to_string(kLastModified));
    }

    // The port given here is the server's own one. Configuration requests ignore it and go to 443,
    // which is why SetUp asks for the second listening address.
    void setHost(const std::string &host) {
        FBS_INFO fbs = qxfbtest::makeFbsInfo(host, server_->port());
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs));
    }
    void setU32(uint32_t opt, uint32_t value) {
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, opt, &value, sizeof value)) << log_.dump();
    }
    // The text travels inside a JSON command, so it's escaped first. An empty reply from control()
    // counts as a failure.
    void setDoc(const std::string &schema, const std::string &text) {
        ASSERT_NE("", server_->control("{\"conf\": {\"" + schema + "\": " + jsonText(text) + "}}"));
    }
    // Sets conf knobs (JSON members) on top of the fixed Last-Modified.
    void setKnobs(const std::string &members) {
        // Each call resets the knobs before setting the new ones, so a test that needs "ttl": 0
        // throughout has to repeat it each time. With that argument the conf object becomes
        // {"last_modified": 1700000000, "ttl": 0}. Documents aren't affected: SetUp sends the
        // document first and the tests still receive it.
        ASSERT_NE("", server_->control("{\"reset\": true, \"set\": {\"conf\": {\"last_modified\": " +
                                       std::to_string(kLastModified) +
                                       (members.empty() ? "" : ", " + members) + "}}}"));
    }

    // Configuration requests the server has seen, waiting for `atLeast`.
    size_t confRequests(size_t atLeast = 0) const {
        // The wait covers request lines of any kind, while the result counts just those whose
        // endpoint is "conf". With the default of 0 there's no minimum to wait for, which suits
        // the checks that no request was made.
        size_t n = 0;
        for (const std::string &line : server_->requests(atLeast)) {
            if (qxfbtest::jsonField(line, "endpoint") == "conf") ++n;
        }
        return n;
    }

    // The usual host sequence: size first, then the content.
    Fetched fetch(const std::string &schema = kSchema) {
        // The first call passes no buffer and a size of 0, so a non-empty document answers
        // QX_FB_ERR_CFG_BUFFER and reports its length, 30 for kDoc. The second call passes a
        // buffer of exactly that length. With a lifetime of 0 both calls download, so one fetch()
        // then means two requests.
        Fetched f{0, 0, ""};
        uint32_t size = 0;
        f.rc = QX_FB_getFeedbackConfiguration(ctx_, schema.c_str(), &f.version, 0, nullptr, &size);
        // Any other answer is final: a failed download or a bad schema ID ends here after one
        // call, with content empty.
        if (f.rc != QX_FB_ERR_CFG_BUFFER) return f;
        std::string buf(size, '\0');
        uint32_t capacity = size;
        uint32_t version = 0;
        f.rc = QX_FB_getFeedbackConfiguration(ctx_, schema.c_str(), &version, 0, &buf[0], &capacity);
        if (f.rc == QX_FB_OK) {
            // Version and size must match between the two calls, so the served document must not
            // change while a fetch() is running.
            EXPECT_EQ(f.version, version);
            EXPECT_EQ(size, capacity);
            f.content = buf.substr(0, capacity);
        }
        return f;
    }
    // One call with a buffer of `capacity` bytes.
    Fetched fetchInto(uint32_t capacity, const std::string &schema = kSchema) {
        // Makes a single call, so with a lifetime of 0 it costs one request where fetch() costs
        // two. The size reported for a buffer that's too small is dropped; tests that need it call
        // the API directly.
        Fetched f{0, 0, ""};
        std::string buf(capacity, '\0');
        uint32_t size = capacity;
        f.rc = QX_FB_getFeedbackConfiguration(ctx_, schema.c_str(), &f.version, 0, &buf[0], &size);
        if (f.rc == QX_FB_OK) f.content = buf.substr(0, size);
        return f;
    }

    std::string cacheFile(const std::string &schema = kSchema) const {
        return dir_.file(".cfg." + schema);
    }
    // The character after ".cfg" is '-' here and '.' in a cache file, so no schema ID can produce
    // a name that this prefix matches.
    std::vector<std::string> tempFiles() const { return namesWithPrefix(dir_.path(), ".cfg-tmp."); }

    std::unique_ptr<FbsServer> server_;
};

// With a private context the whole configuration cache belongs to this process.
class CfgTest : public CfgTestBase {
protected:
    CfgTest() : CfgTestBase(QX_FB_INIT_TYPE_PRIVATE) {}
};

// With a shared context the record is visible to forked processes, so these tests check what must
// stay local to each one.
class CfgSharedTest : public CfgTestBase {
protected:
    CfgSharedTest() : CfgTestBase(QX_FB_INIT_TYPE_SHARED) {}
};

// ---------------------------------------------------------------------------
// Names, URL, path and headers (no server needed)

TEST(CfgNames, ConfigHostAddsSuffixToFirstLabel) {
    // The suffix goes in front of the first dot and nothing else is interpreted: an empty first
    // label or a numeric address is treated like any other name. Without a dot there's no label to
    // extend, so the host is refused.
    qxfbtest::LogCapture log;
    struct Case {
        const char *host;
        const char *expect;  // null: refused
    };
    const Case cases[] = {
        {"fbs.example.com", "fbs-cfg.example.com"},
        {"a.b", "a-cfg.b"},
        {"x.", "x-cfg."},
        {".x", "-cfg.x"},
        {"127.0.0.1", "127-cfg.0.0.1"},
        {"localhost", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        char out[64] = "unchanged";
        const bool ok = makeGetConfigApiFqdn(c.host, out, sizeof out);
        EXPECT_EQ(c.expect != nullptr, ok);
        if (c.expect != nullptr) {
            EXPECT_STREQ(c.expect, out);
        } else {
            EXPECT_TRUE(log.has(std::string("[ERROR] malformed FQDN (") + c.host + ")", QX_FB_LOG_ERROR));
        }
    }
    // The output must hold the host plus "-cfg" and the NUL.
    char out[16];
    // "abcdef.hij" has 10 characters; with 4 for "-cfg" and 1 for the NUL it needs exactly 15, so
    // 15 works and 14 is refused.
    EXPECT_TRUE(makeGetConfigApiFqdn("abcdef.hij", out, 15));
    EXPECT_STREQ("abcdef-cfg.hij", out);
    EXPECT_FALSE(makeGetConfigApiFqdn("abcdef.hij", out, 14));
    EXPECT_TRUE(log.has("[ERROR] Output buffer size (14) for (abcdef.hij) not enough", QX_FB_LOG_ERROR));
}

TEST(CfgNames, UrlAndCachePathLimits) {
    qxfbtest::LogCapture log;
    char url[QXFB_URL_SIZE];
    ASSERT_EQ(QX_FB_OK, makeGetConfigApiUrl("fbs.localhost", "app", url, sizeof url));
    EXPECT_STREQ("https://fbs-cfg.localhost/conf/app", url);
    // A host without a dot gives the cache error, not the buffer error, so callers can tell a bad
    // name from a long one.
    EXPECT_EQ(QX_FB_ERR_CFG_CACHE, makeGetConfigApiUrl("localhost", "app", url, sizeof url));
    // host + schema + 19 bytes must fit.
    const std::string host = "h." + std::string(100, 'x');
    const std::string schema(QXFB_URL_SIZE - 19 - host.size(), 's');
    ASSERT_EQ(QX_FB_OK, makeGetConfigApiUrl(host.c_str(), schema.c_str(), url, sizeof url));
    EXPECT_EQ(QXFB_URL_SIZE - 1, std::strlen(url));
    EXPECT_EQ(QX_FB_ERR_CFG_BUFFER,
              makeGetConfigApiUrl(host.c_str(), (schema + "s").c_str(), url, sizeof url));

    char path[QXFB_PATH_MAX];
    ASSERT_EQ(QX_FB_OK, makeConfigCacheFilePath("/w", "app", path, sizeof path));
    EXPECT_STREQ("/w/.cfg.app", path);
    const std::string dir = "/" + std::string(100, 'd');
    // The 7 bytes are the slash, ".cfg." and the NUL. As with the URL, this length just fits and
    // one more character doesn't.
    const std::string name(QXFB_PATH_MAX - 7 - dir.size(), 'n');
    ASSERT_EQ(QX_FB_OK, makeConfigCacheFilePath(dir.c_str(), name.c_str(), path, sizeof path));
    EXPECT_EQ(QXFB_PATH_MAX - 1, std::strlen(path));
    EXPECT_EQ(QX_FB_ERR_CFG_BUFFER,
              makeConfigCacheFilePath(dir.c_str(), (name + "n").c_str(), path, sizeof path));
}

TEST(CfgNames, SchemaIdCharacterSet) {
    // The ID becomes part of both a URL and a file name, so the set is letters, digits and '.',
    // '_', '~', '-'. Single dots are fine at either end, but an ID that's empty, just "." or has
    // two dots in a row is refused, as are separators, percent escapes, control bytes and
    // non-ASCII text.
    for (const char *ok : {"app", "a.b", "A-Z_0~9", "v1.2-rc_3", "~", "a.", ".a"}) {
        EXPECT_TRUE(qx_fb_isValidSchemaId(ok)) << ok;
    }
    for (const char *bad : {"", ".", "..", "x..y", "../x", "a/b", "/", "a?b", "a#b", "a b", "a%2fb",
                            "a\nb", "a\x1b[0m", "\xc3\xa9", "a:b", "a\\b"}) {
        EXPECT_FALSE(qx_fb_isValidSchemaId(bad)) << bad;
    }
}

TEST(CfgHeaders, HttpDatesParseAsUtcInSixtyFourBits) {
    struct Case {
        const char *text;
        int64_t utc;  // 0: refused
    };
    // The accepted forms include surrounding white space, a full weekday name, a one-digit day and
    // any letter case. The large values sit on either side of 2^31 and at 2^32, where a 32-bit
    // time would wrap. Since 0 means refused, the earliest usable date is one second after the
    // epoch.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {" Sun, 06 Nov 1994 08:49:37 GMT\r\n", 784111777},
        {"sunday, 6 nov 1994 08:49:37 GMT", 784111777},
        {"Tue, 19 Jan 2038 03:14:07 GMT", 2147483647},
        {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
        {"Fri, 01 Jan 2100 00:00:00 GMT", 4102444800},
        {"Sun, 07 Feb 2106 06:28:16 GMT", 4294967296},
        {"Wed, 29 Feb 2040 12:00:00 GMT", 2214129600},
        {"Thu, 01 Jan 1970 00:00:01 GMT", 1},
        {"not a date", 0},
        {"", 0},
        {"06 Nov 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", 0},
        {"Sun, 00 Nov 1994 08:49:37 GMT", 0},
        {"Sun, 06 Foo 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 08:49", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(c.utc, parseHttpDate(c.text)) << c.text;
}

TEST(CfgHeaders, CallbackMatchesNamesWithoutCase) {
    CfgHeaderTimes times = {0, 0, 0};
    const int64_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    auto feed = [&](const std::string &line) {
        // Something after the line: the callback must stop at its length.
        std::string buf = line + "Mon, 07 Nov 1994 08:49:37 GMT";
        // libcurl hands over header lines with a length and no terminator. The valid date placed
        // behind each line makes an overrun visible: "Date: " alone must give 0, but reading on
        // would find the Monday date.
        return configHeaderCallback(&buf[0], 1, line.size(), &times);
    };
    // The callback must return the full length it was given, here 6 + 29 + 2 = 37, because libcurl
    // takes any other value as an error and ends the transfer.
    EXPECT_EQ(37u, feed("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
    EXPECT_EQ(t, times.nDate);
    feed("Expires: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    EXPECT_EQ(t, times.nExpires);
    feed("Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    EXPECT_EQ(t, times.nLastModified);
    // Names in any case, as HTTP/2 and some proxies send them.
    times = {0, 0, 0};
    feed("date: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    feed("EXPIRES: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    feed("last-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    EXPECT_EQ(t, times.nDate);
    EXPECT_EQ(t, times.nExpires);
    EXPECT_EQ(t, times.nLastModified);
    times = {0, 0, 0};
    // Neither line may count: the first has no space after the colon, and the second merely
    // contains a known name further along. An empty value also leaves 0.
    feed("Expires:Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    feed("X-Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    feed("Date: ");
    EXPECT_EQ(0, times.nExpires);
    EXPECT_EQ(0, times.nLastModified);
    EXPECT_EQ(0, times.nDate);
    feed("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    feed("Date: garbage\r\n");  // the last one counts
    EXPECT_EQ(0, times.nDate);
}

// ---------------------------------------------------------------------------
// Download and cache

TEST_F(CfgTest, HostWithoutDotFailsBeforeAnyRequest) {
    setHost("localhost");
    // A file already in place shows that the failure comes before the cache is touched.
    writeFile(cacheFile(), "kept");
    const Fetched f = fetch();
    EXPECT_EQ(QX_FB_ERR_CFG_CACHE, f.rc);
    EXPECT_TRUE(log_.has("[ERROR] malformed FQDN (localhost)", QX_FB_LOG_ERROR)) << log_.dump();
    EXPECT_TRUE(log_.has("[ERROR] generating config API URL failed! (-1003)", QX_FB_LOG_ERROR));
    EXPECT_TRUE(log_.has("[ERROR] Get feedback config from server failed! (-1003)", QX_FB_LOG_ERROR));
    EXPECT_EQ("kept", readFile(cacheFile()));
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_EQ(0u, confRequests());
}

TEST_F(CfgTest, FirstCallDownloadsLaterCallsUseTheCache) {
    const Fetched first = fetch();
    ASSERT_EQ(QX_FB_OK, first.rc) << log_.dump();
    EXPECT_EQ(kDoc, first.content);
    // The version is the Last-Modified time in seconds, reduced to 32 bits.
    EXPECT_EQ(static_cast<uint32_t>(kLastModified), first.version);
    EXPECT_EQ(kDoc, readFile(cacheFile()));
    EXPECT_TRUE(log_.has("[INFO] Local cache for app miss; update now", QX_FB_LOG_INFO));
    EXPECT_TRUE(log_.has("[INFO] Server config cache TTL set to (3600)", QX_FB_LOG_INFO));
    // The second call of the pair already answered from the cache.
    EXPECT_TRUE(log_.has("[INFO] use version local cache for app", QX_FB_LOG_INFO));

    const std::vector<std::string> reqs = server_->requests(1);
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("/conf/app", qxfbtest::jsonField(reqs[0], "path"));
    EXPECT_EQ("GET", qxfbtest::jsonField(reqs[0], "method"));
    EXPECT_EQ("fbs-cfg.localhost", qxfbtest::jsonField(reqs[0], "host"));  // no port: 443
    EXPECT_EQ("fbs-cfg.localhost", qxfbtest::jsonField(reqs[0], "sni"));
    EXPECT_NE("", qxfbtest::jsonField(reqs[0], "client_cn"));  // the CERT client certificate

    // A changed document is not seen while the lifetime lasts.
    setDoc(kSchema, "changed");
    log_.clear();
    // The old content and an unchanged request count together prove that the server wasn't asked,
    // since it now holds a different text.
    const Fetched second = fetch();
    ASSERT_EQ(QX_FB_OK, second.rc) << log_.dump();
    EXPECT_EQ(kDoc, second.content);
    EXPECT_EQ(first.version, second.version);
    EXPECT_FALSE(log_.contains("miss; update now"));
    EXPECT_EQ(1u, confRequests(1));
}

TEST_F(CfgTest, ZeroLifetimeIsAcceptedAndExpiresAtOnce) {
    setKnobs("\"ttl\": 0");
    // The size call and the content call each find the record expired, so every fetch() adds two
    // requests: 2 here and 4 after the second one.
    const Fetched first = fetch();
    ASSERT_EQ(QX_FB_OK, first.rc) << log_.dump();
    EXPECT_TRUE(log_.has("[INFO] Server config cache TTL set to (0)", QX_FB_LOG_INFO));
    // Each of the two calls of fetch() downloaded.
    EXPECT_EQ(2u, confRequests(2));
    setDoc(kSchema, "v2");
    const Fetched second = fetch();
    ASSERT_EQ(QX_FB_OK, second.rc) << log_.dump();
    EXPECT_EQ("v2", second.content);
    EXPECT_EQ(4u, confRequests(4));
}

// The lifetime runs from the download on a clock that the wall clock does
// not move: a wall clock set back an hour after the download does not keep
// the old document for that hour.
TEST_F(CfgTest, WallClockSetBackNeverLengthensALifetime) {
    setKnobs("\"ttl\": 2");
    // The download happens with the wall clock an hour ahead, and set(0) then moves it back. If
    // expiry were kept as wall time, the 2-second lifetime would last about 3602 seconds, far
    // beyond the 60-second limit of the loop below.
    WallShift wall(3600);
    const Fetched first = fetch();
    ASSERT_EQ(QX_FB_OK, first.rc) << log_.dump();
    EXPECT_EQ(kDoc, first.content);
    setDoc(kSchema, "v2");
    wall.set(0);
    const auto start = std::chrono::steady_clock::now();
    Fetched later = first;
    // steady_clock isn't shifted, so the limit holds whatever the wall clock does. The loop polls
    // instead of sleeping for the lifetime once, so a slow machine only makes it take longer.
    while (later.content != "v2" && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        later = fetch();
        ASSERT_EQ(QX_FB_OK, later.rc) << log_.dump();
    }
    EXPECT_EQ("v2", later.content) << "the first document outlived its 2 s lifetime";
}

// Server dates past 2038 (and the version up to 2106) are taken as they
// are; a Last-Modified that the 32-bit version can not hold is refused.
TEST_F(CfgTest, DatesPastTwentyThirtyEight) {
    struct Case {
        int64_t date;
        int64_t lastModified;
        int32_t rc;
    };
    // 4294967295 is the largest value an unsigned 32-bit version can hold, so the third case is
    // the last to pass and the fourth is one second too late.
    const Case cases[] = {
        {2147483647 + 1000LL, 2147483647 + 10LL, QX_FB_OK},
        {4102444800LL, 4102444000LL, QX_FB_OK},
        {4294967295LL + 100, 4294967295LL, QX_FB_OK},
        {4294967295LL + 100, 4294967295LL + 1, QX_FB_ERR_CFG_TTL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lastModified);
        // Sent directly because setKnobs would put the fixed Last-Modified in front. With "ttl" 0,
        // Expires equals Date, so the refused case logs a difference of 4294967395 - 4294967296 =
        // 99.
        ASSERT_NE("", server_->control("{\"reset\": true, \"set\": {\"conf\": {\"last_modified\": " +
                                       std::to_string(c.lastModified) + ", \"date\": " +
                                       std::to_string(c.date) + ", \"ttl\": 0}}}"));
        log_.clear();
        const Fetched f = fetch();
        EXPECT_EQ(c.rc, f.rc) << log_.dump();
        if (c.rc == QX_FB_OK) {
            EXPECT_EQ(static_cast<uint32_t>(c.lastModified), f.version);
            EXPECT_EQ(kDoc, f.content);
            EXPECT_TRUE(log_.has("[INFO] Server config cache TTL set to (0)", QX_FB_LOG_INFO));
        } else {
            EXPECT_TRUE(log_.has("[ERROR] Invalid server config cache TTL " +
                                     std::to_string(c.date - c.lastModified) + "(" +
                                     std::to_string(c.lastModified) + "=>" + std::to_string(c.date) + ")",
                                 QX_FB_LOG_ERROR))
                << log_.dump();
        }
    }
}

TEST_F(CfgTest, LifetimeMustStayBelowThirtyDays) {
    const int64_t date = kLastModified + 100;
    struct Case {
        int64_t ttl;
        int32_t rc;
    };
    // 2592000 seconds are exactly 30 days and are refused; one second less passes. The refused
    // case runs first, so that the accepted one shows a fresh download after it.
    for (const Case &c : {Case{2592000, QX_FB_ERR_CFG_TTL}, Case{2591999, QX_FB_OK}}) {
        SCOPED_TRACE(c.ttl);
        setKnobs("\"date\": " + std::to_string(date) + ", \"ttl\": " + std::to_string(c.ttl));
        log_.clear();
        uint32_t version = 0;
        EXPECT_EQ(c.rc, QX_FB_getFeedbackConfiguration(ctx_, kSchema, &version, 0, nullptr, nullptr));
        const int64_t lm = kLastModified;
        const int64_t ex = date + c.ttl;
        // The lifetime is Expires minus Date, but the message shows Expires minus Last-Modified.
        // Date lies 100 seconds after Last-Modified here, so a lifetime of 2592000 is logged as
        // 2592100.
        const std::string refused = "[ERROR] Invalid server config cache TTL " + std::to_string(ex - lm) +
                                    "(" + std::to_string(lm) + "=>" + std::to_string(ex) + ")";
        if (c.rc == QX_FB_OK) {
            EXPECT_EQ(static_cast<uint32_t>(lm), version);
            EXPECT_TRUE(log_.has("[INFO] Server config cache TTL set to (2591999)", QX_FB_LOG_INFO));
        } else {
            EXPECT_TRUE(log_.has(refused, QX_FB_LOG_ERROR)) << log_.dump();
            EXPECT_EQ(0u, version);
        }
    }
    // The refused answer left no record; the accepted one did.
    EXPECT_EQ(2u, confRequests(2));
    uint32_t version = 0;
    // Answered from the record of the accepted download, so the count stays at 2.
    EXPECT_EQ(QX_FB_OK, QX_FB_getFeedbackConfiguration(ctx_, kSchema, &version, 0, nullptr, nullptr));
    EXPECT_EQ(2u, confRequests(2));
}

TEST_F(CfgTest, MissingOrBadTimeHeadersAreRefused) {
    // Last-Modified -100000 lies before the epoch in every time zone.
    const char *const cases[] = {
        "\"omit\": [\"Date\"]",          "\"omit\": [\"Expires\"]", "\"omit\": [\"Last-Modified\"]",
        "\"bad\": [\"Date\"]",           "\"bad\": [\"Expires\"]",  "\"bad\": [\"Last-Modified\"]",
        "\"ttl\": -1",                   "\"last_modified\": -100000",
    };
    // Counts one request per case. A refused answer that left a record behind would let the next
    // case be served from the cache, and the count would fall short.
    size_t expected = 0;
    for (const char *knobs : cases) {
        SCOPED_TRACE(knobs);
        // Each case spoils one thing: a header left out, a header that doesn't parse, an Expires
        // one second before Date, or a Last-Modified before the epoch. All of them must end in the
        // same error with size untouched.
        setKnobs(knobs);
        log_.clear();
        uint32_t version = 0;
        uint32_t size = 0;
        EXPECT_EQ(QX_FB_ERR_CFG_TTL, QX_FB_getFeedbackConfiguration(ctx_, kSchema, &version, 0, nullptr, &size));
        EXPECT_TRUE(log_.contains("[ERROR] Invalid server config cache TTL ")) << log_.dump();
        EXPECT_EQ(0u, size);
        // Nothing was recorded: every call downloads.
        ++expected;
        EXPECT_EQ(expected, confRequests(expected));
    }
}

TEST_F(CfgTest, ServerStatusDecidesCode) {
    // A document with no lifetime, so that every call downloads.
    setKnobs("\"ttl\": 0");
    // Fills the cache first, so that the loop below can check that a failed answer leaves the good
    // file in place.
    ASSERT_EQ(QX_FB_OK, fetch().rc) << log_.dump();

    const Fetched missing = fetch("nope");
    EXPECT_EQ(QX_FB_ERR_CFG_NOT_FOUND, missing.rc);
    EXPECT_TRUE(log_.has(std::string("[ERROR] ") + kUrlPrefix + "nope not found!", QX_FB_LOG_ERROR))
        << log_.dump();
    EXPECT_TRUE(log_.has("[ERROR] Get feedback config from server failed! (-1001)", QX_FB_LOG_ERROR));
    EXPECT_FALSE(fileExists(cacheFile("nope")));

    // 204 is in the list because a success status without a document is no usable answer either.
    // The zero lifetime makes each fetch() go to the server, and it stops after its first call
    // because the code isn't the buffer error.
    for (int status : {500, 403, 204}) {
        SCOPED_TRACE(status);
        setKnobs("\"ttl\": 0, \"status\": " + std::to_string(status));
        log_.clear();
        EXPECT_EQ(QX_FB_ERR_NET_TRANSFER, fetch().rc);
        EXPECT_TRUE(log_.has(std::string("[ERROR] HTTPS downloading ") + kUrlPrefix + "app failed! (" +
                                 std::to_string(status) + ", 2000)",
                             QX_FB_LOG_ERROR))
            << log_.dump();
        // The body of the failed answer did not replace the cached document.
        EXPECT_EQ(kDoc, readFile(cacheFile()));
    }
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(CfgTest, EmptyDocumentFailsAtLoad) {
    // The download itself succeeds and replaces the cache file with an empty one. The error comes
    // from the load step, which refuses a size of 0, so the file exists afterwards.
    setKnobs("\"empty\": true");
    const Fetched f = fetch();
    EXPECT_EQ(QX_FB_ERR_CFG_CACHE, f.rc);
    EXPECT_TRUE(log_.has("[ERROR] check config local cache size failed! (0)", QX_FB_LOG_ERROR)) << log_.dump();
    EXPECT_TRUE(log_.has("[ERROR] Load feedback config cache failed! (-1003)", QX_FB_LOG_ERROR));
    EXPECT_TRUE(fileExists(cacheFile()));
    EXPECT_EQ("", readFile(cacheFile()));
}

TEST_F(CfgTest, BufferProtocol) {
    const uint32_t len = static_cast<uint32_t>(std::strlen(kDoc));
    uint32_t version = 0;
    uint32_t size = 0;
    // With no buffer and a size of 0 the call still downloads and reports both the length and the
    // version. The buffer error is the expected answer to this question, not a failure.
    ASSERT_EQ(QX_FB_ERR_CFG_BUFFER, QX_FB_getFeedbackConfiguration(ctx_, kSchema, &version, 0, nullptr, &size))
        << log_.dump();
    EXPECT_EQ(len, size);
    EXPECT_EQ(static_cast<uint32_t>(kLastModified), version);
    EXPECT_TRUE(log_.has("[INFO] insufficient buffer to load feedback config! (0)", QX_FB_LOG_INFO));
    EXPECT_TRUE(log_.has("[ERROR] Load feedback config cache failed! (-1002)", QX_FB_LOG_ERROR));

    // One byte short: the size again.
    Fetched f = fetchInto(len - 1);
    EXPECT_EQ(QX_FB_ERR_CFG_BUFFER, f.rc);

    // Exactly the size, then more: the content, not NUL-terminated.
    std::string buf(len + 8, '#');
    // The buffer has eight extra '#' bytes, but the call is told only the document's length. They
    // must all survive, which shows that not even a terminating NUL is written behind the content.
    size = len;
    ASSERT_EQ(QX_FB_OK, QX_FB_getFeedbackConfiguration(ctx_, kSchema, &version, 0, &buf[0], &size));
    EXPECT_EQ(len, size);
    EXPECT_EQ(std::string(kDoc) + std::string(8, '#'), buf);
    f = fetchInto(len + 100);
    ASSERT_EQ(QX_FB_OK, f.rc);
    EXPECT_EQ(kDoc, f.content);

    // No buffer but room enough: 0, and the capacity stays as it was.
    size = 1000;
    // Here size isn't replaced by the document's length: 1000 is enough for 30 bytes, so the
    // caller gets the version and its own number back.
    EXPECT_EQ(QX_FB_OK, QX_FB_getFeedbackConfiguration(ctx_, kSchema, &version, 0, nullptr, &size));
    EXPECT_EQ(1000u, size);
    EXPECT_TRUE(log_.has("[DEBUG] return cache version and size for app", QX_FB_LOG_DEBUG));
    EXPECT_EQ(1u, confRequests(1));
}

TEST_F(CfgTest, WithoutSizeOnlyTheVersion) {
    uint32_t version = 0;
    ASSERT_EQ(QX_FB_OK, QX_FB_getFeedbackConfiguration(ctx_, kSchema, &version, 0, nullptr, nullptr))
        << log_.dump();
    EXPECT_EQ(static_cast<uint32_t>(kLastModified), version);
    EXPECT_TRUE(log_.has("[DEBUG] return cache version for app", QX_FB_LOG_DEBUG));
    // A miss still downloads the document.
    EXPECT_EQ(kDoc, readFile(cacheFile()));
    EXPECT_EQ(1u, confRequests(1));
    // And the version alone does not even need the file.
    ASSERT_EQ(0, unlink(cacheFile().c_str()));
    // Cleared so that the value checked below must come from this call. It's answered from the
    // record in memory, which is why the missing file doesn't matter; asking for the size as well
    // would need the file.
    version = 0;
    EXPECT_EQ(QX_FB_OK, QX_FB_getFeedbackConfiguration(ctx_, kSchema, &version, 0, nullptr, nullptr));
    EXPECT_EQ(static_cast<uint32_t>(kLastModified), version);
}

TEST_F(CfgTest, StopRequestAbortsDownloadAndKeepsCache) {
    setKnobs("\"ttl\": 0");
    ASSERT_EQ(QX_FB_OK, fetch().rc) << log_.dump();
    setU32(QX_FB_CTX_OPT_RATE_LIMIT, 0);
    // A large document written slowly: the abort comes in the middle of it.
    setDoc(kSchema, std::string(200000, 'z'));
    setKnobs("\"ttl\": 0, \"write_rate\": 4000");
    log_.clear();
    std::atomic<bool> done{false};
    // The stop comes from a second thread because the download blocks this one. The 700 ms delay
    // lets the slow answer get under way, and the status 200 in the expected message shows that
    // its headers had already arrived.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        qx_fb_setStopRequest(ctx_, 1);
        done = true;
    });
    uint32_t version = 0;
    const int32_t rc = QX_FB_getFeedbackConfiguration(ctx_, kSchema, &version, 0, nullptr, nullptr);
    // Joined before the flag is cleared; otherwise the thread could set it again afterwards and
    // later calls on the context would be stopped.
    stopper.join();
    qx_fb_setStopRequest(ctx_, 0);
    EXPECT_TRUE(done);
    EXPECT_EQ(QX_FB_ERR_NET_TRANSFER, rc);
    EXPECT_TRUE(log_.has(std::string("[ERROR] HTTPS downloading ") + kUrlPrefix + "app failed! (200, 2042)",
                         QX_FB_LOG_ERROR))
        << log_.dump();
    EXPECT_EQ(kDoc, readFile(cacheFile()));
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(CfgTest, RefusedSchemaIds) {
    struct Case {
        const char *id;
        bool logged;  // printable: named in the message
    };
    const Case cases[] = {
        {"", true},        {"..", true},      {".", true},       {"x..y", true},     {"../x", false},
        {"a/b", false},    {"a?b", false},    {"a#b", false},    {"a b", false},     {"a%2fb", false},
        {"a\nb", false},   {"a\x1b[2J", false}, {"\xc3\xa9", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.id)));
        log_.clear();
        // The non-zero start value shows that a refused ID leaves the caller's version alone
        // instead of setting it to 0.
        uint32_t version = 7;
        uint32_t size = 0;
        EXPECT_EQ(QX_FB_ERR_CFG_PARAM, QX_FB_getFeedbackConfiguration(ctx_, c.id, &version, 0, nullptr, &size));
        EXPECT_EQ(7u, version);
        EXPECT_EQ(0u, size);
        if (c.logged) {
            EXPECT_TRUE(log_.has(std::string("[ERROR] Schema ID (") + c.id + ") is invalid! (-1000)",
                                 QX_FB_LOG_ERROR))
                << log_.dump();
        } else {
            // IDs with characters outside the allowed set are kept out of every log record, so
            // line breaks and terminal escape sequences can't get into the log through them.
            EXPECT_TRUE(log_.has("[ERROR] Schema ID is invalid! (-1000)", QX_FB_LOG_ERROR)) << log_.dump();
            for (const auto &r : log_.records()) {
                EXPECT_EQ(std::string::npos, r.text.find(c.id)) << r.text;
            }
        }
        EXPECT_FALSE(log_.contains("miss; update now"));
    }
    EXPECT_TRUE(namesWithPrefix(dir_.path(), ".cfg").empty());
    EXPECT_EQ(0u, confRequests());
    // Names of the allowed set go through.
    setDoc("A-Z_0~9.v1", "ok");
    const Fetched f = fetch("A-Z_0~9.v1");
    ASSERT_EQ(QX_FB_OK, f.rc) << log_.dump();
    EXPECT_EQ("ok", f.content);
    EXPECT_EQ("ok", readFile(cacheFile("A-Z_0~9.v1")));
}

TEST_F(CfgTest, OverlongSchemaIdsFailWithoutRequest) {
    // The URL is built first: host + ID + 19 bytes must fit in 4096.
    const std::string urlLong(QXFB_URL_SIZE - 19 - std::strlen(kHost) + 1, 'u');
    uint32_t version = 0;
    // One character over the limit: with the 13 characters of the host, 4096 - 19 - 13 + 1 = 4065
    // are too many.
    EXPECT_EQ(QX_FB_ERR_CFG_BUFFER,
              QX_FB_getFeedbackConfiguration(ctx_, urlLong.c_str(), &version, 0, nullptr, nullptr));
    EXPECT_TRUE(log_.has("[ERROR] generating config API URL failed! (-1002)", QX_FB_LOG_ERROR)) << log_.dump();
    // Then the cache path: folder + 7 + ID within 1024 bytes.
    const std::string pathLong(QXFB_PATH_MAX - 7 - dir_.path().size() + 1, 'p');
    // This ID is well within the URL limit and one character too long for the path, so it gets
    // past the first step and fails at the second, still before any request.
    EXPECT_EQ(QX_FB_ERR_CFG_BUFFER,
              QX_FB_getFeedbackConfiguration(ctx_, pathLong.c_str(), &version, 0, nullptr, nullptr));
    EXPECT_TRUE(log_.has("[ERROR] generating local cache path failed! (-1002)", QX_FB_LOG_ERROR));
    EXPECT_TRUE(namesWithPrefix(dir_.path(), ".cfg").empty());
    EXPECT_EQ(0u, confRequests());
}

TEST_F(CfgTest, RemovedCacheFileIsCacheErrorAndDownloadsAgain) {
    ASSERT_EQ(QX_FB_OK, fetch().rc) << log_.dump();
    ASSERT_EQ(0, unlink(cacheFile().c_str()));
    log_.clear();
    uint32_t version = 0;
    uint32_t size = 0;
    // The record in memory is still valid, so the call goes to the file and fails there without a
    // download. That failure discards the record, which is what lets the next fetch() recover.
    EXPECT_EQ(QX_FB_ERR_CFG_CACHE, QX_FB_getFeedbackConfiguration(ctx_, kSchema, &version, 0, nullptr, &size));
    EXPECT_EQ(0u, size);
    EXPECT_TRUE(log_.has("[INFO] use version local cache for app", QX_FB_LOG_INFO));
    EXPECT_TRUE(log_.has("[ERROR] open config local cache " + cacheFile() + " failed! (" +
                             std::to_string(ENOENT) + ")",
                         QX_FB_LOG_ERROR))
        << log_.dump();
    EXPECT_EQ(1u, confRequests(1));
    // The record gave way: the next call fetches the document again.
    const Fetched f = fetch();
    ASSERT_EQ(QX_FB_OK, f.rc) << log_.dump();
    EXPECT_EQ(kDoc, f.content);
    EXPECT_EQ(2u, confRequests(2));
}

TEST_F(CfgTest, CacheFileIsReplacedWholeWithOwnerOnlyMode) {
    // The old file is longer than the new document and readable by others. Writing over it in
    // place could leave old bytes at the end or keep the mode 0644; exactly kDoc with mode 0600
    // rules out both.
    writeFile(cacheFile(), std::string(5000, 'o'));
    ASSERT_EQ(0, chmod(cacheFile().c_str(), 0644));
    ASSERT_EQ(QX_FB_OK, fetch().rc) << log_.dump();
    EXPECT_EQ(kDoc, readFile(cacheFile()));
    struct stat st;
    ASSERT_EQ(0, stat(cacheFile().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(CfgTest, ConcurrentDownloadsNeverShowPartialDocument) {
    setU32(QX_FB_CTX_OPT_RATE_LIMIT, 0);
    const std::string doc(20000, 'q');
    setDoc(kSchema, doc);
    setKnobs("\"ttl\": 0");
    std::atomic<int> bad{0};
    std::atomic<int> good{0};
    auto worker = [&] {
        for (int i = 0; i < 8; ++i) {
            // Passing the exact size makes each round a single call that downloads, replaces the
            // file and reads it back. A shorter or mixed file seen by any thread would differ from
            // the document and count as bad.
            const Fetched f = fetchInto(static_cast<uint32_t>(doc.size()));
            if (f.rc == QX_FB_OK && f.content == doc) {
                ++good;
            } else {
                ++bad;
            }
        }
    };
    std::thread a(worker);
    std::thread b(worker);
    worker();
    a.join();
    b.join();
    EXPECT_EQ(0, bad.load()) << log_.dump();
    // Three workers, this thread included, do 8 rounds each.
    EXPECT_EQ(24, good.load());
    EXPECT_TRUE(tempFiles().empty());
}

// ---------------------------------------------------------------------------
// Tracing

// Which DEBUG messages are offered, and what is written.
struct FilterLog {
    // Static because the log takes plain function pointers, which have no place for a test's own
    // data.
    static std::atomic<int> libcurlOffered;
    static std::atomic<int> libcurlWritten;
    // Turns down DEBUG and accepts the rest, counting how often a libcurl trace message gets as
    // far as being offered.
    static int filter(int level, const char *, int, const char *function) {
        if (level == QX_FB_LOG_DEBUG) {
            if (function != nullptr && std::strcmp(function, "_curl_debugfunction") == 0) ++libcurlOffered;
            return 0;
        }
        return 1;
    }
    static int writer(int, const char *, const char *, int, const char *, int, const char *message, int) {
        if (std::strstr(message, "[DEBUG][LIBCURL]") != nullptr) ++libcurlWritten;
        return 0;
    }
};
std::atomic<int> FilterLog::libcurlOffered{0};
std::atomic<int> FilterLog::libcurlWritten{0};

// Runs `fn` with the process's standard error going to a file; returns what
// was written there.
template <typename Fn>
std::string captureStderr(const std::string &file, Fn fn) {
    // Flushed before the switch so that earlier output doesn't end up in the file, and again after
    // fn so that its output does. Descriptor 2 belongs to the whole process, so whatever other
    // threads write meanwhile is captured too.
    std::fflush(stderr);
    const int saved = dup(2);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved < 0 || fd < 0) {
        ADD_FAILURE() << "can not redirect stderr";
        return "";
    }
    dup2(fd, 2);
    close(fd);
    fn();
    std::fflush(stderr);
    // Puts the original stream back before the file is read, so later test messages appear where
    // they should.
    dup2(saved, 2);
    close(saved);
    return readFile(file);
}

TEST_F(CfgTest, TraceGoesThroughLogOnlyWhenDebugWanted) {
    // The zero lifetime makes the second call below transfer as well. If it were served from the
    // cache, there would be no trace to suppress.
    setKnobs("\"ttl\": 0");
    qxfbtest::TempDir tmp;
    std::string err = captureStderr(tmp.file("stderr"), [&] {
        uint32_t version = 0;
        EXPECT_EQ(QX_FB_OK, QX_FB_getFeedbackConfiguration(ctx_, kSchema, &version, 0, nullptr, nullptr));
    });
    // libcurl's own verbose output goes to standard error by default, so an empty capture together
    // with the traced log records shows that it was redirected.
    EXPECT_EQ("", err);
    bool traced = false;
    for (const auto &r : log_.records()) {
        if (r.text.rfind("[DEBUG][LIBCURL] ", 0) != 0) continue;
        traced = true;
        EXPECT_EQ(QX_FB_LOG_DEBUG, r.level);
        EXPECT_EQ("_curl_debugfunction", r.function);
        // Text lines only: no header or data traffic.
        EXPECT_EQ(std::string::npos, r.text.find("GET /conf/")) << r.text;
        EXPECT_EQ(std::string::npos, r.text.find("Last-Modified")) << r.text;
        EXPECT_EQ(std::string::npos, r.text.find("\"feature\"")) << r.text;
    }
    EXPECT_TRUE(traced) << log_.dump();

    ASSERT_EQ(QX_FB_OK, QX_FB_initLog(1, FilterLog::writer, FilterLog::filter));
    err = captureStderr(tmp.file("stderr2"), [&] {
        uint32_t version = 0;
        EXPECT_EQ(QX_FB_OK, QX_FB_getFeedbackConfiguration(ctx_, kSchema, &version, 0, nullptr, nullptr));
    });
    EXPECT_EQ("", err);
    // Stricter than checking that nothing was written: with DEBUG turned down, trace messages must
    // not even be offered to the filter. The request count after this proves that the transfer did
    // take place.
    EXPECT_EQ(0, FilterLog::libcurlOffered.load());
    EXPECT_EQ(0, FilterLog::libcurlWritten.load());
    EXPECT_EQ(2u, confRequests(2));
}

// ---------------------------------------------------------------------------
// Shared contexts

// Runs `fn` in a forked child; returns its exit status (-1 when it died).
template <typename Fn>
int inChild(Fn fn) {
    const pid_t pid = fork();
    // _exit skips exit handlers and destructors, so the child doesn't tear down the fixture, the
    // server or the folder that the parent still uses. Test failures recorded in the child are
    // lost to the parent, so fn reports through its return value, with a different number for each
    // check.
    if (pid == 0) _exit(fn());
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal that interrupts the wait isn't an error; the wait is repeated.
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CfgSharedTest, VersionRecordsStayInTheirProcess) {
    setDoc("other", "second");
    // A child that downloads: its record stays in the child.
    EXPECT_EQ(0, inChild([&] {
                  // The number returned tells which check failed: 1 for the call, 2 for the
                  // content, 3 for a document that came from the cache instead of the server.
                  const Fetched f = fetch();
                  if (f.rc != QX_FB_OK) return 1;
                  if (f.content != kDoc) return 2;
                  if (!log_.has("[INFO] Local cache for app miss; update now")) return 3;
                  return 0;
              }));
    EXPECT_EQ(1u, confRequests(1));
    // The shared record holds no pointer into any process's heap.
    EXPECT_EQ(nullptr, ctx_->cfgCache.head);

    // The parent knows nothing of the child's download.
    log_.clear();
    // The child's cache file lies in the same folder, but without a record in this process it
    // isn't used, so the document is downloaded again and the count reaches 2.
    Fetched f = fetch();
    ASSERT_EQ(QX_FB_OK, f.rc) << log_.dump();
    EXPECT_EQ(kDoc, f.content);
    EXPECT_TRUE(log_.has("[INFO] Local cache for app miss; update now"));
    EXPECT_EQ(2u, confRequests(2));
    EXPECT_EQ(nullptr, ctx_->cfgCache.head);

    // A child forked now starts with a copy of the parent's records: "app"
    // from the cache, "other" downloaded by itself.
    EXPECT_EQ(0, inChild([&] {
                  // The child's log also begins as a copy of the parent's, so it's cleared;
                  // otherwise the parent's earlier miss would be found here.
                  log_.clear();
                  const Fetched app = fetch();
                  if (app.rc != QX_FB_OK || app.content != kDoc) return 1;
                  if (log_.contains("miss; update now")) return 2;
                  const Fetched other = fetch("other");
                  if (other.rc != QX_FB_OK || other.content != "second") return 3;
                  return 0;
              }));
    EXPECT_EQ(3u, confRequests(3));
    log_.clear();
    f = fetch("other");
    ASSERT_EQ(QX_FB_OK, f.rc) << log_.dump();
    EXPECT_TRUE(log_.has("[INFO] Local cache for other miss; update now"));
    // The child's download of "other" was the third request, and the parent's own makes four.
    EXPECT_EQ(4u, confRequests(4));
    // "app" still comes from the parent's record, so the count stays at 4.
    f = fetch();
    ASSERT_EQ(QX_FB_OK, f.rc);
    EXPECT_EQ(4u, confRequests(4));
}

TEST_F(CfgSharedTest, FreeAndReallocStartsEmpty) {
    // Leaves a record and a cache file behind. The new context uses the same folder, but the
    // record went with the old one, so the remaining file alone must not count as a hit.
    ASSERT_EQ(QX_FB_OK, fetch().rc) << log_.dump();
    ASSERT_EQ(QX_FB_OK, QX_FB_freeCtx(&ctx_));
    ctx_ = allocCtx();
    ASSERT_NE(nullptr, ctx_);
    setHost(kHost);
    const std::string &cert = server_->container();
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, cert.data(), static_cast<uint32_t>(cert.size())));
    log_.clear();
    ASSERT_EQ(QX_FB_OK, fetch().rc) << log_.dump();
    EXPECT_TRUE(log_.has("[INFO] Local cache for app miss; update now"));
    EXPECT_EQ(2u, confRequests(2));
}

}  // namespace
