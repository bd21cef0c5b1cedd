// The engine end to end through its public functions, with the service
// running and the reference server receiving: what the server parsed of
// BLOB-only feedback, BLOBs with files, files alone and memory dumps; the
// folder before the service takes it; duplicate files; the streaming rules;
// the size and batch pool limits; the refusals of the public functions;
// internal data handed from one context to another; the send callback
// taking the feedback over; forked children sending into a shared context;
// concurrent host threads.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process_helpers.h"
#include "engine_fixture.h"
#include "fbs_server.h"
#include "pkg_maker.h"
#include "qxfb_ctx.h"
#include "qxfb_data.h"
#include "qxfb_handle.h"
#include "qxfb_pkg.h"
#include "qxfb_service.h"

using qxfbtest::FbsServer;
using qxfbtest::patternContent;
using qxfbtest::readFile;
using qxfbtest::sha1Hex;
using qxfbtest::Child;

namespace {

constexpr int kWaitSeconds = 60;  // bound of every wait for a condition

bool waitUntil(const std::function<bool()> &done, int seconds = kWaitSeconds) {
    return qxfbtest::waitFor(done, seconds);
}

// ---------------------------------------------------------------------------
// The server's index lines: a small JSON reader.

struct Json {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    bool flag = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    // A missing key, or a value that is not an object, answers one shared null Json, so lookups
    // such as j["headers"].items need no check and simply see an empty list. When a key occurs
    // twice, the first member wins.
    const Json &operator[](const std::string &key) const {
        static const Json none;
        for (const auto &m : members) {
            if (m.first == key) return m.second;
        }
        return none;
    }
    // The fallback tells an absent or non-numeric field from a real 0: with the default, a line
    // without "bsize" gives -1, while "bsize": 0 gives 0. A fraction is cut off.
    int64_t integer(int64_t fallback = -1) const {
        return kind == kNumber ? static_cast<int64_t>(number) : fallback;
    }
};

// A recursive descent parser: value() calls itself for members and elements, and the methods share
// pos_, which points at the next unread character. The text is held by reference, so it must
// outlive the reader. Use one reader for one read, since nothing sets pos_ back, and pass a fresh
// Json, since results are appended to it.
class JsonReader {
public:
    explicit JsonReader(const std::string &s) : s_(s) {}

