// qxfb-inspect on working folders made by the engine's own send path: what
// it reports about every kind of package, orphan and stray, that its view of
// the next start matches what the service's rebuild does, and that it leaves
// every file exactly as it was.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data_fixture.h"
#include "fbs_server.h"
#include "util/qxuf_io.h"

namespace {

using qxfbtest::DataTest;
using qxfbtest::sha1Hex;

// ---- A small JSON reader: enough to check the tool's document. --------------

struct Json {
    // Null is the default, so a value that was not found looks the same as a JSON null, with an
    // empty string, 0 and false in the other fields.
    enum Type { Null, Bool, Number, String, Array, Object } type = Null;
    bool b = false;
    // All numbers are held as double, which is exact for whole numbers up to 2^53, far above the
    // sizes and times compared here.
    double n = 0;
    std::string s;  // strings as UTF-8
    std::vector<Json> items;
    // A list of pairs keeps the order of the document and any repeated key; the lookups below take
    // the first match.
    std::vector<std::pair<std::string, Json>> members;

    // A missing key yields a shared empty value and no failure, so lookups can be chained. A
    // misspelt key therefore reads as "", 0 or false, and a test that expects such a value should
    // ask has() too.
    const Json &operator[](const std::string &k) const {
        static const Json missing;
        for (const auto &m : members) {
            if (m.first == k) return m.second;
        }
        return missing;
    }
    // Tells an absent member from one that is present with the value null, which operator[]
    // cannot.
    bool has(const std::string &k) const {
        for (const auto &m : members) {
            if (m.first == k) return true;
        }
        return false;
    }
    uint64_t u() const { return static_cast<uint64_t>(n); }
};

// A recursive parser in which each function reads from the shared position p_ and moves it
// forward. It keeps only a reference to the text, so the text must outlive it, and one object
// serves one parse.
class JsonParser {
public:
    explicit JsonParser(const std::string &text) : t_(text) {}
    bool parse(Json *out) {
        ws();
        if (!value(out, 0)) return false;
        ws();
        // Text left after the value makes the parse fail, so two documents in a row or a stray
        // message on stdout are noticed.
        return p_ == t_.size();
    }
    // After a failed parse this is the byte offset at which reading stopped, used in the failure
    // message.
    size_t where() const { return p_; }

private:
    void ws() {
        while (p_ < t_.size() &&
               (t_[p_] == ' ' || t_[p_] == '\n' || t_[p_] == '\r' || t_[p_] == '\t'))
            ++p_;
    }
    // Moves on only when the whole word matches, so a failed try costs nothing and the caller can
    // test the next word at the same place.
    bool lit(const char *w) {
        const size_t n = std::strlen(w);
        if (t_.compare(p_, n, w) != 0) return false;
        p_ += n;
        return true;
    }
    // Appends one code point as one to four bytes, six bits in each following byte: 0x20AC becomes
    // E2 82 AC. Surrogates must be joined before the call.
    static void putUtf8(std::string *s, uint32_t cp) {
        if (cp < 0x80) {
            *s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *s += static_cast<char>(0xC0 | (cp >> 6));
            *s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *s += static_cast<char>(0xE0 | (cp >> 12));
            *s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *s += static_cast<char>(0xF0 | (cp >> 18));
            *s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Reads four digits, high digit first, so "00e9" gives 0xE9. The position is not put back
    // after a bad digit, which does no harm because the whole parse then fails.
    bool hex4(uint32_t *v) {
        if (p_ + 4 > t_.size()) return false;
        *v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = t_[p_++];
            *v <<= 4;
            if (c >= '0' && c <= '9')
                *v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                *v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                *v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    // Expects the opening quote at the current position and appends the decoded text to *s. Bytes
    // from 0x80 up are copied as they come, without a check that they form UTF-8.
    bool string(std::string *s) {
        if (p_ >= t_.size() || t_[p_] != '"') return false;
        ++p_;
        while (p_ < t_.size()) {
            // Unsigned, so that bytes from 0x80 up are not taken for negative numbers and refused
            // as control characters.
            const unsigned char c = static_cast<unsigned char>(t_[p_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;  // raw control characters are not JSON
            if (c != '\\') {
                *s += static_cast<char>(c);
                continue;
            }
            if (p_ >= t_.size()) return false;
            const char e = t_[p_++];
            switch (e) {
                case '"':
                    *s += '"';
                    break;
                case '\\':
                    *s += '\\';
                    break;
                case '/':
                    *s += '/';
                    break;
                case 'b':
                    *s += '\b';
                    break;
                case 'f':
                    *s += '\f';
                    break;
                case 'n':
                    *s += '\n';
                    break;
                case 'r':
                    *s += '\r';
                    break;
                case 't':
                    *s += '\t';
                    break;
                case 'u': {
                    uint32_t cp;
                    if (!hex4(&cp)) return false;
                    // Code points above 0xFFFF come as two escapes. D83D followed by DE00 gives
                    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high half needs a low half right
                    // after it.
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t lo;
                        if (!lit("\\u") || !hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        // A low half with no high half before it stands for no character.
                        return false;
                    }
                    putUtf8(s, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }
    // Picks the kind of value by its first character; white space before it must already be
    // skipped. The depth limit bounds the recursion, so deeply nested input fails instead of using
    // up the stack.
    bool value(Json *v, int depth) {
        if (depth > 64 || p_ >= t_.size()) return false;
        const char c = t_[p_];
        if (c == '{') {
            v->type = Json::Object;
            ++p_;
            ws();
            // The empty object is settled before the loop. Inside the loop a member is required
            // after each comma, so a trailing comma as in {"a":1,} is refused.
            if (p_ < t_.size() && t_[p_] == '}') return ++p_, true;
            while (true) {
                ws();
                std::string k;
                if (!string(&k)) return false;
                ws();
                if (p_ >= t_.size() || t_[p_++] != ':') return false;
                ws();
                Json m;
                // Parsed into a local and moved in only when complete, so a member that fails
                // halfway is not added to the object.
                if (!value(&m, depth + 1)) return false;
                v->members.emplace_back(std::move(k), std::move(m));
                ws();
                if (p_ < t_.size() && t_[p_] == ',') {
                    ++p_;
                    continue;
                }
                return p_ < t_.size() && t_[p_++] == '}';
            }
        }
        if (c == '[') {
            v->type = Json::Array;
            ++p_;
            ws();
            // The same early exit for the empty array; in [1,] the value expected after the comma
            // is missing and the parse fails.
            if (p_ < t_.size() && t_[p_] == ']') return ++p_, true;
            while (true) {
                ws();
                Json item;
                if (!value(&item, depth + 1)) return false;
                v->items.push_back(std::move(item));
                ws();
                if (p_ < t_.size() && t_[p_] == ',') {
                    ++p_;
                    continue;
                }
                return p_ < t_.size() && t_[p_++] == ']';
            }
        }
        if (c == '"') {
            v->type = Json::String;
            return string(&v->s);
        }
        if (lit("true")) return v->type = Json::Bool, v->b = true, true;
        // Sets the type only, since b is already false in a fresh value.
        if (lit("false")) return v->type = Json::Bool, true;
        if (lit("null")) return true;
        // Whatever is left is taken for a number: the run of characters that can occur in one is
        // collected first, then strtod converts it.
        const size_t start = p_;
        if (t_[p_] == '-') ++p_;
        while (p_ < t_.size() && std::strchr("0123456789.eE+-", t_[p_]) != nullptr) ++p_;
        // No such character at this place means that no value starts here, for example at a stray
        // ']' or letter.
        if (p_ == start) return false;
        v->type = Json::Number;
        v->n = std::strtod(t_.substr(start, p_ - start).c_str(), nullptr);
        return true;
    }

    const std::string &t_;
    size_t p_ = 0;
};

// Turns pairs of hex digits into bytes, "ff41" into 0xFF and 'A'. An odd last digit is ignored,
// and std::stoi throws when a pair does not start with a digit.
std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// ---- Running the tool. -------------------------------------------------------

std::vector<std::string> inspectCommand() {
    // When the launcher script exists it is run through the shell, otherwise the program directly.
    // In both forms the last element is the path that inspect() checks for existence.
    const std::string launcher = QXFB_BINARY_DIR "/tools/qxfb-inspect.launch";
    if (qxfbtest::fileExists(launcher)) return {"/bin/sh", launcher};
    return {QXFB_BINARY_DIR "/tools/qxfb-inspect"};
}

// Runs the tool to its end and returns status and both outputs. A missing program is recorded as a
// failure with status -1, which no expected exit status equals.
qxfbtest::ProgramResult inspect(const std::vector<std::string> &args) {
    std::vector<std::string> argv = inspectCommand();
    if (!qxfbtest::fileExists(argv.back())) {
        // ADD_FAILURE and not FAIL, because a fatal assertion cannot return from a function that
        // yields a value.
        ADD_FAILURE() << "qxfb-inspect is not built: " << argv.back();
        return {-1, "", ""};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return qxfbtest::runProgram(argv);
}

// Puts --json in front of the arguments and requires exit status 0. The checks are not fatal, so
// after a failure the caller goes on with a document that may be empty or partial.
Json inspectJson(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"--json"};
    all.insert(all.end(), args.begin(), args.end());
    const qxfbtest::ProgramResult r = inspect(all);
    EXPECT_EQ(0, r.status) << r.err;
    Json doc;
    JsonParser parser(r.out);
    EXPECT_TRUE(parser.parse(&doc)) << "not JSON at byte " << parser.where() << ":\n" << r.out;
    return doc;
}

// The entry of `section` whose "id" (or "name") is `name`.
const Json &entry(const Json &doc, const std::string &section, const std::string &name) {
    // Static, so the reference returned for a missing entry stays valid. A found entry is a
    // reference into `doc`, which must live as long as it is used.
    static const Json missing;
    for (const Json &e : doc[section].items) {
        // Packages and companions are looked up by "id", strays by "name"; an entry lacking one of
        // them reads as "" there and matches through the other.
        if (e["id"].s == name || e["name"].s == name) return e;
    }
    ADD_FAILURE() << name << " not in " << section;
    return missing;
}

// ---- Snapshots of a folder. -----------------------------------------------------

struct FileState {
    std::string content;  // bytes, or the target of a link
    mode_t mode;
    // The inode number shows a file that was replaced by a new one of equal content, which bytes
    // and size would not.
    ino_t ino;
    off_t size;
    int64_t mtimeNs;
    // The change time cannot be set through the usual file calls, so it gives away a write whose
    // modification time was put back afterwards. The access time is left out because mere reading
    // may move it.
    int64_t ctimeNs;
    bool operator==(const FileState &o) const {
        return content == o.content && mode == o.mode && ino == o.ino && size == o.size &&
               mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
    }
};

// Whole nanoseconds in an integer, so two times compare exactly; a double would round them.
int64_t ns(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Maps each name to its state. Subfolders are recorded by their own metadata without descending
// into them, and entries that cannot be examined are skipped.
std::map<std::string, FileState> snapshot(const std::string &dir) {
    std::map<std::string, FileState> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        // Only the parent is skipped. "." stays in, so the folder's own times and mode are part of
        // the comparison.
        if (name == "..") continue;
        const std::string path = dir + "/" + name;
        // lstat describes a link itself, so a link whose target does not exist is recorded too.
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        FileState s{"", st.st_mode, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
        // The lock file is not opened: closing any descriptor of it would
        // drop this process's lock on it.
        if (S_ISREG(st.st_mode) && name != ".inuse") {
            s.content = qxfbtest::readFile(path);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlink writes no NUL, so the length has to come from its return value.
            const ssize_t n = readlink(path.c_str(), target, sizeof target);
            if (n > 0) s.content.assign(target, static_cast<size_t>(n));
        }
        out[name] = s;
    }
    closedir(d);
    return out;
}

// Not random: the SHA-1 of a fixed text, 40 hex digits that are the same on each call with the
// same seed. Names stay stable between runs, and a test can repeat the digits inside a file's
// content.
std::string randomHex(const std::string &seed) { return sha1Hex("seed " + seed); }

// A package file holding `plain`, written through the package store as the
// send path writes one.
bool writePackage(const QX_FB_CTX *ctx, const std::string &id, const std::string &plain,
                  uint32_t kind) {
    FbPkgTag tag;
    // The third argument is 1 here for a package that does not exist yet, and 0 in build() for
    // reopening one that does.
    const int fd = qx_fb_openFbPkgForReadWrite(ctx, id.c_str(), 1, &tag);
    if (fd < 0) return false;
    // Only the copy is encrypted; the digest for the tag is taken further down from the plain
    // text, which must therefore stay intact.
    std::string stored = plain;
    qx_fb_encryptInfo(&stored[0], static_cast<uint32_t>(stored.size()));
    // The result is kept instead of returning at once, so that the package is closed on both
    // paths.
    const bool written = qxuf_writeFull(fd, stored.data(), stored.size());
    tag.kind = kind;
    // The tag carries the payload size without the tag block. It is handed over at the close,
    // after the payload has been written.
    tag.size = static_cast<uint32_t>(plain.size());
    // The header of a duplicate BLOB gets no digest in its tag; the other kinds do.
    if (kind != QXFB_PKG_DATA_DUP_HEADER) sha1(plain.data(), tag.size, tag.digest);
    // The close comes first in the condition, so it runs even after a failed write and the
    // descriptor does not leak.
    return qx_fb_closeFbPkg(fd, &tag) == 0 && written;
}

// What the folder holds, by role, as the test made it.
struct Made {
    std::string blobA;                // BLOB and a file, a header value with odd bytes
    std::string blobB;                // BLOB only, 2 attempts
    std::string blobC;                // of the feedback whose file tag is broken
    std::string blobE;                // of the memory dump
    std::string fileA, metaA, dumpA;  // "f.", "f." (dump's file part), "m."
    std::string dataA;                // BLOB data of A
    std::string fileAContent, dumpContent, metaContent;
    std::string brokenFile;    // "f." with one altered tag byte
    std::string reservedFile;  // "f." whose tag has a non-zero reserved field
    std::string shortBlob;     // "b." of 10 bytes
    std::string orphanHeader;  // "h." without its package
    std::string orphanKey;     // "i." without "m."
    std::string keylessDump;   // "m." with a 10-byte "i." and an "h."
    std::string temp;          // "t." of an open file content
    std::string linkedBlob;    // symbolic link named like a "b." package
    std::string xValue;        // the odd header value
};

class InspectTest : public DataTest {
protected:
    // A folder with every kind of package, made by the send path, plus the
    // damage a support engineer meets.
    Made build() {
        Made m;
        setOption(QX_FB_CTX_OPT_BATCH_POOL_SIZE, 0);
        // Feedback A: BLOB and a file; a header value with a percent sign, a
        // line feed, an escape sequence and a byte that is not UTF-8.
        m.xValue = std::string("50% a\nb\x1b[31m\xff end");
        FbHandle *a = newHandle();
        setRequiredProps(a);
        EXPECT_EQ(QX_FB_OK, setProp(a, QX_FB_HANDLE_PROP_X_HEADER, "Note=" + m.xValue));
        m.dataA = qxfbtest::pattern(1234, 3);
        m.fileAContent = qxfbtest::pattern(5001, 4);
        EXPECT_EQ(QX_FB_OK, add(a, QX_FB_DATA_BLOB_END, m.dataA));
        EXPECT_EQ(QX_FB_OK, add(a, QX_FB_DATA_FILE_BY_CNT_END, m.fileAContent));
        std::set<std::string> before = names("b.");
        EXPECT_EQ(QX_FB_OK, qx_fb_sendFbData(a, 0)) << log_.dump();
        m.blobA = newName("b.", &before);
        m.fileA = "f." + sha1Hex(m.fileAContent);

        // Feedback E: a memory dump (its file part and its dump part).
        m.metaContent = qxfbtest::pattern(300, 5);
        const std::string metaPath = other_.file("dump.meta");
        qxfbtest::writeFile(metaPath, m.metaContent);
        m.dumpContent = qxfbtest::pattern(900, 6);
        FbHandle *e = newHandle();
        setRequiredProps(e);
        EXPECT_EQ(QX_FB_OK, add(e, QX_FB_DATA_BLOB_END, "crash"));
        EXPECT_EQ(QX_FB_OK, qx_fb_addFbMemoryDump(e, 0, metaPath.c_str(),
                                                  static_cast<uint32_t>(metaPath.size() + 1), 0,
                                                  m.dumpContent.data(),
                                                  static_cast<uint32_t>(m.dumpContent.size())));
        EXPECT_EQ(QX_FB_OK, qx_fb_sendFbData(e, 0)) << log_.dump();
        m.blobE = newName("b.", &before);
        m.metaA = "f." + sha1Hex(m.metaContent);
        m.dumpA = "m." + sha1Hex(m.dumpContent);

        // Feedback B: BLOB only, whose tag then records two attempts as a
        // transfer would.
        FbHandle *b = newHandle();
        setRequiredProps(b);
        EXPECT_EQ(QX_FB_OK, add(b, QX_FB_DATA_BLOB_END, "second"));
        EXPECT_EQ(QX_FB_OK, qx_fb_sendFbData(b, 0)) << log_.dump();
        m.blobB = newName("b.", &before);
        for (int i = 0; i < 2; ++i) {
            FbPkgTag tag;
            const int fd = qx_fb_openFbPkgForReadWrite(ctx_, m.blobB.c_str(), 0, &tag);
            EXPECT_GE(fd, 0);
            ++tag.attempts;
            EXPECT_EQ(0, qx_fb_closeFbPkg(fd, &tag));
        }

        // Feedback C: a file whose tag block then has one altered byte.
        FbHandle *c = newHandle();
        setRequiredProps(c);
        const std::string brokenContent = "file whose tag gets broken";
        EXPECT_EQ(QX_FB_OK, add(c, QX_FB_DATA_FILE_BY_CNT_END, brokenContent));
        EXPECT_EQ(QX_FB_OK, qx_fb_sendFbData(c, 0)) << log_.dump();
        m.blobC = newName("b.", &before);
        m.brokenFile = "f." + sha1Hex(brokenContent);
        alterByte(m.brokenFile, 20);

        // A package whose tag has a non-zero reserved field (another writer).
        m.reservedFile = "f." + randomHex("reserved");
        {
            FbPkgTag tag{};
            tag.reserved = 7;
            tag.kind = QXFB_PKG_DATA_FILE;
            tag.size = 8;
            uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];
            EXPECT_EQ(0, _packFbPkgTag(&tag, block));
            qxfbtest::writeFile(
                dir_.file(m.reservedFile),
                std::string(reinterpret_cast<char *>(block), sizeof block) + "12345678");
        }
        // A short file, an orphan "h.", an "i." without "m.".
        m.shortBlob = "b." + randomHex("short");
        qxfbtest::writeFile(dir_.file(m.shortBlob), "0123456789");
        m.orphanHeader = "h." + randomHex("orphan");
        EXPECT_TRUE(writePackage(ctx_, m.orphanHeader,
                                 "FSize=5\nSha1Value=" + randomHex("orphan") + "\n",
                                 QXFB_PKG_DATA_DUP_HEADER));
        m.orphanKey = "i." + randomHex("lonely key");
        EXPECT_EQ(1, qx_fb_savePkgDedupKey(ctx_, ("m." + randomHex("lonely key")).c_str(),
                                           randomHex("key").c_str()));
        // A memory dump whose key file is too short, with its "h.".
        const std::string keyless = "keyless dump";
        const std::string keylessDigits = sha1Hex(keyless);
        m.keylessDump = "m." + keylessDigits;
        EXPECT_TRUE(writePackage(ctx_, m.keylessDump, keyless, QXFB_PKG_DATA_FILE));
        EXPECT_TRUE(writePackage(ctx_, "h." + keylessDigits,
                                 "FSize=12\nSha1Value=" + keylessDigits + "\n",
                                 QXFB_PKG_DATA_DUP_HEADER));
        qxfbtest::writeFile(dir_.file("i." + keylessDigits), "0123456789");

        // A file still being collected: its temporary package (a BLOB
        // that small is held in memory).
        std::set<std::string> temps = names("t.");
        FbHandle *open = newHandle();
        EXPECT_EQ(QX_FB_OK, add(open, QX_FB_DATA_FILE_BY_CNT, "collecting..."));
        m.temp = newName("t.", &temps);

        // Strays: unknown names, a wrong length, links, a folder.
        qxfbtest::writeFile(dir_.file("notes.txt"), "left by someone");
        qxfbtest::writeFile(dir_.file("b.abc"), "short name");
        m.linkedBlob = "b." + randomHex("link");
        EXPECT_EQ(0, symlink("/nonexistent/qxfb-inspect-target", dir_.file(m.linkedBlob).c_str()));
        EXPECT_EQ(0, symlink("/etc/hostname", dir_.file("zz-link").c_str()));
        EXPECT_EQ(0, mkdir(dir_.file("subdir").c_str(), 0700));
        qxfbtest::writeFile(dir_.file("subdir/inner"), "x");
        // A configuration cache file and another dot file.
        qxfbtest::writeFile(dir_.file(".cfg.schema1"), "cfg");
        qxfbtest::writeFile(dir_.file(".hidden"), "h");
        return m;
    }

    std::set<std::string> names(const std::string &prefix) const {
        const auto v = files(prefix);
        return std::set<std::string>(v.begin(), v.end());
    }
    // The one name with `prefix` that is not in *seen (which it joins).
    std::string newName(const std::string &prefix, std::set<std::string> *seen) const {
        // Inserting into the set both tests whether a name is new and marks it as seen for the
        // next call. The loop goes on after a hit, so two new names are reported as a failure and
        // not silently reduced to one.
        std::string found;
        for (const auto &n : names(prefix)) {
            if (seen->insert(n).second) {
                EXPECT_TRUE(found.empty()) << "two new " << prefix;
                found = n;
            }
        }
        EXPECT_FALSE(found.empty()) << "no new " << prefix;
        return found;
    }
    // Changes one byte of a package on disk. It returns nothing because the fatal assertions need
    // a void function.
    void alterByte(const std::string &name, size_t offset) {
        std::string raw = qxfbtest::readFile(dir_.file(name));
        ASSERT_GT(raw.size(), offset);
        // XOR with a non-zero mask changes the byte whatever its value was; writing the old value
        // again would make the test pointless.
        raw[offset] = static_cast<char>(raw[offset] ^ 0x5A);
        // Rewrite in place (same inode).
        const int fd = open(dir_.file(name).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Only this byte is written, so size and inode stay as they were.
        ASSERT_EQ(1, pwrite(fd, &raw[offset], 1, static_cast<off_t>(offset)));
        close(fd);
    }
    // Size on disk less the 64 bytes of the tag block. It makes sense for complete packages only;
    // a shorter file gives a negative number.
    int64_t payloadOf(const std::string &name) const {
        struct stat st;
        EXPECT_EQ(0, lstat(dir_.file(name).c_str(), &st)) << name;
        return static_cast<int64_t>(st.st_size) - 64;
    }

    qxfbtest::TempDir other_;
};

TEST_F(InspectTest, ReportsEveryKindAndChangesNothing) {
    const Made m = build();
    const auto before = snapshot(dir_.path());
    struct stat dirBefore;
    ASSERT_EQ(0, stat(dir_.path().c_str(), &dirBefore));

    const Json doc = inspectJson({dir_.path()});
    const qxfbtest::ProgramResult text = inspect({dir_.path()});
    const qxfbtest::ProgramResult limited = inspect({"--max-headers", "1", dir_.path()});

    // Nothing changed: same names, bytes, inodes, modes and times.
    EXPECT_EQ(before, snapshot(dir_.path()));
    struct stat dirAfter;
    ASSERT_EQ(0, stat(dir_.path().c_str(), &dirAfter));
    EXPECT_EQ(ns(dirBefore.st_mtim), ns(dirAfter.st_mtim));

    // The lock of this process's context.
    EXPECT_TRUE(doc["inUse"]["lockFile"].b);
    EXPECT_TRUE(doc["inUse"]["locked"].b);
    EXPECT_EQ(static_cast<double>(getpid()), doc["inUse"]["pid"].n);

    // Packages: kind, payload size, attempts, tag, time.
    struct Expect {
        std::string id;
        const char *kind;
        bool valid;
        const char *problem;
        int attempts;
        const char *fate;
    };
    const Expect expected[] = {
        {m.blobA, "blob", true, "", 0, "queue"},
        {m.blobB, "blob", true, "", 2, "queue"},
        {m.blobC, "blob", true, "", 0, "queue"},
        {m.blobE, "blob", true, "", 0, "queue"},
        {m.fileA, "file", true, "", 0, "queue"},
        {m.metaA, "file", true, "", 0, "queue"},
        {m.dumpA, "memory-dump", true, "", 0, "queue"},
        {m.brokenFile, "file", false, "digest mismatch", -1, "remove"},
        {m.reservedFile, "file", false, "reserved non-zero", -1, "remove"},
        {m.shortBlob, "blob", false, "short file", -1, "remove"},
        {m.keylessDump, "memory-dump", true, "", 0, "remove"},
    };
    EXPECT_EQ(sizeof expected / sizeof expected[0], doc["packages"].items.size());
    for (const Expect &e : expected) {
        SCOPED_TRACE(e.id);
        const Json &p = entry(doc, "packages", e.id);
        EXPECT_EQ(e.kind, p["kind"].s);
        EXPECT_EQ(e.valid, p["tag"]["valid"].b);
        EXPECT_EQ(e.fate, p["atNextStart"].s);
        if (e.valid) {
            EXPECT_EQ(static_cast<double>(e.attempts), p["tag"]["attempts"].n);
            EXPECT_EQ(static_cast<double>(payloadOf(e.id)), p["payloadSize"].n);
            EXPECT_EQ(p["payloadSize"].n, p["tag"]["size"].n);
        } else {
            EXPECT_EQ(e.problem, p["tag"]["problem"].s);
        }
        struct stat st;
        ASSERT_EQ(0, lstat(dir_.file(e.id).c_str(), &st));
        EXPECT_EQ(static_cast<double>(st.st_mtim.tv_sec), p["mtimeEpoch"].n);
        const std::string &iso = p["mtime"].s;
        ASSERT_EQ(25u, iso.size()) << iso;  // 2024-05-01T10:00:00+02:00
        EXPECT_EQ('T', iso[10]);
        EXPECT_TRUE(iso[19] == '+' || iso[19] == '-') << iso;
        EXPECT_EQ(':', iso[22]);
    }
    EXPECT_NE(std::string::npos,
              entry(doc, "packages", m.keylessDump)["reason"].s.find("shorter than 40 bytes"));

    // Companions of the file and dump packages, the dump's dedup key.
    const Json &fa = entry(doc, "packages", m.fileA);
    EXPECT_TRUE(fa["companions"]["h"].b);
    EXPECT_TRUE(fa["companions"]["d"].b);
    EXPECT_FALSE(fa["companions"]["i"].b);
    const Json &da = entry(doc, "packages", m.dumpA);
    EXPECT_TRUE(da["companions"]["i"].b);
    EXPECT_EQ(sha1Hex(m.metaContent), da["dedupKey"].s);
    const std::string digitsF = m.fileA.substr(2);
    const Json &hf = entry(doc, "companions", "h." + digitsF);
    EXPECT_EQ("duplicate-blob-header", hf["kind"].s);
    ASSERT_EQ(2u, hf["lines"].items.size());
    EXPECT_EQ("FSize", hf["lines"].items[0]["key"].s);
    EXPECT_EQ(std::to_string(m.fileAContent.size()), hf["lines"].items[0]["value"].s);
    EXPECT_EQ("Sha1Value", hf["lines"].items[1]["key"].s);
    EXPECT_EQ(digitsF, hf["lines"].items[1]["value"].s);
    const Json &df = entry(doc, "companions", "d." + digitsF);
    EXPECT_EQ("duplicate-blob", df["kind"].s);
    EXPECT_EQ(m.blobA, df["copyOf"].s);
    EXPECT_EQ(sha1Hex(m.metaContent), entry(doc, "companions", "i." + m.dumpA.substr(2))["key"].s);

    // The BLOB header, values decoded; bytes that are not UTF-8 kept in hex.
    const Json &hdr = entry(doc, "packages", m.blobA)["header"];
    EXPECT_TRUE(hdr["parsed"].b);
    EXPECT_EQ(static_cast<double>(m.dataA.size()), hdr["dataSize"].n);
    EXPECT_EQ(static_cast<double>(payloadOf(m.blobA)), hdr["blockSize"].n + hdr["dataSize"].n);
    EXPECT_EQ(0u, hdr["blockSize"].u() % 8);
    std::map<std::string, std::string> lines;
    for (const Json &l : hdr["lines"].items) {
        lines.emplace(l["key"].s, l.has("valueHex") ? unhex(l["valueHex"].s) : l["value"].s);
    }
    EXPECT_EQ("sid-1", lines["SID"]);
    EXPECT_EQ(m.xValue, lines["X-Note"]);
    EXPECT_EQ(std::to_string(m.dataA.size()), lines["BSize"]);
    EXPECT_EQ("SHA1," + m.fileA.substr(2), lines["AttRef"]);

    // Orphans and strays, with what the next start does to them.
    // With them go the companions of the file whose tag is broken and the
    // short key file of the dump that goes.
    EXPECT_EQ(6u, doc["orphans"].items.size());
    EXPECT_EQ("remove", entry(doc, "orphans", "i." + m.keylessDump.substr(2))["atNextStart"].s);
    for (const char *prefix : {"h.", "d."}) {
        EXPECT_EQ("remove",
                  entry(doc, "orphans", prefix + m.brokenFile.substr(2))["atNextStart"].s);
    }
    EXPECT_EQ("remove", entry(doc, "orphans", m.orphanHeader)["atNextStart"].s);
    EXPECT_EQ("remove", entry(doc, "orphans", m.orphanKey)["atNextStart"].s);
    EXPECT_EQ("remove", entry(doc, "orphans", "h." + m.keylessDump.substr(2))["atNextStart"].s);
    const Json &temp = entry(doc, "strays", m.temp);
    EXPECT_EQ("temporary", temp["kind"].s);
    EXPECT_EQ("remove", temp["atNextStart"].s);
    EXPECT_FALSE(temp["tag"]["valid"].b);
    EXPECT_EQ("zero tag of a package under construction", temp["tag"]["problem"].s);
    // Names the engine never makes are foreign: left alone, whatever they are.
    for (const char *name : {"notes.txt", "b.abc", "zz-link", "subdir"}) {
        EXPECT_EQ("ignore", entry(doc, "foreign", name)["atNextStart"].s) << name;
    }
    EXPECT_EQ("symlink", entry(doc, "foreign", "zz-link")["fileType"].s);
    EXPECT_EQ(4u, doc["totals"]["foreign"].u());
    EXPECT_EQ("remove", entry(doc, "strays", m.linkedBlob)["atNextStart"].s);
    const Json &cfg = entry(doc, "configCache", ".cfg.schema1");
    EXPECT_EQ("schema1", cfg["schema"].s);
    EXPECT_EQ(3.0, cfg["fileSize"].n);

    // Totals.
    const Json &tot = doc["totals"];
    EXPECT_EQ(4.0, tot["waiting"]["blob"].n);
    EXPECT_EQ(2.0, tot["waiting"]["file"].n);
    EXPECT_EQ(1.0, tot["waiting"]["memoryDump"].n);
    EXPECT_EQ(3.0, tot["waiting"]["withBadTag"].n);
    EXPECT_EQ(10485760.0, tot["poolLimitBytes"].n);
    ASSERT_TRUE(tot.has("oldest"));
    EXPECT_EQ(Json::Object, tot["oldest"].type);

    // Text: the same facts, safe for a terminal.
    ASSERT_EQ(0, text.status) << text.err;
    EXPECT_EQ(std::string::npos, text.out.find('\x1b'));
    EXPECT_EQ(std::string::npos, text.out.find('\xff'));
    EXPECT_NE(std::string::npos, text.out.find("X-Note=50% a\\nb\\x1B[31m\\xFF end"));
    EXPECT_NE(std::string::npos, text.out.find("Sha1Value=" + digitsF));
    EXPECT_NE(std::string::npos, text.out.find("digest mismatch"));
    EXPECT_NE(std::string::npos, text.out.find("reserved non-zero"));
    EXPECT_NE(std::string::npos, text.out.find("short file"));
    EXPECT_NE(std::string::npos, text.out.find("locked by process " + std::to_string(getpid())));
    for (const std::string &id :
         {m.blobA, m.blobB, m.temp, m.orphanKey, std::string("notes.txt")}) {
        EXPECT_NE(std::string::npos, text.out.find(id)) << id;
    }
    // Header lines of one BLOB only, the others counted.
    ASSERT_EQ(0, limited.status);
    EXPECT_EQ(1u, [&] {
        size_t n = 0;
        for (size_t p = 0; (p = limited.out.find("    SID=", p)) != std::string::npos; ++p) ++n;
        return n;
    }());
    EXPECT_NE(std::string::npos,
              limited.out.find("header lines of 3 more BLOB packages not shown"));
}

// The tool's view of the next start is what the service's rebuild does: the
// same files removed, the same batch pool used size.
TEST_F(InspectTest, NextStartMatchesTheServiceRebuild) {
    const Made m = build();
    const Json doc = inspectJson({"--pool-size", "1", dir_.path()});
    std::set<std::string> expectedLeft;
    for (const char *section :
         {"packages", "companions", "orphans", "strays", "foreign", "configCache", "otherFiles"}) {
        for (const Json &e : doc[section].items) {
            const std::string name = e.has("id") ? e["id"].s : e["name"].s;
            if (e["atNextStart"].s != "remove") expectedLeft.insert(name);
        }
    }
    const uint64_t predicted = doc["totals"]["poolUsedBytes"].u();
    EXPECT_GT(predicted, 0u);
    EXPECT_NEAR(static_cast<double>(predicted) * 100.0 / 1024.0, doc["totals"]["poolUsedPercent"].n,
                0.01);

    // The rebuild on a copy of the folder (without the lock file).
    qxfbtest::TempDir copy;
    namespace fs = std::filesystem;
    for (const auto &e : fs::directory_iterator(dir_.path())) {
        if (e.path().filename() == ".inuse") continue;
        fs::copy(e.path(), copy.path() / e.path().filename(),
                 fs::copy_options::copy_symlinks | fs::copy_options::recursive);
    }
    QX_FB_CTX *ctx = nullptr;
    ASSERT_EQ(QX_FB_OK, QX_FB_allocCtx(copy.path().c_str(), &ctx));
    _rebuildDeferList(ctx);
    uint32_t used;
    {
        BatchPoolLock lock(ctx);
        used = ctx->nBatchPoolUsed;
    }
    freeList(&ctx->deferredList);
    ASSERT_EQ(QX_FB_OK, QX_FB_freeCtx(&ctx));
    EXPECT_EQ(predicted, used);

    std::set<std::string> left;
    for (const auto &e : fs::directory_iterator(copy.path())) left.insert(e.path().filename());
    EXPECT_EQ(expectedLeft, left);
    EXPECT_EQ(0u, left.count(m.temp));
    EXPECT_EQ(0u, left.count(m.keylessDump));
}

// Dump packages whose key file the rebuild refuses: a key file of 40 bytes or
// more that are not lower-case hex digits goes with its dump, as a short
// one does, and the listing predicts it (a finding of the folder fuzz
// target: the size alone was checked).
// A folder whose every tag block fails its digest was written by a build
// with another info key: inspect names the likely cause, as the rebuild
// does; one good package among them and it does not.
TEST_F(InspectTest, NamesAnotherBuildsKeyWhenEveryTagFailsItsDigest) {
    for (int i = 0; i < 2; ++i) {
        std::string raw = std::string(300, static_cast<char>('a' + i));
        qxfbtest::writeFile(dir_.file("b." + sha1Hex("other build " + std::to_string(i))), raw);
    }
    EXPECT_TRUE(inspectJson({dir_.path()})["totals"]["anotherInfoKey"].b);
    ASSERT_TRUE(writePackage(ctx_, "b." + sha1Hex("good"), "   \nBSize=0\n\n", QXFB_PKG_DATA_BLOB));
    EXPECT_FALSE(inspectJson({dir_.path()})["totals"]["anotherInfoKey"].b);
}

// Dump packages whose key file the rebuild refuses: a key file of 40 bytes or
// more that are not lower-case hex digits goes with its dump, as a short
// one does, and the listing predicts it (a finding of the folder fuzz
// target: the size alone was checked).
TEST_F(InspectTest, DumpKeysThatAreNotHexGoWithTheirDump) {
    // Only the first 40 bytes count, so a key followed by other text is kept. Refused are
    // upper-case digits, a single 'g' at the end, a long run of letters outside the hex range, and
    // 39 correct digits.
    const struct {
        const char *key;
        bool kept;
    } kCases[] = {{"0123456789abcdef0123456789abcdef01234567", true},
                  {"0123456789abcdef0123456789abcdef01234567 and more", true},
                  {"0123456789ABCDEF0123456789ABCDEF01234567", false},
                  {"0123456789abcdef0123456789abcdef0123456g", false},
                  {"oooooooooooooooooooooooooooooooooooooooooooooo", false},
                  {"0123456789abcdef0123456789abcdef0123456", false}};
    std::vector<std::string> dumps;
    uint64_t keptBytes = 0;
    for (const auto &c : kCases) {
        // The key is part of the content, so each dump has its own SHA-1 and with it its own file
        // name.
        const std::string content = std::string("dump for key ") + c.key;
        const std::string digits = sha1Hex(content);
        dumps.push_back("m." + digits);
        ASSERT_TRUE(writePackage(ctx_, dumps.back(), content, QXFB_PKG_DATA_FILE));
        qxfbtest::writeFile(dir_.file("i." + digits), c.key);
        // The pool counts payload bytes only, without the 64-byte tag block of each file.
        if (c.kept) keptBytes += content.size();
    }
    const Json doc = inspectJson({dir_.path()});
    for (size_t i = 0; i < dumps.size(); ++i) {
        EXPECT_EQ(kCases[i].kept ? "queue" : "remove",
                  entry(doc, "packages", dumps[i])["atNextStart"].s)
            << kCases[i].key;
    }
    EXPECT_EQ(keptBytes, doc["totals"]["poolUsedBytes"].u());

    // Must come after the listing, because the rebuild works on the same folder and removes the
    // refused dumps.
    _rebuildDeferList(ctx_);
    {
        BatchPoolLock lock(ctx_);
        EXPECT_EQ(keptBytes, ctx_->nBatchPoolUsed);
    }
    freeList(&ctx_->deferredList);
    for (size_t i = 0; i < dumps.size(); ++i) {
        // A dump and its key file share one fate; a key left without its dump would be an orphan
        // at the following start.
        EXPECT_EQ(kCases[i].kept, qxfbtest::fileExists(dir_.file(dumps[i]))) << kCases[i].key;
        EXPECT_EQ(kCases[i].kept, qxfbtest::fileExists(dir_.file("i." + dumps[i].substr(2))))
            << kCases[i].key;
    }
}

// A folder that can not be removed under a dump's name, without a key file:
// the rebuild leaves it out whatever the key, and the listing says so (a
// finding of the folder fuzz target: the missing key was judged first).
TEST_F(InspectTest, UnremovableFolderUnderADumpNameIsLeftOut) {
    const std::string dump = "m." + sha1Hex("a folder, not a dump");
    ASSERT_EQ(0, mkdir(dir_.file(dump).c_str(), 0700));
    // Without this file the folder would be empty and could be removed, which is another case than
    // the one meant here.
    qxfbtest::writeFile(dir_.file(dump) + "/inside", "keeps the folder from being removed");
    const Json doc = inspectJson({dir_.path()});
    // Listed as a stray and not as a package, since it is a folder and holds no payload; "ignore"
    // says that it stays.
    EXPECT_EQ("ignore", entry(doc, "strays", dump)["atNextStart"].s);
    EXPECT_EQ(0u, doc["totals"]["poolUsedBytes"].u());

    _rebuildDeferList(ctx_);
    {
        BatchPoolLock lock(ctx_);
        EXPECT_EQ(0u, ctx_->nBatchPoolUsed);
    }
    // Nothing was queued, so unlike in the other rebuild tests there is no list to free.
    EXPECT_EQ(nullptr, ctx_->deferredList.head);
    EXPECT_TRUE(qxfbtest::fileExists(dir_.file(dump)));
}

// Header blocks that do not have the form the send path writes: each is
// reported, none stops the listing, and values decode "%25" before "0A".
TEST_F(InspectTest, ReportsMalformedHeaderBlocks) {
    struct Case {
        const char *name;
        std::string payload;
        bool parsed;
        const char *note;  // part of a note or the problem
    };
    // In the third case BSize says 9 but 3 bytes follow the empty line; in the fourth the block is
    // 4 + 4 + 1 = 9 bytes long. Both can still be split into lines, so they count as parsed and
    // only get a note.
    const Case cases[] = {
        {"no padding line", "SID=abcdef\n\nxyz", false, "no padding line"},
        {"not terminated", "       \nSID=1\n", false, "not terminated by an empty line"},
        {"BSize differs", "       \nBSize=9\n\nabc", true, "BSize line says 9"},
        {"odd block length", "   \nA=1\n\nxy", true, "is not a multiple of 8"},
        {"escapes", "       \nX-A=1%250A%0Ab\nnoequals\n\n", true, ""},
    };
    std::map<std::string, const Case *> byId;
    for (const Case &c : cases) {
        const std::string id = "b." + randomHex(c.name);
        ASSERT_TRUE(writePackage(ctx_, id, c.payload, QXFB_PKG_DATA_BLOB));
        // Points into the array above, which stays in place for the whole test.
        byId[id] = &c;
    }
    const Json doc = inspectJson({"--headers", dir_.path()});
    for (const auto &[id, c] : byId) {
        SCOPED_TRACE(c->name);
        const Json &p = entry(doc, "packages", id);
        // The header text has no say in whether a package is queued; the tags written here are
        // valid, and that is enough.
        EXPECT_EQ("queue", p["atNextStart"].s);
        EXPECT_EQ(c->parsed, p["header"]["parsed"].b);
        // A header that was not parsed carries a problem, one that was parsed carries notes.
        // Joining them lets one search cover both, and the empty text of the last case matches in
        // any event.
        std::string all = p["header"]["problem"].s;
        for (const Json &n : p["notes"].items) all += "|" + n.s;
        EXPECT_NE(std::string::npos, all.find(c->note)) << all;
        if (std::string(c->name) == "escapes") {
            const auto &lines = p["header"]["lines"].items;
            ASSERT_EQ(2u, lines.size());
            EXPECT_EQ("X-A", lines[0]["key"].s);
            // "%25" gives '%' and the "0A" behind it stays plain text; only the separate "%0A"
            // becomes a line feed.
            EXPECT_EQ("1%0A\nb", lines[0]["value"].s);
            EXPECT_EQ("noequals", lines[1]["key"].s);
            // A line without '=' is kept with its whole text as the key and no value, so it is
            // neither dropped nor given an empty value.
            EXPECT_EQ(Json::Null, lines[1]["value"].type);
            EXPECT_EQ(0.0, p["header"]["dataSize"].n);
        }
    }
}

// Exit status and messages for bad arguments and unreadable folders.
struct CliCase {
    const char *name;
    // Besides "@", the argument "@file" is replaced by the path of a regular file.
    std::vector<std::string> args;  // "@" stands for a fresh empty folder
    int status;
    // An empty text matches any output, so a case can leave one of the two streams open.
    const char *out;  // expected in stdout
    const char *err;  // expected in stderr
};
void PrintTo(const CliCase &c, std::ostream *os) { *os << c.name; }

// Has no engine context; each case gets a temporary folder of its own, so nothing locks the
// folders used here.
class InspectCli : public ::testing::TestWithParam<CliCase> {};

TEST_P(InspectCli, ExitStatus) {
    const CliCase &c = GetParam();
    qxfbtest::TempDir dir;
    qxfbtest::writeFile(dir.file("plain"), "x");
    std::vector<std::string> args;
    for (const auto &a : c.args) {
        if (a == "@") {
            // A subfolder is used because the temporary folder itself already holds the file
            // "plain" and would not be empty. A second "@" in one case would fail at the mkdir.
            args.push_back(dir.path() + "/empty");
            ASSERT_EQ(0, mkdir(args.back().c_str(), 0700));
        } else if (a == "@file") {
            args.push_back(dir.file("plain"));
        } else {
            args.push_back(a);
        }
    }
    const qxfbtest::ProgramResult r = inspect(args);
    EXPECT_EQ(c.status, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(c.out)) << r.out;
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InspectCli,
    ::testing::Values(
        CliCase{"Help", {"--help"}, 0, "Usage: qxfb-inspect", ""},
        CliCase{"Version", {"--version"}, 0, "qxfb-inspect " QX_FB_VERSION_STRING "\n", ""},
        CliCase{"EmptyFolder", {"@"}, 0, "PACKAGES (0 waiting", ""},
        CliCase{"EmptyFolderJson", {"--json", "@"}, 0, "\"poolUsedBytes\":0", ""},
        CliCase{"NoFolder", {}, 2, "", "no folder given"},
        CliCase{"TwoFolders", {"@", "/tmp"}, 2, "", "only one folder"},
        CliCase{"UnknownOption", {"--frobnicate", "@"}, 2, "", "unknown option"},
        CliCase{"BadPoolSize", {"--pool-size", "x1", "@"}, 2, "", "--pool-size"},
        CliCase{"MissingValue", {"@", "--max-headers"}, 2, "", "needs a value"},
        CliCase{"MissingFolder", {"/nonexistent/qxfb-folder"}, 1, "", "can not open folder"},
        CliCase{"NotAFolder", {"@file"}, 1, "", "can not open folder"}),
    [](const ::testing::TestParamInfo<CliCase> &tp) { return std::string(tp.param.name); });

}  // namespace