    // True requires the whole text to be one value with nothing but blanks after it, so "{} x" is
    // refused. After a false answer, *out may be partly filled.
    bool read(Json *out) {
        if (!value(out)) return false;
        skipSpace();
        return pos_ == s_.size();
    }

private:
    void skipSpace() {
        while (pos_ < s_.size() && std::strchr(" \t\r\n", s_[pos_]) != nullptr) ++pos_;
    }
    // Moves pos_ only on a full match, so callers can try one word after another from the same
    // place, as value() does with true, false and null.
    bool literal(const char *word) {
        const size_t n = std::strlen(word);
        if (s_.compare(pos_, n, word) != 0) return false;
        pos_ += n;
        return true;
    }
    // Encodes one code point in one to four bytes. For example 0x20AC falls in the three-byte
    // branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
    static void appendUtf8(std::string *out, uint32_t cp) {
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xC0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *out += static_cast<char>(0xE0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (cp >> 18));
            *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool hex4(uint32_t *cp) {
        if (pos_ + 4 > s_.size()) return false;
        *cp = static_cast<uint32_t>(std::stoul(s_.substr(pos_, 4), nullptr, 16));
        pos_ += 4;
        return true;
    }
    // Expects pos_ on the opening quote and leaves it after the closing one. It serves both member
    // names and string values, and appends to *out without clearing it.
    bool string(std::string *out) {
        if (pos_ >= s_.size() || s_[pos_] != '"') return false;
        ++pos_;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char c = s_[pos_++];
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (pos_ >= s_.size()) return false;
            c = s_[pos_++];
            switch (c) {
                case 'n': *out += '\n'; break;
                case 't': *out += '\t'; break;
                case 'r': *out += '\r'; break;
                case 'b': *out += '\b'; break;
                case 'f': *out += '\f'; break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(&cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00 && literal("\\u")) {
                        uint32_t low = 0;
                        if (!hex4(&low)) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default: *out += c; break;  // \" \\ \/
            }
        }
        // The loop also ends when the text runs out; without a closing quote the string is
        // incomplete and refused.
        if (pos_ >= s_.size()) return false;
        ++pos_;
        return true;
    }
    // Chooses by the first character after blanks: brace, bracket or quote, then the three words,
    // and a number when nothing else fits. The kind is set before the content is read, so a
    // failure further in leaves it set.
    bool value(Json *out) {
        skipSpace();
        if (pos_ >= s_.size()) return false;
        const char c = s_[pos_];
        if (c == '{') {
            out->kind = Json::kObject;
            ++pos_;
            skipSpace();
            // An empty object is settled here because the loop below demands a member name on each
            // round.
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            while (true) {
                skipSpace();
                std::pair<std::string, Json> m;
                if (!string(&m.first)) return false;
                skipSpace();
                // The increment inside the test steps over the colon in the same move that checks
                // it.
                if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
                if (!value(&m.second)) return false;
                // Members are appended in the order of the text and duplicates are kept; the
                // search in operator[] decides which one counts.
                out->members.push_back(std::move(m));
                skipSpace();
                if (pos_ >= s_.size()) return false;
                // A comma leads back to the top, where string() must find another name, so an
                // object ending in ",}" is refused.
                if (s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                return s_[pos_++] == '}';
            }
        }
        if (c == '[') {
            out->kind = Json::kArray;
            ++pos_;
            skipSpace();
            // As with objects, the empty case must be taken before the loop, which expects an
            // element at once.
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            while (true) {
                Json item;
                if (!value(&item)) return false;
                out->items.push_back(std::move(item));
                skipSpace();
                if (pos_ >= s_.size()) return false;
                if (s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                return s_[pos_++] == ']';
            }
        }
        if (c == '"') {
            out->kind = Json::kString;
            return string(&out->text);
        }
        if (literal("true")) {
            out->kind = Json::kBool;
            out->flag = true;
            return true;
        }
        // The flag is left alone here because a fresh Json already has it false.
        if (literal("false")) {
            out->kind = Json::kBool;
            return true;
        }
        // Kind is already kNull in a fresh Json, so there is nothing to store.
        if (literal("null")) return true;
        size_t used = 0;
        out->kind = Json::kNumber;
        // The conversion reports how many characters it used, and pos_ moves by that amount: for
        // "200,..." it uses 3 and stops at the comma. Cutting 32 characters avoids copying the
        // rest of a long line.
        out->number = std::stod(s_.substr(pos_, 32), &used);
        pos_ += used;
        return used > 0;
    }

    const std::string &s_;
    size_t pos_ = 0;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One received item (a BLOB record of fb_blob, an upload of fb_blend or
// fb_dump) as the server parsed it.
struct Item {
    // Stays false when the line is not one complete JSON object, so a test can tell a broken line
    // from one whose fields are merely absent.
    bool parsed = false;
    std::string endpoint;
    // Numeric fields start at -1, the same value integer() answers for an absent field, so a
    // missing size can not pass for a size of 0.
    int64_t request = -1;
    int64_t status = -1;
    bool ok = false;
    bool alone = false;
    // Kept as an ordered list of pairs and not a map, because the tests compare the order of the
    // lines and names such as AttRef or X-Build may repeat.
    Headers headers;  // of the BLOB record
    int64_t bsize = -1;
    int64_t dataSize = -1;
    std::string dataSha1;
    std::string dataFile;
    // uploads
    int64_t fsize = -1;
    std::string sha1Value;
    int64_t blobSize = -1;
    std::string blobSha1;
    std::string blobFile;

    // Names in the order received, with repeats, so one comparison covers which lines are there,
    // how often and in what order.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto &h : headers) out.push_back(h.first);
        return out;
    }
    // All values of one name in the order received; empty when the name is absent.
    std::vector<std::string> values(const std::string &key) const {
        std::vector<std::string> out;
        for (const auto &h : headers) {
            if (h.first == key) out.push_back(h.second);
        }
        return out;
    }
    // For names that must occur exactly once. Otherwise it answers a text such as "<0 lines>" or
    // "<2 lines>", which fails the caller's comparison and shows the reason in the test output.
    std::string value(const std::string &key) const {
        const auto v = values(key);
        return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " lines>";
    }
};

// Turns one index line into an Item. Fields that the line lacks keep the "absent" values, since
// not each endpoint reports the same set; only a line that is not an object leaves parsed false.
Item parseItem(const std::string &line) {
    Item item;
    Json j;
    if (!JsonReader(line).read(&j) || j.kind != Json::kObject) return item;
    item.parsed = true;
    item.endpoint = j["endpoint"].text;
    item.request = j["request"].integer();
    item.status = j["status"].integer();
    item.ok = j["ok"].flag;
    item.alone = j["alone"].flag;
    for (const Json &pair : j["headers"].items) {
        // An entry that is not a name and value pair is left out, so it shows up as a missing key
        // when the header list is compared.
        if (pair.items.size() == 2)
            item.headers.emplace_back(pair.items[0].text, pair.items[1].text);
    }
    item.bsize = j["bsize"].integer();
    item.dataSize = j["data_size"].integer();
    item.dataSha1 = j["data_sha1"].text;
    item.dataFile = j["data_file"].text;
    item.fsize = j["fsize"].integer();
    item.sha1Value = j["sha1_value"].text;
    item.blobSize = j["blob_size"].integer();
    item.blobSha1 = j["blob_sha1"].text;
    item.blobFile = j["blob_file"].text;
    return item;
}

// The header lines the server must see for the automatic headers, in order,
// after the properties.
const std::vector<std::string> kAutoKeys = {"GUID", "BGenUTC", "BGenLT", "BSize"};

// The first list is taken by value and extended, so the caller's constants, such as kRequiredKeys,
// stay unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// "%Y/%m/%d %I:%M:%S %p" as broken-down time read as UTC seconds, or -1.
int64_t parseStamp(const std::string &text) {
    // Cleared first because strptime sets just the fields its format names, and timegm reads
    // others as well.
    struct tm parts;
    std::memset(&parts, 0, sizeof parts);
    const char *end = strptime(text.c_str(), "%Y/%m/%d %I:%M:%S %p", &parts);
    // The text must be consumed to its end and be 22 characters long: 10 for the date, 8 for the
    // time, 2 for AM or PM and 2 blanks. The length catches numbers without leading zeros, which
    // strptime would accept.
    if (end == nullptr || *end != '\0' || text.size() != 22) return -1;
    // timegm ignores TZ, so a local stamp and a UTC stamp of the same moment differ here by
    // exactly the zone offset.
    return static_cast<int64_t>(timegm(&parts));
}

// Sets TZ for the test and restores it afterwards.
class TimeZone {
public:
    explicit TimeZone(const char *tz) {
        const char *old = std::getenv("TZ");
        // Remembered apart from the text so that an unset TZ is unset again, and not restored as
        // an empty string, which means something else to the C library.
        had_ = old != nullptr;
        // Copied before setenv below, because the pointer from getenv may no longer be valid once
        // the variable changes.
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        // Makes the C library read TZ again at once; the destructor does the same after restoring
        // it.
        tzset();
    }
    ~TimeZone() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// ---------------------------------------------------------------------------
// The host's send callback: records what it was given and answers from a
// variable.

struct SendCapture {
    int answer = 1;
    int calls = 0;
    uint32_t sendArg = 0;
    std::string data;
};
// The callback receives no pointer to the test, so the capture has to be global. It outlives a
// test, so each user assigns a fresh SendCapture before sending.
SendCapture gSend;

// Copies the bytes by length, since the data is binary and may hold zeros, and since the tests
// look at it after the send has returned. The answer is set by the test beforehand and decides
// what QX_FB_sendFbData returns.
int captureSend(uint32_t sendArg, const uint8_t *data, uint32_t size) {
    ++gSend.calls;
    gSend.sendArg = sendArg;
    gSend.data.assign(reinterpret_cast<const char *>(data), size);
    return gSend.answer;
}

// ---------------------------------------------------------------------------
// Small helpers on the public functions.

int32_t addBytes(FbHandle *h, uint32_t type, const std::string &bytes) {
    // An empty text becomes a null pointer with size 0. With one of the _END types this closes
    // open content without adding a byte, which the streaming and refusal tests rely on.
    return QX_FB_addFbData(h, type, bytes.empty() ? nullptr : bytes.data(),
                           static_cast<uint32_t>(bytes.size()));
}

// The size of a path includes its terminating zero, hence the + 1; the PathSizeTooLarge case shows
// that one more is refused.
int32_t addPath(FbHandle *h, const std::string &path) {
    return QX_FB_addFbData(h, QX_FB_DATA_FILE_BY_PATH, path.c_str(),
                           static_cast<uint32_t>(path.size() + 1));
}

// Adds two parts in one call: a file named by path, whose size counts the terminating zero, and
// the dump itself as plain bytes, whose size does not.
int32_t addDump(FbHandle *h, const std::string &path, const std::string &dump) {
    return QX_FB_addFbMemoryDump(h, QX_FB_DUMP_FILE_BY_PATH, path.c_str(),
                                 static_cast<uint32_t>(path.size() + 1), QX_FB_DUMP_DATA_BY_CNT,
                                 dump.data(), static_cast<uint32_t>(dump.size()));
}

// Property values are passed as texts with their terminating zero counted in the size.
int32_t setProp(FbHandle *h, uint32_t id, const std::string &value) {
    return QX_FB_setHandleProp(h, id, value.c_str(), static_cast<uint32_t>(value.size() + 1));
}

// In the same order as kRequiredKeys: the first test looks up both by one index, so an entry added
// to or moved in one list must be changed in the other as well.
const std::pair<uint32_t, const char *> kRequired[] = {
    {QX_FB_HANDLE_PROP_SID, "sid-e2e"},     {QX_FB_HANDLE_PROP_PID, "product-7"},
    {QX_FB_HANDLE_PROP_PVER, "4.2.0"},      {QX_FB_HANDLE_PROP_PLC, "en-US"},
    {QX_FB_HANDLE_PROP_PPF, "armv7-linux"},
};
const std::vector<std::string> kRequiredKeys = {"SID", "PID", "PVer", "PLC", "PPf"};

// Sets the five required properties except `skip` (none when above 4).
int32_t setRequired(FbHandle *h, uint32_t skip = 99) {
    // Stops at the first refusal and hands its code on. The properties are set in the order in
    // which the server later shows them.
    for (const auto &p : kRequired) {
        if (p.first == skip) continue;
        const int32_t rc = setProp(h, p.first, p.second);
        if (rc != QX_FB_OK) return rc;
    }
    return QX_FB_OK;
}

// Names in `dir` (dot files excluded) that begin with `prefix`, sorted.
std::vector<std::string> names(const std::string &dir, const std::string &prefix = "") {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name[0] == '.') continue;
        if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(name);
    }
    closedir(d);
    // readdir promises no order, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

// Answers -1 when the file can not be examined, so a missing file differs from an empty one.
int64_t fileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

uint32_t poolUsed(QX_FB_CTX *ctx) {
    // The counter is read while the pool lock is held, and the value is copied out before the lock
    // object goes out of scope.
    BatchPoolLock lock(ctx);
    return ctx->nBatchPoolUsed;
}

uint32_t entryCount(QX_FB_CTX *ctx) {
    BatchPoolLock lock(ctx);
    return ctx->nBatchEntryCount;
}

// Sum of the payloads (file size minus tag block) of the packages in `dir`.
uint64_t folderPayload(const std::string &dir) {
    uint64_t sum = 0;
    for (const auto &n : names(dir)) {
        // Names beginning with "i." are left out of the sum, which the tests compare with the pool
        // counter.
        if (n.compare(0, 2, "i.") == 0) continue;
        const int64_t size = fileSize(dir + "/" + n);
        // A file no larger than its tag block adds nothing. Without the test, the subtraction
        // below would wrap for a short file or for the -1 of one that vanished after the listing.
        if (size > QXFB_PKG_TAG_BLOCK_SIZE)
            sum += static_cast<uint64_t>(size) - QXFB_PKG_TAG_BLOCK_SIZE;
    }
    return sum;
}

// ---------------------------------------------------------------------------
// Fixture: a context of the reference server, configured but not started
// (options can not change while the service runs). Every send activates a
// batch (BATCH_ENTRY_NUM 1) and the batch timer runs every second.

const char kChildGuid[] = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

class E2eTest : public qxfbtest::EngineTest {
protected:
    // Derived fixtures choose the kind of context here; the value goes straight to EngineTest.
    explicit E2eTest(uint32_t initType = QX_FB_INIT_TYPE_PRIVATE) : EngineTest(initType) {}

    void SetUp() override {
        EngineTest::SetUp();
        server_ = &FbsServer::shared();
        ASSERT_TRUE(server_->running());
        // The server object is shared between tests, so records, requests and settings of an
        // earlier test, such as a changed size limit, have to be dropped before this one starts.
        // An empty reply counts as a failure.
        ASSERT_FALSE(server_->control(R"({"reset": true, "clear": true})").empty());
        ctx_ = allocCtx();
        ASSERT_NE(nullptr, ctx_);
        configure(ctx_, qxfbtest::kTestGuid);
    }

    void TearDown() override {
        // The order matters: handles go first, then the extra contexts they may belong to, then
        // the base fixture with the main context. Iterating by reference passes the stored slot
        // itself to the destroy call.
        for (FbHandle *&h : handles_) {
            if (h != nullptr) {
                EXPECT_EQ(QX_FB_OK, QX_FB_destroyHandle(&h));
            }
        }
        // The contexts are freed while child_dir_, a member of the fixture, still exists, so the
        // child's working folder outlives its context.
        for (QX_FB_CTX *&c : extra_) {
            (void)QX_FB_stopService(c);
            EXPECT_EQ(QX_FB_OK, QX_FB_freeCtx(&c));
        }
        EngineTest::TearDown();
    }

    // Must run before start() on the context. It returns nothing because ASSERT macros need a void
    // function; they leave only this helper, and the caller goes on.
    void configure(QX_FB_CTX *ctx, const char *guid) {
        FBS_INFO fbs = qxfbtest::makeFbsInfo("127.0.0.1", server_->port());
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs));
        const std::string &cert = server_->container();
        ASSERT_FALSE(cert.empty());
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_CERT, cert.data(),
                                            static_cast<uint32_t>(cert.size())));
        // The GUID is passed as text with its terminating zero counted. A child context gets a
        // different one, so that its header line can be told from the parent's.
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_GUID, guid,
                                            static_cast<uint32_t>(std::strlen(guid) + 1)));
        setU32(ctx, QX_FB_CTX_OPT_RATE_LIMIT, 0);
        // Tests that need to see the folder before delivery override these two values after SetUp,
        // with a high entry count and an interval of 0.
        setU32(ctx, QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 1);
        setU32(ctx, QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 1);
    }

    void setU32(QX_FB_CTX *ctx, uint32_t opt, uint32_t value) {
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx, opt, &value, sizeof value)) << log_.dump();
    }
    void setU32(uint32_t opt, uint32_t value) { setU32(ctx_, opt, value); }
    void setSendFunc(QX_FB_CTX *ctx) {
        // The function pointer itself is passed as the data argument, unlike the numeric options,
        // where the argument is the address of the value.
        ASSERT_EQ(QX_FB_OK,
                  QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC,
                                  reinterpret_cast<const void *>(captureSend), sizeof(void *)));
    }

    void start(QX_FB_CTX *ctx = nullptr) {
        ASSERT_EQ(QX_FB_OK, QX_FB_startService(ctx != nullptr ? ctx : ctx_)) << log_.dump();
    }

    // A second context with its own working folder, configured, not started.
    QX_FB_CTX *allocExtra(const qxfbtest::TempDir &dir, const char *guid) {
        QX_FB_CTX *ctx = nullptr;
        EXPECT_EQ(QX_FB_OK, QX_FB_allocCtx(dir.path().c_str(), &ctx)) << log_.dump();
        if (ctx == nullptr) return nullptr;
        extra_.push_back(ctx);
        configure(ctx, guid);
        return ctx;
    }

    // A handle, destroyed by the fixture unless the test does it.
    FbHandle *newHandle(QX_FB_CTX *ctx = nullptr) {
        FbHandle *h = nullptr;
        EXPECT_EQ(QX_FB_OK, QX_FB_createHandle(ctx != nullptr ? ctx : ctx_, &h)) << log_.dump();
        handles_.push_back(h);
        return h;
    }
    // A handle with its five required properties set, ready for content. The properties stay with
    // it across sends, so it can be used for several feedbacks.
    FbHandle *readyHandle(QX_FB_CTX *ctx = nullptr) {
        FbHandle *h = newHandle(ctx);
        EXPECT_EQ(QX_FB_OK, setRequired(h));
        return h;
    }

    // Wakes the private-mode service as a sender reaching BATCH_ENTRY_NUM.
    void activateBatch() { ASSERT_EQ(0, qx_fb_issueActiveBatch(ctx_)); }

    std::string pkgPath(const std::string &name) const { return dir_.file(name); }

    // The items written so far; a line the server is still writing (no line
    // feed yet) is left for the next look.
    std::vector<Item> items(const std::string &endpoint = "") const {
        std::vector<Item> out;
        const std::string text = readFile(server_->dataDir() + "/index.jsonl");
        size_t pos = 0;
        // Cuts at line feeds and never returns the text after the last one: "a\nb" yields just
        // "a".
        for (size_t lf; (lf = text.find('\n', pos)) != std::string::npos; pos = lf + 1) {
            const std::string line = text.substr(pos, lf - pos);
            Item item = parseItem(line);
            EXPECT_TRUE(item.parsed) << line;
            if (endpoint.empty() || item.endpoint == endpoint) out.push_back(item);
        }
        return out;
    }
    bool waitItems(const std::string &endpoint, size_t n) const {
        // Waits for at least n items. Tests that need an exact number compare the count
        // afterwards, usually once waitDelivered() has shown that nothing more is queued.
        return waitUntil([&] { return items(endpoint).size() >= n; });
    }
    // Everything handed to the service has been delivered and deleted.
    bool waitDelivered(QX_FB_CTX *ctx, const std::string &dir) const {
        // Both conditions are needed: a small open BLOB takes up pool space without having a file
        // in the folder. names() leaves out dot files, so these do not hold up the wait.
        return waitUntil([&] { return names(dir).empty() && poolUsed(ctx) == 0; });
    }
    bool waitDelivered() const { return waitDelivered(ctx_, dir_.path()); }

    std::string dataOf(const std::string &file) const {
        // The marker text keeps an item without a stored file from being mistaken for one with
        // empty content.
        return file.empty() ? "<no file>" : readFile(server_->dataDir() + "/" + file);
    }

    // The requests the server received at `endpoint`, by path.
    std::vector<std::string> requestPaths(const std::string &endpoint) const {
        std::vector<std::string> out;
        // Works on the server's request log and not on its item index, so it also shows the check
        // requests, which leave no item.
        for (const auto &line : server_->requests()) {
            if (qxfbtest::jsonField(line, "endpoint") == endpoint) {
                out.push_back(qxfbtest::jsonField(line, "path"));
            }
        }
        return out;
    }

    // Sends a BLOB and a file from a child context (its own folder, its own
    // GUID) whose send callback takes the feedback over; returns the
    // internal data it was handed.
    std::string childInternalData(const std::string &blob, const std::string &file) {
        // Held by the fixture because the child context goes on using the folder after this
        // function returns.
        child_dir_ = std::make_unique<qxfbtest::TempDir>();
        QX_FB_CTX *child = allocExtra(*child_dir_, kChildGuid);
        if (child == nullptr) return "";
        setSendFunc(child);
        start(child);
        // Clears what an earlier send left behind, so the call count below covers this send alone.
        gSend = SendCapture{};
        gSend.answer = 1;
        FbHandle *h = readyHandle(child);
        EXPECT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_X_HEADER, "Child=yes"));
        EXPECT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_BLOB_END, blob));
        EXPECT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_FILE_BY_CNT_END, file));
        EXPECT_EQ(QX_FB_OK, QX_FB_sendFbData(h, 7)) << log_.dump();
        EXPECT_EQ(1, gSend.calls);
        // The host took it: nothing stays with the child.
        EXPECT_TRUE(names(child_dir_->path()).empty());
        EXPECT_EQ(0u, poolUsed(child));
        return gSend.data;
    }

    FbsServer *server_ = nullptr;
    std::vector<FbHandle *> handles_;
    std::vector<QX_FB_CTX *> extra_;
    std::unique_ptr<qxfbtest::TempDir> child_dir_;
};

// ---------------------------------------------------------------------------
// What the server receives

TEST_F(E2eTest, BlobOnlyFeedbackArrivesAsOneRecord) {
    // Local time 5 h 30 min ahead of UTC, so that BGenLT and BGenUTC differ.
    TimeZone zone("QXT-5:30");
    start();
    FbHandle *h = readyHandle();
    ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_OSNAME, "linux 50%\nlts"));
    // X-header properties add up instead of replacing each other: Build is set twice, and both
    // values must arrive in the order they were set.
    for (const char *x : {"Build=42", "Channel=beta", "Build=43"}) {
        ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_X_HEADER, x));
    }
    const std::string data = "first " + patternContent(3000, 4) + "tail";
    // Three calls feed one BLOB: 6 + 3000 + 4 = 3010 bytes. The _END type on the last one closes
    // it, and it must arrive as a single record.
    ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_BLOB, data.substr(0, 6)));
    ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_BLOB, data.substr(6, 3000)));
    ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_BLOB_END, data.substr(3006)));
    const time_t sentAt = std::time(nullptr);
    ASSERT_EQ(QX_FB_OK, QX_FB_sendFbData(h, 0)) << log_.dump();

    ASSERT_TRUE(waitItems("fb_blob", 1)) << log_.dump();
    ASSERT_TRUE(waitDelivered()) << ::testing::PrintToString(names(dir_.path()));
    const auto all = items();
    ASSERT_EQ(1u, all.size());
    const Item &r = all[0];
    EXPECT_EQ("fb_blob", r.endpoint);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(200, r.status);
    // Checks the full order of lines: required properties, further ones as they were set, the
    // automatic ones, and FbeVer at the end. The name Build arrives as X-Build.
    EXPECT_EQ(concat(concat(kRequiredKeys, {"OSName", "X-Build", "X-Channel", "X-Build"}),
                     concat(kAutoKeys, {"FbeVer"})),
              r.keys());
    for (size_t i = 0; i < kRequiredKeys.size(); ++i) {
        EXPECT_EQ(kRequired[i].second, r.value(kRequiredKeys[i]));
    }
    // '%' and line feed travel escaped.
    EXPECT_EQ("linux 50%25%0Alts", r.value("OSName"));
    EXPECT_EQ((std::vector<std::string>{"42", "43"}), r.values("X-Build"));
    EXPECT_EQ("beta", r.value("X-Channel"));
    EXPECT_EQ(qxfbtest::kTestGuid, r.value("GUID"));
    EXPECT_EQ(std::to_string(data.size()), r.value("BSize"));
    EXPECT_EQ("2.56.1000", r.value("FbeVer"));

    const int64_t utc = parseStamp(r.value("BGenUTC"));
    const int64_t local = parseStamp(r.value("BGenLT"));
    ASSERT_GE(utc, 0) << r.value("BGenUTC");
    ASSERT_GE(local, 0) << r.value("BGenLT");
    // sentAt was taken just before the send; the minute of tolerance leaves room for a slow
    // machine.
    EXPECT_LE(std::llabs(utc - static_cast<int64_t>(sentAt)), 60) << r.value("BGenUTC");
    // 5 h 30 min are 19800 seconds. Both stamps were read as if they were UTC, so the whole offset
    // shows in the difference.
    EXPECT_EQ(utc + 5 * 3600 + 30 * 60, local) << r.value("BGenUTC") << " / " << r.value("BGenLT");

    EXPECT_EQ(static_cast<int64_t>(data.size()), r.bsize);
    EXPECT_EQ(sha1Hex(data), r.dataSha1);
    EXPECT_TRUE(dataOf(r.dataFile) == data);
}

TEST_F(E2eTest, BlobAndTwoFilesArriveAsRecordAndBlends) {
    // Nothing moves until the test activates the batch.
    setU32(QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 100);
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    start();
    FbHandle *h = readyHandle();
    const std::string blob = "blob of two files " + patternContent(500, 3);
    const std::string file1 = patternContent(10000, 1);
    const std::string file2 = patternContent(7001, 2);
    const qxfbtest::TempDir src;
    qxfbtest::writeFile(src.file("second"), file2);
    ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_BLOB_END, blob));
    // The cut at 4097 is not a multiple of the 8-byte cipher block, so the second call has to
    // continue a block that is still incomplete.
    ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_FILE_BY_CNT, file1.substr(0, 4097)));
    ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_FILE_BY_CNT_END, file1.substr(4097)));
    ASSERT_EQ(QX_FB_OK, addPath(h, src.file("second")));
    ASSERT_EQ(QX_FB_OK, QX_FB_sendFbData(h, 0)) << log_.dump();

    // The folder before the service takes it.
    const std::string t1 = sha1Hex(file1);
    const std::string t2 = sha1Hex(file2);
    // names() returns sorted lists, so the expected keys are put in the same order, whatever the
    // two hashes are.
    const std::vector<std::string> tails =
        t1 < t2 ? std::vector<std::string>{t1, t2} : std::vector<std::string>{t2, t1};
    for (const char *prefix : {"f.", "h.", "d."}) {
        EXPECT_EQ((std::vector<std::string>{prefix + tails[0], prefix + tails[1]}),
                  names(dir_.path(), prefix));
    }
    const auto blobs = names(dir_.path(), "b.");
    ASSERT_EQ(1u, blobs.size());
    // Seven in all: one "b." for the BLOB, and an "f.", an "h." and a "d." for each of the two
    // files.
    EXPECT_EQ(7u, names(dir_.path()).size()) << ::testing::PrintToString(names(dir_.path()));
    const std::string blobFile = readFile(pkgPath(blobs[0]));
    // The "d." file of each upload is byte for byte the BLOB's package, so the upload has a copy
    // of its own after the "b." file is gone.
    for (const auto &t : tails) {
        EXPECT_TRUE(readFile(pkgPath("d." + t)) == blobFile) << t;
    }
    // The BLOB and the two files are entries; the "h." and "d." files are not, though the pool
    // counter below does include their payload.
    EXPECT_EQ(3u, entryCount(ctx_));
    EXPECT_EQ(folderPayload(dir_.path()), poolUsed(ctx_));

    activateBatch();
    ASSERT_TRUE(waitItems("fb_blend", 2)) << log_.dump();
    ASSERT_TRUE(waitDelivered()) << ::testing::PrintToString(names(dir_.path()));
    const auto records = items("fb_blob");
    ASSERT_EQ(1u, records.size());
    const Item &r = records[0];
    EXPECT_EQ(concat(concat(kRequiredKeys, kAutoKeys), {"AttRef", "AttRef", "FbeVer"}), r.keys());
    // The references stand in the order in which the files were added, not in the sorted order of
    // the folder listing.
    EXPECT_EQ((std::vector<std::string>{"SHA1," + t1, "SHA1," + t2}), r.values("AttRef"));
    EXPECT_EQ(std::to_string(blob.size()), r.value("BSize"));
    EXPECT_TRUE(dataOf(r.dataFile) == blob);

    const auto blends = items("fb_blend");
    ASSERT_EQ(2u, blends.size());
    // The uploads are expected in the order of adding too, so index i links each blend with its
    // content.
    const std::string *files[] = {&file1, &file2};
    for (size_t i = 0; i < 2; ++i) {
        const Item &b = blends[i];
        const std::string &content = *files[i];
        EXPECT_TRUE(b.ok) << i;
        EXPECT_FALSE(b.alone) << i;
        EXPECT_EQ(sha1Hex(content), b.dataSha1) << i;
        EXPECT_EQ(sha1Hex(content), b.sha1Value) << i;
        EXPECT_EQ(static_cast<int64_t>(content.size()), b.fsize) << i;
        EXPECT_TRUE(dataOf(b.dataFile) == content) << i;
        // The blend carries the feedback's BLOB record.
        EXPECT_EQ(r.headers, b.headers) << i;
        EXPECT_EQ(sha1Hex(blob), b.blobSha1) << i;
    }
    // Two files, two check requests: one for each content.
    EXPECT_EQ(2u, requestPaths("file_check").size());
}

TEST_F(E2eTest, FilesWithoutBlobCarryAnEmptyRecord) {
    start();
    FbHandle *h = readyHandle();
    const std::string file = patternContent(2500, 8);
    ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_FILE_BY_CNT_END, file));
    ASSERT_EQ(QX_FB_OK, QX_FB_sendFbData(h, 0)) << log_.dump();
    ASSERT_TRUE(waitItems("fb_blend", 1)) << log_.dump();
    ASSERT_TRUE(waitDelivered());
    // A record is sent although no BLOB was added: it carries the properties and the reference to
    // the file, with a BSize of 0.
    const auto records = items("fb_blob");
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("0", records[0].value("BSize"));
    EXPECT_EQ(0, records[0].dataSize);
    EXPECT_EQ((std::vector<std::string>{"SHA1," + sha1Hex(file)}), records[0].values("AttRef"));
    const auto blends = items("fb_blend");
    ASSERT_EQ(1u, blends.size());
    // 0 and not -1: the upload did carry a BLOB part, and it was empty.
    EXPECT_EQ(0, blends[0].blobSize);
    EXPECT_EQ("0", blends[0].value("BSize"));
    EXPECT_EQ(sha1Hex(file), blends[0].dataSha1);
}

TEST_F(E2eTest, MemoryDumpGoesToDumpWithTheKeyOfItsFilePart) {
    start();
    FbHandle *h = readyHandle();
    const std::string filePart = patternContent(5000, 11);
    const std::string dump = patternContent(9001, 12);
    const qxfbtest::TempDir src;
    qxfbtest::writeFile(src.file("module.bin"), filePart);
    ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_BLOB_END, "crash context"));
    ASSERT_EQ(QX_FB_OK, addDump(h, src.file("module.bin"), dump)) << log_.dump();
    ASSERT_EQ(QX_FB_OK, QX_FB_sendFbData(h, 0)) << log_.dump();

    ASSERT_TRUE(waitItems("fb_dump", 1)) << log_.dump();
    ASSERT_TRUE(waitDelivered()) << ::testing::PrintToString(names(dir_.path()));
    const std::string fileKey = sha1Hex(filePart);
    // The check request names the hash of the module, not that of the dump.
    EXPECT_EQ((std::vector<std::string>{"/2.52/fb_dump_check/pe_sha1/" + fileKey}),
              requestPaths("dump_check"));
    const auto records = items("fb_blob");
    ASSERT_EQ(1u, records.size());
    // The two parts are referenced by different prefixes, the file part first.
    EXPECT_EQ((std::vector<std::string>{"SHA1," + fileKey, "DUMP_SHA1," + sha1Hex(dump)}),
              records[0].values("AttRef"));
    const auto dumps = items("fb_dump");
    ASSERT_EQ(1u, dumps.size());
    EXPECT_TRUE(dumps[0].ok);
    EXPECT_EQ(sha1Hex(dump), dumps[0].dataSha1);
    EXPECT_EQ(sha1Hex(dump), dumps[0].sha1Value);
    EXPECT_TRUE(dataOf(dumps[0].dataFile) == dump);
    EXPECT_EQ(records[0].headers, dumps[0].headers);
    const auto blends = items("fb_blend");
    // The file part of a dump is uploaded as an ordinary blend, next to the dump itself.
    ASSERT_EQ(1u, blends.size());
    EXPECT_EQ(fileKey, blends[0].dataSha1);
}

TEST_F(E2eTest, SameFileQueuedTwiceIsSentOnce) {
    setU32(QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 100);
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    start();
    // The starting value is taken after start(), so the later comparisons measure just what the
    // two feedbacks add.
    const uint32_t before = poolUsed(ctx_);
    const std::string content = patternContent(6000, 21);
    const qxfbtest::TempDir src;
    qxfbtest::writeFile(src.file("same"), content);
    FbHandle *first = readyHandle();
    ASSERT_EQ(QX_FB_OK, addBytes(first, QX_FB_DATA_BLOB_END, "first"));
    ASSERT_EQ(QX_FB_OK, addBytes(first, QX_FB_DATA_FILE_BY_CNT_END, content));
    ASSERT_EQ(QX_FB_OK, QX_FB_sendFbData(first, 0)) << log_.dump();
    FbHandle *second = readyHandle();
    ASSERT_EQ(QX_FB_OK, addBytes(second, QX_FB_DATA_BLOB_END, "second"));
    // The second copy comes by path and the first came as bytes: duplicates are recognised by
    // content, whichever way they were added.
    ASSERT_EQ(QX_FB_OK, addPath(second, src.file("same")));
    ASSERT_EQ(QX_FB_OK, QX_FB_sendFbData(second, 0)) << log_.dump();

    const std::string t = sha1Hex(content);
    EXPECT_EQ((std::vector<std::string>{"f." + t}), names(dir_.path(), "f."));
    EXPECT_EQ(1u, names(dir_.path(), "d.").size());
    EXPECT_EQ(2u, names(dir_.path(), "b.").size());
    // Two BLOBs and one file. The second feedback adds its BLOB but no second entry for the same
    // content.
    EXPECT_EQ(3u, entryCount(ctx_));
    EXPECT_EQ(folderPayload(dir_.path()), poolUsed(ctx_) - before);

    activateBatch();
    ASSERT_TRUE(waitItems("fb_blob", 2)) << log_.dump();
    ASSERT_TRUE(waitDelivered()) << ::testing::PrintToString(names(dir_.path()));
    EXPECT_EQ(before, poolUsed(ctx_));
    const auto blends = items("fb_blend");
    ASSERT_EQ(1u, blends.size());
    EXPECT_EQ(t, blends[0].dataSha1);
    // Both records name the file.
    for (const auto &r : items("fb_blob")) {
        EXPECT_EQ((std::vector<std::string>{"SHA1," + t}), r.values("AttRef"));
    }
}

// ---------------------------------------------------------------------------
// Streaming: what is written while the content is open, what arrives.

struct StreamCase {
    const char *name;
    bool blob;
    std::vector<size_t> pieces;
    size_t writtenWhileOpen;  // bytes behind the tag before the close; 0: the
                              // content stays in memory, no temporary is made
};
// googletest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class E2eStreaming : public E2eTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(E2eStreaming, PiecesArriveWhole) {
    const StreamCase &c = GetParam();
    start();
    FbHandle *h = readyHandle();
    const uint32_t openType = c.blob ? QX_FB_DATA_BLOB : QX_FB_DATA_FILE_BY_CNT;
    const uint32_t endType = c.blob ? QX_FB_DATA_BLOB_END : QX_FB_DATA_FILE_BY_CNT_END;
    std::string all;
    uint32_t seed = 30;
    for (size_t n : c.pieces) {
        const std::string piece = patternContent(n, ++seed);
        // The pieces use the open type and so do not close the content. Each has its own seed, so
        // a lost or swapped piece should show in the final comparison.
        ASSERT_EQ(QX_FB_OK, addBytes(h, openType, piece));
        all += piece;
    }
    const auto temps = names(dir_.path(), "t.");
    if (c.writtenWhileOpen == 0) {
        EXPECT_TRUE(temps.empty()) << ::testing::PrintToString(temps);
        // Closing with no bytes makes the last piece final. A BLOB this small still gets no
        // temporary file at this point.
        ASSERT_EQ(QX_FB_OK, addBytes(h, endType, ""));
        EXPECT_TRUE(names(dir_.path(), "t.").empty());
    } else {
        ASSERT_EQ(1u, temps.size());
        // Only whole 8-byte blocks are written while the content is open; the rest waits in
        // memory. For 3 + 3 + 3 = 9 bytes that is 8 written and 1 held back, and for 5 + 8187 +
        // 32771 = 40963 it is 40960 and 3.
        EXPECT_EQ(static_cast<int64_t>(QXFB_PKG_TAG_BLOCK_SIZE + c.writtenWhileOpen),
                  fileSize(pkgPath(temps[0])));
        ASSERT_EQ(QX_FB_OK, addBytes(h, endType, ""));
        const std::string stored = readFile(pkgPath(temps[0]));
        // Closing must write the held bytes without padding, so the stored payload is exactly as
        // long as the content.
        ASSERT_EQ(QXFB_PKG_TAG_BLOCK_SIZE + all.size(), stored.size());
        // Whole blocks are stored encrypted, an incomplete last block in clear.
        const size_t clear = all.size() % 8;
        EXPECT_EQ(all.substr(all.size() - clear), stored.substr(stored.size() - clear));
        EXPECT_NE(all.substr(all.size() - clear - 8, 8), stored.substr(stored.size() - clear - 8, 8));
    }
    ASSERT_EQ(QX_FB_OK, QX_FB_sendFbData(h, 0)) << log_.dump();

    const std::string endpoint = c.blob ? "fb_blob" : "fb_blend";
    ASSERT_TRUE(waitItems(endpoint, 1)) << log_.dump();
    // Indexing is fine without a size check because the wait above has already seen an item at
    // this endpoint.
    const Item item = items(endpoint)[0];
    EXPECT_EQ(static_cast<int64_t>(all.size()), item.dataSize);
    EXPECT_TRUE(dataOf(item.dataFile) == all);
    if (!c.blob) {
        EXPECT_EQ(static_cast<int64_t>(all.size()), item.fsize);
    }
}

INSTANTIATE_TEST_SUITE_P(Pieces, E2eStreaming,
                         ::testing::Values(StreamCase{"Blob5And8187", true, {5, 8187}, 0},
                                           StreamCase{"Blob3x3", true, {3, 3, 3}, 0},
                                           StreamCase{"BlobPast32KiB", true, {5, 8187, 32771}, 40960},
                                           StreamCase{"File5And8187", false, {5, 8187}, 8192},
                                           StreamCase{"File3x3", false, {3, 3, 3}, 8}),
                         [](const ::testing::TestParamInfo<StreamCase> &tp) {
                             return std::string(tp.param.name);
                         });

// ---------------------------------------------------------------------------
// Limits

TEST_F(E2eTest, FilePastTheSizeLimitIsDiscarded) {
    start();
    uint32_t limit = 0;
    ASSERT_EQ(QX_FB_OK, QX_FB_getFbSizeLimit(ctx_, &limit));
    EXPECT_EQ(5242880u, limit);
    const uint32_t before = poolUsed(ctx_);
    FbHandle *h = readyHandle();
    const std::string piece = patternContent(3000000, 5);
    ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_FILE_BY_CNT, piece));
    // The pool is charged for the content alone, without the tag block, and while the file is
    // still open.
    EXPECT_EQ(before + piece.size(), poolUsed(ctx_));
    // 3000000 + 3000000 passes 5242880. The refusal drops the whole open file including the piece
    // already accepted, which is why the folder, the pool and the handle are all empty afterwards.
    EXPECT_EQ(QX_FB_ERR_FILE_TOO_LARGE, addBytes(h, QX_FB_DATA_FILE_BY_CNT, piece));
    EXPECT_TRUE(log_.has("[ERROR] Size of feedback file is too large! (-519)"));
    EXPECT_TRUE(names(dir_.path()).empty()) << ::testing::PrintToString(names(dir_.path()));
    EXPECT_EQ(before, poolUsed(ctx_));
    EXPECT_EQ(QX_FB_ERR_NO_DATA, QX_FB_sendFbData(h, 0));
}

TEST_F(E2eTest, SizeLimitAnnouncedByTheServerApplies) {
    // Must come after SetUp, whose reset clears server settings, and before the first file check,
    // which is how the limit reaches the engine.
    ASSERT_FALSE(server_->control(R"({"set": {"file_check": {"limit": 100000}}})").empty());
    start();
    FbHandle *h = readyHandle();
    ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_FILE_BY_CNT_END, patternContent(1000, 40)));
    ASSERT_EQ(QX_FB_OK, QX_FB_sendFbData(h, 0));
    ASSERT_TRUE(waitItems("fb_blend", 1)) << log_.dump();
    uint32_t limit = 0;
    // The wait for the blend comes first because the check request runs before the upload; by then
    // the new limit has been taken over.
    ASSERT_EQ(QX_FB_OK, QX_FB_getFbSizeLimit(ctx_, &limit));
    EXPECT_EQ(100000u, limit);
    // The pool has to be back at 0 here, since the last line of the test expects an exact value.
    ASSERT_TRUE(waitDelivered());

    ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_FILE_BY_CNT, patternContent(60000, 41)));
    // 60000 + 40001 = 100001, one byte past the limit, and the open file is discarded.
    EXPECT_EQ(QX_FB_ERR_FILE_TOO_LARGE,
              addBytes(h, QX_FB_DATA_FILE_BY_CNT, patternContent(40001, 42)));
    EXPECT_TRUE(names(dir_.path()).empty());
    const qxfbtest::TempDir src;
    qxfbtest::writeFile(src.file("over"), patternContent(100001, 43));
    qxfbtest::writeFile(src.file("at"), patternContent(100000, 44));
    EXPECT_EQ(QX_FB_ERR_FILE_TOO_LARGE, addPath(h, src.file("over")));
    EXPECT_TRUE(names(dir_.path()).empty());
    // Exactly 100000 bytes pass, so the limit itself is still allowed, while the 100001 bytes
    // above were refused.
    EXPECT_EQ(QX_FB_OK, addPath(h, src.file("at")));
    EXPECT_EQ(100000u, poolUsed(ctx_));
}

TEST_F(E2eTest, BatchPoolLimitRefusesAndDiscardsTheOpenBlob) {
    setU32(QX_FB_CTX_OPT_BATCH_POOL_SIZE, 1);  // 1024 bytes
    start();
    FbHandle *holder = readyHandle();
    FbHandle *other = readyHandle();
    // Leaves 24 of the 1024 bytes free, so each of the 100-byte additions that follow must be
    // refused, whichever handle or type it uses.
    ASSERT_EQ(QX_FB_OK, addBytes(holder, QX_FB_DATA_BLOB, std::string(1000, 'a')));
    EXPECT_EQ(1000u, poolUsed(ctx_));
    // Without a BLOB: refused, nothing created.
    EXPECT_EQ(QX_FB_ERR_BATCH_POOL_FULL, addBytes(other, QX_FB_DATA_BLOB, std::string(100, 'b')));
    // A refusal on an empty handle must not leave a half-made content list behind.
    EXPECT_EQ(nullptr, other->contents);
    EXPECT_EQ(1000u, poolUsed(ctx_));
    EXPECT_EQ(QX_FB_ERR_BATCH_POOL_FULL,
              addBytes(other, QX_FB_DATA_FILE_BY_CNT, std::string(100, 'c')));
    EXPECT_EQ(nullptr, other->contents);
    // The held BLOB is in memory: the folder holds no file.
    EXPECT_TRUE(names(dir_.path(), "t.").empty());
    // With an open BLOB: refused, and the BLOB is gone.
    EXPECT_EQ(QX_FB_ERR_BATCH_POOL_FULL, addBytes(holder, QX_FB_DATA_BLOB, std::string(100, 'd')));
    EXPECT_TRUE(log_.has("[ERROR] Batch pool of feedback service is full! (-302)"));
    EXPECT_TRUE(names(dir_.path()).empty());
    EXPECT_EQ(0u, poolUsed(ctx_));
    EXPECT_EQ(QX_FB_ERR_NO_DATA, QX_FB_sendFbData(holder, 0));
    // The handle starts afresh.
    ASSERT_EQ(QX_FB_OK, addBytes(holder, QX_FB_DATA_BLOB_END, "fits"));
    ASSERT_EQ(QX_FB_OK, QX_FB_sendFbData(holder, 0)) << log_.dump();
    ASSERT_TRUE(waitItems("fb_blob", 1)) << log_.dump();
    EXPECT_EQ("4", items("fb_blob")[0].value("BSize"));
}

// ---------------------------------------------------------------------------
// Refusals of the public functions

struct RefusalCase {
    const char *name;
    // Prepares the handle (a scratch folder is given) and makes the call
    // under test; a preparation step that fails answers 1.
    int32_t (*act)(FbHandle *h, const std::string &scratch);
    int32_t expected;
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

std::string scratchFile(const std::string &scratch, const std::string &content) {
    // skip
    const std::string path = scratch + "/part";
    qxfbtest::writeFile(path, content);
    return path;
}

// Leaves one required property out and tries to send the closed BLOB "x". The content stays in the
// handle, so the test can set the property and send it again.
int32_t sendMissing(FbHandle *h, uint32_t skip) {
    if (setRequired(h, skip) != QX_FB_OK || addBytes(h, QX_FB_DATA_BLOB_END, "x") != QX_FB_OK)
        return 1;
    return QX_FB_sendFbData(h, 0);
}

const RefusalCase kRefusals[] = {
    {"ClosedBlob",
     [](FbHandle *h, const std::string &) {
         // The _END type has already closed the BLOB, so a further piece must be refused instead
         // of starting a second BLOB.
         if (addBytes(h, QX_FB_DATA_BLOB_END, "a") != QX_FB_OK) return 1;
         return addBytes(h, QX_FB_DATA_BLOB, "b");
     },
     QX_FB_ERR_BLOB_CLOSED},
    {"PathSizeTooLarge",
     [](FbHandle *h, const std::string &scratch) {
         // The text gets a second zero at its end, so the size passed below is one more than the
         // path and its terminator need.
         const std::string path = scratchFile(scratch, "data") + '\0';
         return QX_FB_addFbData(h, QX_FB_DATA_FILE_BY_PATH, path.c_str(),
                                static_cast<uint32_t>(path.size() + 1));
     },
     QX_FB_ERR_DATA_SIZE},
    {"DescriptorSizeWrong",
     [](FbHandle *h, const std::string &) {
         // A descriptor is passed as a 4-byte integer, so a size of 3 is wrong whatever the
         // descriptor's value is.
         const int32_t fd = 0;
         return QX_FB_addFbData(h, QX_FB_DATA_FILE_BY_FD, &fd, 3);
     },
     QX_FB_ERR_DATA_SIZE},
    {"ImportIntoHandleWithBlob",
     [](FbHandle *h, const std::string &) {
         if (addBytes(h, QX_FB_DATA_BLOB_END, "x") != QX_FB_OK) return 1;
         // These 40 bytes are not valid internal data, yet the expected code is about the handle:
         // it is found not empty before the data is judged.
         return addBytes(h, QX_FB_DATA_INTERNAL, std::string(40, 'i'));
     },
     QX_FB_ERR_HANDLE_NOT_EMPTY},
    {"UnopenablePathFallsToRcm",
     [](FbHandle *h, const std::string &scratch) { return addPath(h, scratch + "/missing/file"); },
     QX_FB_ERR_RCM_INIT},
    {"NothingToSend", [](FbHandle *h, const std::string &) { return QX_FB_sendFbData(h, 0); },
     QX_FB_ERR_NO_DATA},
    {"OpenBlobAtSend",
     [](FbHandle *h, const std::string &) {
         // The properties are complete here, so the open BLOB is the one thing left that can stop
         // the send.
         if (setRequired(h) != QX_FB_OK || addBytes(h, QX_FB_DATA_BLOB, "open") != QX_FB_OK)
             return 1;
         return QX_FB_sendFbData(h, 0);
     },
     QX_FB_ERR_BLOB_NOT_READY},
    {"FileAfterDump",
     [](FbHandle *h, const std::string &scratch) {
         if (addDump(h, scratchFile(scratch, "module"), "dump") != QX_FB_OK) return 1;
         return addBytes(h, QX_FB_DATA_FILE_BY_CNT_END, "file");
     },
     QX_FB_ERR_DUMP_HANDLE},
    {"SecondDump",
     [](FbHandle *h, const std::string &scratch) {
         const std::string path = scratchFile(scratch, "module");
         if (addDump(h, path, "dump") != QX_FB_OK) return 1;
         // The bytes differ from the first dump, so the refusal rests on the handle already
         // holding a dump and not on duplicate content.
         return addDump(h, path, "dump 2");
     },
     QX_FB_ERR_DUMP_HANDLE},
    {"BlobAfterDump",
     [](FbHandle *h, const std::string &scratch) {
         if (addDump(h, scratchFile(scratch, "module"), "dump") != QX_FB_OK) return 1;
         // A dump shuts out files and further dumps but not the BLOB, so this case expects
         // success.
         return addBytes(h, QX_FB_DATA_BLOB_END, "blob");
     },
     QX_FB_OK},
    {"DumpAfterFile",
     [](FbHandle *h, const std::string &scratch) {
         // The opposite order to FileAfterDump, with a different code: a dump needs a handle that
         // holds no file.
         if (addBytes(h, QX_FB_DATA_FILE_BY_CNT_END, "file") != QX_FB_OK) return 1;
         return addDump(h, scratchFile(scratch, "module"), "dump");
     },
     QX_FB_ERR_HANDLE_HAS_DATA},
    {"MissingSid",
     [](FbHandle *h, const std::string &) { return sendMissing(h, QX_FB_HANDLE_PROP_SID); },
     QX_FB_ERR_SID_NOT_SET},
    {"MissingPid",
     [](FbHandle *h, const std::string &) { return sendMissing(h, QX_FB_HANDLE_PROP_PID); },
     QX_FB_ERR_PID_NOT_SET},
    {"MissingPVer",
     [](FbHandle *h, const std::string &) { return sendMissing(h, QX_FB_HANDLE_PROP_PVER); },
     QX_FB_ERR_PVER_NOT_SET},
    {"MissingPlc",
     [](FbHandle *h, const std::string &) { return sendMissing(h, QX_FB_HANDLE_PROP_PLC); },
     QX_FB_ERR_PLC_NOT_SET},
    {"MissingPPf",
     [](FbHandle *h, const std::string &) { return sendMissing(h, QX_FB_HANDLE_PROP_PPF); },
     QX_FB_ERR_PPF_NOT_SET},
};

class E2eRefusal : public E2eTest, public ::testing::WithParamInterface<RefusalCase> {};

// The call answers its code; a refused send keeps the content, so the
// handle still delivers once the cause is removed.
TEST_P(E2eRefusal, AnswersItsCodeAndTheHandleStaysUsable) {
    const RefusalCase &c = GetParam();
    start();
    FbHandle *h = newHandle();
    const qxfbtest::TempDir scratch;
    EXPECT_EQ(c.expected, c.act(h, scratch.path())) << log_.dump();
    // Supplies what the case left out, such as the one property skipped by sendMissing. Properties
    // already set are simply set again.
    ASSERT_EQ(QX_FB_OK, setRequired(h));
    // Cases refused before anything was stored leave no content, so they need a BLOB to have
    // something to send. The others send what they kept.
    if (h->contents == nullptr) {
        ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_BLOB_END, "after refusal"));
    }
    if (c.expected == QX_FB_ERR_BLOB_NOT_READY) {
        // The BLOB of the OpenBlobAtSend case is still open; an empty final piece closes it so
        // that the second send can succeed.
        ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_BLOB_END, ""));
    }
    ASSERT_EQ(QX_FB_OK, QX_FB_sendFbData(h, 0)) << log_.dump();
    ASSERT_TRUE(waitItems("fb_blob", 1)) << log_.dump();
    ASSERT_TRUE(waitDelivered()) << ::testing::PrintToString(names(dir_.path()));
    EXPECT_EQ(1u, items("fb_blob").size());
}

INSTANTIATE_TEST_SUITE_P(Api, E2eRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase> &tp) {
                             return std::string(tp.param.name);
                         });

// ---------------------------------------------------------------------------
// Internal data between two contexts of one process

TEST_F(E2eTest, ParentDeliversTheFeedbackOfAChildContext) {
    const std::string blob = "child blob " + patternContent(700, 50);
    const std::string file = patternContent(12000, 51);
    // The child's feedback is complete before the parent's service starts, so what the server
    // receives below comes from the parent.
    const std::string internal = childInternalData(blob, file);
    ASSERT_FALSE(internal.empty());
    EXPECT_EQ(7u, gSend.sendArg);

    start();
    FbHandle *h = newHandle();
    ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_INTERNAL, internal)) << log_.dump();
    // A handle with imported data takes nothing else. The two refusals have different codes: one
    // for adding ordinary content, one for importing again.
    EXPECT_EQ(QX_FB_ERR_INTERNAL_ONLY, addBytes(h, QX_FB_DATA_BLOB, "more"));
    EXPECT_EQ(QX_FB_ERR_HANDLE_NOT_EMPTY, addBytes(h, QX_FB_DATA_INTERNAL, internal));
    // No property set: the child's travel inside the imported BLOB.
    ASSERT_EQ(QX_FB_OK, QX_FB_sendFbData(h, 0)) << log_.dump();

    ASSERT_TRUE(waitItems("fb_blend", 1)) << log_.dump();
    ASSERT_TRUE(waitDelivered()) << ::testing::PrintToString(names(dir_.path()));
    const auto records = items("fb_blob");
    ASSERT_EQ(1u, records.size());
    const Item &r = records[0];
    const std::vector<std::string> childKeys =
        concat(concat(kRequiredKeys, {"X-Child"}), concat(kAutoKeys, {"AttRef", "FbeVer"}));
    // The parent puts two lines of its own in front, and the child's record follows unchanged,
    // with its own GUID and automatic headers.
    EXPECT_EQ(concat({"GUID", "B"}, childKeys), r.keys());
    ASSERT_GE(r.headers.size(), 3u);
    EXPECT_EQ(qxfbtest::kTestGuid, r.headers[0].second);
    EXPECT_EQ("----", r.headers[1].second);
    // GUID occurs twice here, so value() would answer "<2 lines>"; the second one is the child's.
    EXPECT_EQ(kChildGuid, r.values("GUID").at(1));
    EXPECT_EQ("yes", r.value("X-Child"));
    EXPECT_EQ(std::to_string(blob.size()), r.value("BSize"));
    EXPECT_EQ("SHA1," + sha1Hex(file), r.value("AttRef"));
    EXPECT_TRUE(dataOf(r.dataFile) == blob);
    const auto blends = items("fb_blend");
    ASSERT_EQ(1u, blends.size());
    EXPECT_EQ(sha1Hex(file), blends[0].dataSha1);
    EXPECT_TRUE(dataOf(blends[0].dataFile) == file);
    EXPECT_EQ(r.headers, blends[0].headers);
}

TEST_F(E2eTest, DamagedInternalDataIsRefusedWithoutLeftovers) {
    const std::string internal = childInternalData("child blob", patternContent(3000, 60));
    // Makes sure that both packages and the checksum are there, so the positions and cuts used
    // below lie inside the data.
    ASSERT_GT(internal.size(), 2u * QXFB_PKG_TAG_BLOCK_SIZE + 20);
    start();
    FbHandle *h = newHandle();
    const uint32_t before = poolUsed(ctx_);

    // Any changed byte breaks the checksum.
    for (size_t at : {size_t{0}, size_t{70}, internal.size() / 2, internal.size() - 1}) {
        std::string changed = internal;
        changed[at] = static_cast<char>(changed[at] ^ 0x20);
        EXPECT_EQ(QX_FB_ERR_INTERNAL_INVALID, addBytes(h, QX_FB_DATA_INTERNAL, changed)) << at;
    }
    EXPECT_TRUE(log_.has("[ERROR] Checksum for internal data is incorrect! (-527)"));

    // The file package alone, with a fresh checksum: its first package is
    // imported and then refused for not being a BLOB.
    uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];
    std::memcpy(block, internal.data(), sizeof block);
    FbPkgTag tag;
    ASSERT_EQ(0, _unpackFbPkgTag(block, &tag));
    // Skips the first package, its tag block plus the payload size from the tag, so the file's
    // package comes first. The old checksum is then cut off and a new one added, since the data
    // would otherwise fail on the checksum and not reach the BLOB check.
    std::string filesOnly = internal.substr(QXFB_PKG_TAG_BLOCK_SIZE + tag.size);
    filesOnly.resize(filesOnly.size() - 20);
    uint8_t digest[QXFB_SHA1_DIGEST_SIZE];
    sha1(filesOnly.data(), static_cast<uint32_t>(filesOnly.size()), digest);
    filesOnly.append(reinterpret_cast<const char *>(digest), sizeof digest);
    // Drops the checksum messages from the loop, so a failure below prints only the log of this
    // import.
    log_.clear();
    EXPECT_EQ(QX_FB_ERR_INTERNAL_INVALID, addBytes(h, QX_FB_DATA_INTERNAL, filesOnly));
    EXPECT_TRUE(log_.has("[ERROR] No BLOB exists in internal data! (-527)")) << log_.dump();

    EXPECT_TRUE(names(dir_.path()).empty()) << ::testing::PrintToString(names(dir_.path()));
    EXPECT_EQ(before, poolUsed(ctx_));
    // The handle is still empty and takes the intact data.
    ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_INTERNAL, internal)) << log_.dump();
    ASSERT_EQ(QX_FB_OK, QX_FB_sendFbData(h, 0));
    ASSERT_TRUE(waitItems("fb_blend", 1)) << log_.dump();
}

// ---------------------------------------------------------------------------
// The send callback taking the feedback over

struct TakeOverCase {
    const char *name;
    int answer;
    int32_t expected;
};
void PrintTo(const TakeOverCase &c, std::ostream *os) { *os << c.name; }

class E2eTakeOver : public E2eTest, public ::testing::WithParamInterface<TakeOverCase> {};

TEST_P(E2eTakeOver, EverythingIsDeletedAndThePoolRestored) {
    setSendFunc(ctx_);
    start();
    gSend = SendCapture{};
    gSend.answer = GetParam().answer;
    const uint32_t before = poolUsed(ctx_);
    const qxfbtest::TempDir src;
    qxfbtest::writeFile(src.file("by-path"), patternContent(9000, 70));
    FbHandle *h = readyHandle();
    ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_BLOB_END, "taken over"));
    ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_FILE_BY_CNT_END, patternContent(5000, 71)));
    ASSERT_EQ(QX_FB_OK, addPath(h, src.file("by-path")));
    // Both answers lead to the same cleanup and only the return code differs: a 5 makes the send
    // fail, yet the feedback is gone all the same and is not kept for another try.
    EXPECT_EQ(GetParam().expected, QX_FB_sendFbData(h, 0xC0FFEE)) << log_.dump();
    EXPECT_EQ(1, gSend.calls);
    EXPECT_EQ(0xC0FFEEu, gSend.sendArg);
    // BLOB and two files with their tag blocks, then the checksum.
    EXPECT_GT(gSend.data.size(), 3u * QXFB_PKG_TAG_BLOCK_SIZE + 14000 + 20);
    EXPECT_TRUE(names(dir_.path()).empty()) << ::testing::PrintToString(names(dir_.path()));
    EXPECT_EQ(before, poolUsed(ctx_));
    EXPECT_EQ(0u, entryCount(ctx_));
}

INSTANTIATE_TEST_SUITE_P(Answers, E2eTakeOver,
                         ::testing::Values(TakeOverCase{"HostTookIt", 1, QX_FB_OK},
                                           TakeOverCase{"HostFailed", 5, QX_FB_ERR_SEND_CALLBACK}),
                         [](const ::testing::TestParamInfo<TakeOverCase> &tp) {
                             return std::string(tp.param.name);
                         });

// ---------------------------------------------------------------------------
// Concurrency: every feedback arrives exactly once

// One feedback with an X-Seq line; every `fileEvery`-th also carries a file
// named after the sequence text. 0 or the first failing code.
int32_t sendNumbered(FbHandle *h, const std::string &seq, bool withFile) {
    // X-headers add up on a handle that is used again, so an empty value first removes the X-Seq
    // of the last round. Without it, the second feedback would carry two X-Seq lines.
    int32_t rc = setProp(h, QX_FB_HANDLE_PROP_X_HEADER, "Seq=");  // the previous one
    if (rc == QX_FB_OK) rc = setProp(h, QX_FB_HANDLE_PROP_X_HEADER, "Seq=" + seq);
    if (rc == QX_FB_OK)
        rc = addBytes(h, QX_FB_DATA_BLOB_END, "feedback " + seq + patternContent(300, 9));
    if (rc == QX_FB_OK && withFile) {
        // The sequence text makes each file's content unique. Equal files would be merged into one
        // upload and the expected count would be wrong.
        rc = addBytes(h, QX_FB_DATA_FILE_BY_CNT_END, "file of " + seq + patternContent(2000, 10));
    }
    if (rc == QX_FB_OK) rc = QX_FB_sendFbData(h, 0);
    return rc;
}

// Waits until `expected` distinct sequence texts have arrived and the folder
// is empty, then checks that each arrived exactly once (records and files).
void expectEachOnce(const std::vector<Item> &records, const std::vector<Item> &blends,
                    const std::set<std::string> &sent, size_t files) {
    std::map<std::string, int> seen;
    for (const auto &r : records) {
        // Counts by value, so a feedback that arrives twice shows as 2. A lost one shows as 0,
        // because looking it up in the map below creates it with that count.
        for (const auto &v : r.values("X-Seq")) ++seen[v];
        EXPECT_EQ(1u, r.values("X-Seq").size());
    }
    EXPECT_EQ(sent.size(), seen.size());
    for (const auto &s : sent) {
        EXPECT_EQ(1, seen[s]) << s;
    }
    std::set<std::string> blendKeys;
    for (const auto &b : blends) blendKeys.insert(b.dataSha1);
    // Together the two comparisons show that no file is missing or repeated: as many uploads as
    // files, and as many distinct hashes as uploads.
    EXPECT_EQ(files, blends.size());
    EXPECT_EQ(files, blendKeys.size());
}

class SharedE2eTest : public E2eTest {
protected:
    SharedE2eTest() : E2eTest(QX_FB_INIT_TYPE_SHARED) {}
};

TEST_F(SharedE2eTest, ForkedChildrenSendConcurrentlyAndEachFeedbackArrivesOnce) {
    // Without a shared record the children would not be working on common state, and the test
    // would say nothing about sharing.
    ASSERT_NE(0, ctx_->bSharedRecord);
    constexpr int kChildren = 4;
    constexpr int kSends = 12;
    constexpr int kFileEvery = 4;
    // Several feedbacks are gathered before a sender wakes the service. A rest too small to fill a
    // batch is left to the 1-second timer set in configure().
    setU32(QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 5);
    QX_FB_CTX *ctx = ctx_;
    std::vector<std::unique_ptr<Child>> children;
    std::set<std::string> sent;
    for (int c = 0; c < kChildren; ++c) {
        for (int i = 0; i < kSends; ++i) sent.insert(std::to_string(c) + "-" + std::to_string(i));
        // The body captures by value and creates its own handle on the inherited context. Its exit
        // codes tell the step that failed: 10 create, 11 properties, 12 destroy, and 20 + i for
        // the send with index i.
        children.push_back(std::make_unique<Child>([ctx, c] {
            FbHandle *h = nullptr;
            if (QX_FB_createHandle(ctx, &h) != QX_FB_OK) return 10;
            if (setRequired(h) != QX_FB_OK) return 11;
            int code = 0;
            for (int i = 0; i < kSends && code == 0; ++i) {
                const std::string seq = std::to_string(c) + "-" + std::to_string(i);
                if (sendNumbered(h, seq, i % kFileEvery == 0) != QX_FB_OK) code = 20 + i;
            }
            if (QX_FB_destroyHandle(&h) != QX_FB_OK) code = 12;
            return code;
        }));
        ASSERT_TRUE(children.back()->forked());
    }
    start();
    // The children are forked first, but released only after the service has started, so that they
    // send at about the same time into a running service.
    for (auto &c : children) c->release();
    for (auto &c : children) EXPECT_EQ(0, c->wait());

    // Rounds up, because index 0 already carries a file: (12 + 3) / 4 = 3 for the indexes 0, 4 and
    // 8, so 4 children give 12 files.
    const size_t files = kChildren * ((kSends + kFileEvery - 1) / kFileEvery);
    ASSERT_TRUE(waitItems("fb_blob", sent.size())) << items("fb_blob").size() << "\n"
                                                   << log_.dump();
    ASSERT_TRUE(waitItems("fb_blend", files)) << items("fb_blend").size();
    ASSERT_TRUE(waitDelivered()) << ::testing::PrintToString(names(dir_.path()));
    expectEachOnce(items("fb_blob"), items("fb_blend"), sent, files);
}

TEST_F(E2eTest, HostThreadsSendConcurrentlyAndEachFeedbackArrivesOnce) {
    constexpr int kThreads = 4;
    constexpr int kSends = 25;
    constexpr int kFileEvery = 5;
    setU32(QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 8);
    start();
    std::vector<FbHandle *> hs;
    // Handles are made before the threads start, one for each thread, so the threads share the
    // context but not a handle, and hs does not change while they read it.
    for (int t = 0; t < kThreads; ++t) hs.push_back(readyHandle());
    std::set<std::string> sent;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kSends; ++i) sent.insert(std::to_string(t) + "-" + std::to_string(i));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&hs, t] {
            for (int i = 0; i < kSends; ++i) {
                const std::string seq = std::to_string(t) + "-" + std::to_string(i);
                // A failed ASSERT here ends only this thread's function; the failure is still
                // recorded, and the other threads go on to the join.
                ASSERT_EQ(QX_FB_OK,
                          sendNumbered(hs[static_cast<size_t>(t)], seq, i % kFileEvery == 0))
                    << seq;
            }
        });
    }
    for (auto &th : threads) th.join();
    // (25 + 4) / 5 = 5 files for each thread, at the indexes 0, 5, 10, 15 and 20, so 20 in all
    // next to 100 records.
    const size_t files = kThreads * ((kSends + kFileEvery - 1) / kFileEvery);
    ASSERT_TRUE(waitItems("fb_blob", sent.size())) << items("fb_blob").size() << "\n"
                                                   << log_.dump();
    ASSERT_TRUE(waitItems("fb_blend", files)) << items("fb_blend").size();
    ASSERT_TRUE(waitDelivered()) << ::testing::PrintToString(names(dir_.path()));
    expectEachOnce(items("fb_blob"), items("fb_blend"), sent, files);
}

}  // namespace

namespace {

// A working folder as an earlier release of the engine left it: a BLOB-only
// feedback, a BLOB with a file and a memory dump, queued and never sent.
// Its stored form must still be rebuilt and delivered.
TEST_F(E2eTest, FolderLeftByAnEarlierReleaseIsDelivered) {
    namespace fs = std::filesystem;
    const fs::path fixture = fs::path(QXFB_SOURCE_DIR) / "tests/fixtures/stored-folder";
    for (const auto &e : fs::directory_iterator(fixture)) {
        // The files are put in place after SetUp has made the context and before start(), so the
        // queue has to be rebuilt from the folder.
        fs::copy_file(e.path(), fs::path(dir_.path()) / e.path().filename());
    }
    // Shows that the whole fixture was copied, so a missing file fails here and not later as a
    // delivery that never comes.
    ASSERT_EQ(13u, names(dir_.path()).size());
    start();
    ASSERT_TRUE(waitItems("fb_dump", 1)) << log_.dump();
    ASSERT_TRUE(waitDelivered()) << ::testing::PrintToString(names(dir_.path())) << log_.dump();

    std::map<std::string, Item> bySid;
    // Keyed by SID because the order in which the stored feedbacks are delivered is not part of
    // what this test checks.
    for (const Item &r : items("fb_blob")) bySid[r.value("SID")] = r;
    ASSERT_EQ(3u, bySid.size());
    const struct {
        const char *sid;
        const char *data;
    } blobs[] = {{"fixture-blob", "event=blob-only\n"},
                 {"fixture-file", "event=with-file\n"},
                 {"fixture-dump", ""}};
    for (const auto &b : blobs) {
        SCOPED_TRACE(b.sid);
        const Item &r = bySid[b.sid];
        EXPECT_TRUE(r.ok);
        EXPECT_EQ("fixture", r.value("PID"));
        EXPECT_EQ(qxfbtest::kTestGuid, r.value("GUID"));
        // For the dump feedback the expected text is empty, and that still needs a stored data
        // file, since dataOf() answers "<no file>" without one.
        EXPECT_EQ(b.data, dataOf(r.dataFile));
    }
    const std::string file = "fixture file content, 37 bytes long.\n";
    const std::string exe = "fixture executable bytes\n";
    const std::string dump = "fixture dump bytes: 0123456789\n";
    EXPECT_EQ((std::vector<std::string>{"SHA1," + sha1Hex(file)}),
              bySid["fixture-file"].values("AttRef"));
    std::set<std::string> blended;
    for (const Item &b : items("fb_blend")) blended.insert(b.dataSha1);
    // The executable is the file part of the dump and is uploaded as a blend too, so there are two
    // blends but a single dump.
    EXPECT_EQ((std::set<std::string>{sha1Hex(file), sha1Hex(exe)}), blended);
    const auto dumps = items("fb_dump");
    ASSERT_EQ(1u, dumps.size());
    EXPECT_EQ(dump, dataOf(dumps[0].dataFile));
    EXPECT_EQ(bySid["fixture-dump"].headers, dumps[0].headers);
}


// ---------------------------------------------------------------------------
// One content, two kinds: a file and a memory dump with the same bytes are
// two packages, "f." and "m.", with one "h."/"d." pair between them. Each
// reaches its own endpoint (a dump after its dump check); an upload that
// carries a BLOB record carries its own feedback's; the second copy of one
// kind is sent once, as before.

struct TwoKindsCase {
    const char *name;
    bool firstDump;
    bool secondDump;
    uint32_t initType;
    // Nothing is delivered before a restart: a new context rebuilds the
    // queue from the folder.
    bool restart;
    // The first package of the content is deferred, the rest delivered, and
    // then the service restarts.
    bool deferFirst;
};
void PrintTo(const TwoKindsCase &c, std::ostream *os) { *os << c.name; }

std::string gDeferBytes;  // PRE_FEEDBACK_FUNC defers the first group of these bytes
int gDeferred = 0;

int deferBytesOnce(void *data, uint32_t size) {
    // Compares the whole content, so the module and the BLOBs pass with 0. The counter limits the
    // deferral to one call, so the second package with the same bytes goes out.
    if (gDeferred == 0 && std::string(static_cast<const char *>(data), size) == gDeferBytes) {
        ++gDeferred;
        return 2;
    }
    return 0;
}

class E2eTwoKinds : public E2eTest, public ::testing::WithParamInterface<TwoKindsCase> {
protected:
    // googletest sets the parameter before it builds the fixture, so GetParam() can already choose
    // the kind of context here.
    E2eTwoKinds() : E2eTest(GetParam().initType) {}

    // A feedback whose record names it ("X-Label"), with the content as a
    // file or as a dump of the module.
    void sendFeedback(bool dump, const std::string &label) {
        FbHandle *h = readyHandle();
        ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_X_HEADER, "Label=" + label));
        ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_BLOB_END, "feedback " + label));
        if (dump) {
            ASSERT_EQ(QX_FB_OK, addDump(h, src_.file("module.bin"), content_)) << log_.dump();
        } else {
            ASSERT_EQ(QX_FB_OK, addBytes(h, QX_FB_DATA_FILE_BY_CNT_END, content_));
        }
        ASSERT_EQ(QX_FB_OK, QX_FB_sendFbData(h, 0)) << log_.dump();
        // The handle belongs to a context that restart() frees, so it must be gone before then.
        // Passing the slot in handles_ lets TearDown skip it once it is null.
        ASSERT_EQ(QX_FB_OK, QX_FB_destroyHandle(&handles_.back()));
    }

    // A new context on the same folder, delivering on its batch timer.
    void restart() {
        ASSERT_EQ(QX_FB_OK, QX_FB_stopService(ctx_)) << log_.dump();
        ASSERT_EQ(QX_FB_OK, QX_FB_freeCtx(&ctx_)) << log_.dump();
        ctx_ = allocCtx();
        ASSERT_NE(nullptr, ctx_);
        // Sets the usual options and nothing more: the entry count and interval chosen by the test
        // and the deferring callback are not carried over, so what was held back is now delivered.
        configure(ctx_, qxfbtest::kTestGuid);
        start();
    }

    // Filters by hash because the module of a dump also arrives at fb_blend and must not be
    // counted as an upload of the content.
    std::vector<Item> uploadsOfContent(const std::string &endpoint) const {
        std::vector<Item> out;
        for (const Item &i : items(endpoint)) {
            if (i.dataSha1 == sha1Hex(content_)) out.push_back(i);
        }
        return out;
    }

    const std::string content_ = patternContent(7000, 31);
    const std::string module_ = patternContent(3000, 32);
    const qxfbtest::TempDir src_;
};

TEST_P(E2eTwoKinds, EachKindReachesItsOwnEndpoint) {
    const TwoKindsCase &c = GetParam();
    const std::string t = sha1Hex(content_);
    qxfbtest::writeFile(src_.file("module.bin"), module_);
    // The second send activates the batch: the first alone brings 2 entries
    // (its BLOB and file) or 3 (BLOB, module, dump).
    setU32(QX_FB_CTX_OPT_BATCH_ENTRY_NUM, c.restart ? 1000 : (c.firstDump ? 4 : 3));
    setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
    if (c.deferFirst) {
        gDeferBytes = content_;
        // The counter is global and would otherwise still hold the value from the previous
        // deferring case.
        gDeferred = 0;
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_PRE_FEEDBACK_FUNC,
                                            reinterpret_cast<const void *>(deferBytesOnce),
                                            sizeof(void *)));
    }
    start();
    sendFeedback(c.firstDump, "first");
    sendFeedback(c.secondDump, "second");
    if (c.restart) {
        restart();
    } else if (c.deferFirst) {
        // One package of the content delivered and gone, the other deferred.
        ASSERT_TRUE(waitUntil([&] {
            return uploadsOfContent("fb_blend").size() + uploadsOfContent("fb_dump").size() == 1 &&
                   names(dir_.path(), "f." + t).size() + names(dir_.path(), "m." + t).size() == 1 &&
                   items("fb_blob").size() == 2;
        })) << log_.dump();
        EXPECT_EQ(1, gDeferred);
        restart();
    }
    ASSERT_TRUE(waitDelivered()) << ::testing::PrintToString(names(dir_.path())) << log_.dump();

    std::map<std::string, Item> records;
    // Keyed by the X-Label that sendFeedback set, so the record of "first" or "second" can be
    // compared with the headers of an upload.
    for (const Item &r : items("fb_blob")) records[r.value("X-Label")] = r;
    ASSERT_EQ(2u, records.size());
    const bool anyFile = !c.firstDump || !c.secondDump;
    const bool anyDump = c.firstDump || c.secondDump;
    const auto blends = uploadsOfContent("fb_blend");
    const auto dumps = uploadsOfContent("fb_dump");
    // One upload for each kind present, even in FileTwice and DumpTwice, where the second copy
    // must not be sent again.
    EXPECT_EQ(anyFile ? 1u : 0u, blends.size());
    EXPECT_EQ(anyDump ? 1u : 0u, dumps.size());
    for (const auto *kind : {&blends, &dumps}) {
        for (const Item &u : *kind) {
            // The owner follows from this: in FileThenDump the blend belongs to "first" and the
            // dump to "second"; in DumpThenFile it is the other way round. When both feedbacks
            // have the same kind, its one upload belongs to "first".
            const bool dump = kind == &dumps;
            SCOPED_TRACE(dump ? "fb_dump" : "fb_blend");
            EXPECT_TRUE(u.ok);
            EXPECT_TRUE(dataOf(u.dataFile) == content_);
            // The feedback of this kind (the first when both are).
            const std::string owner = c.firstDump == dump ? "first" : "second";
            // The first holds the content's companions: its blend carries its
            // record. Another upload may come alone, but never with another
            // feedback's record.
            if (owner == "first") {
                EXPECT_FALSE(u.alone);
            }
            // An upload that came alone has no record of a feedback, so there are no headers to
            // compare.
            if (!u.alone) {
                EXPECT_EQ(records[owner].headers, u.headers);
                EXPECT_EQ(t, u.sha1Value);
            }
        }
    }
    if (anyDump) {
        // The dump was checked by the key of its module before its upload.
        const auto requests = server_->requests();
        // The list's size stands for "not found". The two comparisons at the end then require that
        // both requests exist and that the check came first.
        size_t check = requests.size();
        size_t upload = requests.size();
        for (size_t i = 0; i < requests.size(); ++i) {
            const std::string ep = qxfbtest::jsonField(requests[i], "endpoint");
            const std::string path = qxfbtest::jsonField(requests[i], "path");
            if (ep == "dump_check" && path == "/2.52/fb_dump_check/pe_sha1/" + sha1Hex(module_) &&
                check == requests.size()) {
                check = i;
            }
            // Keeps the first upload; a later one must not move the index, or a check that came
            // too late could still seem to be in time.
            if (ep == "dump" && upload == requests.size()) upload = i;
        }
        EXPECT_LT(check, upload);
        EXPECT_LT(upload, requests.size());
    }
}

// The columns after the name are firstDump, secondDump, initType, restart and deferFirst. Both
// orders of the two kinds are run plainly, with a restart, with a deferral and in a shared
// context; the last two rows repeat one kind.
const TwoKindsCase kTwoKinds[] = {
    {"FileThenDump", false, true, QX_FB_INIT_TYPE_PRIVATE, false, false},
    {"DumpThenFile", true, false, QX_FB_INIT_TYPE_PRIVATE, false, false},
    {"FileThenDumpAfterRestart", false, true, QX_FB_INIT_TYPE_PRIVATE, true, false},
    {"DumpThenFileAfterRestart", true, false, QX_FB_INIT_TYPE_PRIVATE, true, false},
    {"FileThenDumpFileDeferred", false, true, QX_FB_INIT_TYPE_PRIVATE, false, true},
    {"DumpThenFileDumpDeferred", true, false, QX_FB_INIT_TYPE_PRIVATE, false, true},
    {"SharedFileThenDump", false, true, QX_FB_INIT_TYPE_SHARED, false, false},
    {"SharedDumpThenFile", true, false, QX_FB_INIT_TYPE_SHARED, false, false},
    {"FileTwice", false, false, QX_FB_INIT_TYPE_PRIVATE, false, false},
    {"DumpTwice", true, true, QX_FB_INIT_TYPE_PRIVATE, false, false},
};

INSTANTIATE_TEST_SUITE_P(Content, E2eTwoKinds, ::testing::ValuesIn(kTwoKinds),
                         [](const ::testing::TestParamInfo<TwoKindsCase> &tp) {
                             return std::string(tp.param.name);
                         });

}  // namespace
