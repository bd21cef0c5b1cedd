// qxfb-inspect: lists what a device's working folder holds, for support
// engineers, without changing anything in it.
//
// The folder is only ever read: every file is opened read-only relative to
// the folder's descriptor, without following symbolic links and without
// updating its access time where the system allows it; nothing is created,
// written, renamed, locked or deleted. The engine's own open operations are
// not used because they delete a package whose tag block is bad; the tag
// block is read here with pread and unpacked in memory with the engine's
// primitives (info decryption, SHA-1, the tag layout). The ".inuse" lock of
// a running engine is only queried (F_GETLK takes no lock).
//
// What the service does with each name at its next start follows the
// engine's folder rebuild: "b.", "f." and "m." packages of 42 characters
// are queued ("m." only with a dedup key file of 40 bytes or more),
// "h."/"d." companions stay while their "f." or "m." package does, "i."
// files stay with their "m." package, names beginning with "." are left
// alone, and everything else is removed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <qxfbeng.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/qxfb_sha1.h"
#include "qxfb_crypt.h"
#include "qxfb_pkg.h"
#include "qxfb_store.h"

namespace {

constexpr const char kProg[] = "qxfb-inspect";
// kUsage repeats this default as the text "50", so a change here needs the same change there.
constexpr uint32_t kDefaultHeaderLimit = 50;
// Payload bytes read per step while looking for the end of a header block
// (a multiple of 8, so that every piece starts on a block boundary).
constexpr size_t kChunk = 4096;
// The second piece starts at offset 512 and each later one 4096 bytes further on, so this value
// has to stay a multiple of 8 as well.
constexpr size_t kFirstChunk = 512;
// A header block is a few hundred bytes; a payload without its end within
// this many bytes is reported as malformed rather than read to its end.
constexpr uint64_t kHeaderScanMax = 4U << 20;
// Header text kept for display per package.
constexpr size_t kHeaderKeepMax = 64U << 10;
// A duplicate-blob header holds two short lines; more is not read.
constexpr size_t kDupHeaderReadMax = 4096;

const char kUsage[] =
    "Usage: qxfb-inspect [--json] [--headers | --no-headers | --max-headers N]\n"
    "                    [--pool-size KIB] FOLDER\n"
    "       qxfb-inspect --help | --version\n"
    "\n"
    "Lists the packages in an engine's working folder without changing it: nothing\n"
    "is written, renamed, deleted or locked, symbolic links are not followed.\n"
    "\n"
    "For every package: its ID, kind, payload size, transfer attempts, whether its\n"
    "tag block is valid (or why not: short file, digest mismatch, reserved field\n"
    "not zero), its modification time, its companions and what the feedback\n"
    "service will do with it at its next start. Orphans (companions without their\n"
    "package) and strays (temporary \"t.\" packages, symbolic links and files that\n"
    "are not regular files under the engine's names) are listed with what the\n"
    "service will do with them; foreign entries (names the engine never makes)\n"
    "are listed as left alone: the engine never touches them. For BLOB packages the\n"
    "header lines are decoded, for duplicate-blob headers their FSize and\n"
    "Sha1Value lines. Configuration cache files (\".cfg.<schema>\") are listed with\n"
    "their sizes and times.\n"
    "\n"
    "  --json             write one JSON document instead of text\n"
    "  --headers          decode the header lines of every BLOB package\n"
    "  --no-headers       decode no header lines (sizes are still shown)\n"
    "  --max-headers N    decode the header lines of the first N BLOB packages in\n"
    "                     the order listed (default 50)\n"
    "  --pool-size KIB    batch pool size to compare the used size with, in KiB\n"
    "                     (default 10240, the engine's default; 0: no limit)\n"
    "  -h, --help         show this text\n"
    "  --version          print the engine version and exit\n"
    "\n"
    "The totals give the batch pool used size as the service computes it when it\n"
    "starts: the payload bytes of the queued \"b.\", \"f.\" and \"m.\" packages and of\n"
    "their \"h.\" and \"d.\" companions. In shared-context mode a process removes\n"
    "temporaries only at its first rebuild. When the folder is in use, a running engine\n"
    "may change it while it is read, and \"t.\" files may be content being collected.\n"
    "\n"
    "JSON: one object with \"folder\", \"inUse\", \"packages\", \"companions\",\n"
    "\"orphans\" (entries with \"id\"), \"strays\", \"foreign\", \"configCache\",\n"
    "\"otherFiles\"\n"
    "(entries with \"name\") and \"totals\". Each entry has \"atNextStart\": queue,\n"
    "keep, remove (a bad tag block among other reasons) or ignore. A\n"
    "string holding bytes that are not UTF-8 shows them as U+FFFD and has a twin\n"
    "member \"<name>Hex\" with the exact bytes. Times are local with their offset.\n"
    "\n"
    "Exit status: 0 the folder was read (also when packages are broken), 1 the\n"
    "folder can not be read, 2 usage error.\n";

// Exits with 2, the status the help text gives for usage errors, and does not return, so parseArgs
// needs no error path of its own. The message is printed as passed in; text taken from the command
// line goes through termEscape first, as for an unknown option.
[[noreturn]] void usageError(const std::string &message) {
    std::fprintf(stderr, "%s: %s (see --help)\n", kProg, message.c_str());
    std::exit(2);
}

// ---------------------------------------------------------------------------
// Escaping of untrusted bytes (file names, header values, keys).

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0.
size_t utf8At(const std::string &s, size_t i, uint32_t *cp) {
    // Reads bytes as unsigned values. Where plain char is signed, 0xC3 would otherwise come out
    // negative and pass the test for ASCII below.
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t c = b(i);
    size_t n;
    uint32_t v;
    uint32_t min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        // Example for two bytes: C3 A9 starts with v = 0x03, and the loop turns it into (0x03 <<
        // 6) | 0x29 = 0xE9. min is the smallest code point that needs this many bytes and serves
        // to refuse longer encodings of smaller ones.
        n = 2, v = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, v = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, v = c & 0x07, min = 0x10000;
    } else {
        // A continuation byte or a value from 0xF8 up can not begin a sequence.
        return 0;
    }
    // Has to come before the loop, which reads s[i + k] without a bounds check of its own. A
    // sequence cut off by the end of the string counts as invalid.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below its min of 0x80), surrogates and values
    // beyond Unicode. *cp is written only after this test, so the caller's variable keeps its old
    // value when 0 is returned.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

// Code points that a terminal interprets or that reorder or hide text.
bool isTerminalHazard(uint32_t cp) {
    // In order: C1 controls, zero-width characters and direction marks, bidirectional embeddings
    // and overrides, isolates, and the byte order mark. They all fit in four hex digits, which
    // jsonEscape relies on; a larger code point added here would need a surrogate pair there.
    return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

// For a terminal: control characters as \n, \t, \r or \xNN, a backslash
// doubled, bytes that are not UTF-8 as \xNN, hazardous code points as \u{N}.
std::string termEscape(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    char buf[16];
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        const size_t n = utf8At(s, i, &cp);
        // Just one byte is consumed, then decoding starts afresh at the next, so a bad byte does
        // not swallow valid text behind it: the bytes 61 FF 62 give a, \xFF and b.
        if (n == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<uint8_t>(s[i]));
            out += buf;
            ++i;
            continue;
        }
        if (n == 1) {
            const char c = s[i];
            // Doubling keeps the output unambiguous: a name that really contains the four
            // characters \xFF prints with two backslashes and can not be mistaken for an escaped
            // byte.
            if (c == '\\') {
                out += "\\\\";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\r') {
                out += "\\r";
            } else if (cp < 0x20 || cp == 0x7F) {
                std::snprintf(buf, sizeof buf, "\\x%02X", cp);
                out += buf;
            } else {
                out += c;
            }
        } else if (isTerminalHazard(cp)) {
            std::snprintf(buf, sizeof buf, "\\u{%04X}", cp);
            out += buf;
        } else {
            out.append(s, i, n);
        }
        i += n;
    }
    return out;
}

// Display width of escaped text (one column per code point).
size_t displayWidth(const std::string &s) {
    size_t w = 0;
    // Counts the bytes that are not UTF-8 continuation bytes, so C3 A9 adds one column. This works
    // because termEscape has already replaced invalid bytes and control characters by printable
    // ASCII.
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++w;
    }
    return w;
}

// A JSON string body (without quotes). Bytes that are not UTF-8 become
// U+FFFD and set *lossy; the caller then adds the exact bytes in hex.
std::string jsonEscape(const std::string &s, bool *lossy) {
    std::string out;
    out.reserve(s.size() + 2);
    char buf[16];
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        const size_t n = utf8At(s, i, &cp);
        if (n == 0) {
            // *lossy is set here and never cleared, so the caller starts it at false. Different
            // bad bytes all give the same replacement, hence two names can look alike in this text
            // and differ only in their hex twin.
            out += "\\ufffd";
            *lossy = true;
            ++i;
            continue;
        }
        if (n == 1) {
            switch (s[i]) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    if (cp < 0x20 || cp == 0x7F) {
                        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
                        out += buf;
                    } else {
                        out += s[i];
                    }
            }
        } else if (cp == 0x2028 || cp == 0x2029 || isTerminalHazard(cp)) {
            // One escape of four digits is enough, as U+2028, U+2029 and the code points of
            // isTerminalHazard lie below U+10000.
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
            out += buf;
        } else {
            out.append(s, i, n);
        }
        i += n;
    }
    return out;
}

// High half of each byte first: 0A FF gives "0aff". The digits have to stay lower case, because
// addNotes compares the result with the digits in file names.
std::string hexOf(const uint8_t *p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 0xF];
    }
    return out;
}

// ---------------------------------------------------------------------------
// JSON output: one document, written as it goes.

class JsonWriter {
public:
    // The stream is borrowed and not closed here. Callers write in document order: inside an
    // object a key goes before each value, containers are closed in the reverse order of opening,
    // and finish comes last.
    explicit JsonWriter(FILE *out) : out_(out) {}

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }

    // The key is written without escaping, so it has to be plain text such as the literals used
    // below. comma() runs first to part this member from the one before; afterKey_ then tells the
    // next comma() call that a value follows and needs no separator.
    void key(const char *k) {
        comma();
        std::fprintf(out_, "\"%s\":", k);
        afterKey_ = true;
    }
    // After a scalar value that followed its key.
    void valueDone() { afterKey_ = false; }
    // A string member; when the bytes are not UTF-8 also "<k>Hex" with them.
    void str(const char *k, const std::string &v) {
        bool lossy = false;
        const std::string body = jsonEscape(v, &lossy);
        key(k);
        std::fprintf(out_, "\"%s\"", body.c_str());
        valueDone();
        if (lossy) {
            const std::string hexKey = std::string(k) + "Hex";
            key(hexKey.c_str());
            const std::string hex = hexOf(reinterpret_cast<const uint8_t *>(v.data()), v.size());
            std::fprintf(out_, "\"%s\"", hex.c_str());
            valueDone();
        }
    }
    // An array element string (exact bytes lost when not UTF-8: only used for
    // texts made by this program).
    void elem(const std::string &v) {
        bool lossy = false;
        const std::string body = jsonEscape(v, &lossy);
        comma();
        std::fprintf(out_, "\"%s\"", body.c_str());
    }
    void num(const char *k, int64_t v) {
        key(k);
        std::fprintf(out_, "%" PRId64, v);
        valueDone();
    }
    void unum(const char *k, uint64_t v) {
        key(k);
        std::fprintf(out_, "%" PRIu64, v);
        valueDone();
    }
    // Writes a fixed two decimals. JSON has no form for infinity or NaN, so the caller has to
    // avoid a division by zero; printJson writes null instead when there is no pool limit.
    void real(const char *k, double v) {
        key(k);
        std::fprintf(out_, "%.2f", v);
        valueDone();
    }
    void boolean(const char *k, bool v) {
        key(k);
        std::fputs(v ? "true" : "false", out_);
        valueDone();
    }
    void null(const char *k) {
        key(k);
        std::fputs("null", out_);
        valueDone();
    }
    void finish() { std::fputc('\n', out_); }

private:
    // Traced for {"a":1,"b":[2]}: before "a" the object's flag is true, so no comma and the flag
    // drops; before "b" it is false, so a comma is written; the bracket comes right after a key
    // and gets none; inside the array a fresh flag is true again. At the top level the stack is
    // empty and nothing is written.
    void comma() {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (!first_.empty()) {
            if (!first_.back()) std::fputc(',', out_);
            first_.back() = false;
        }
    }
    void open(char c) {
        // Must run before the push, since it has to see the flag of the enclosing container and
        // not that of the new one.
        comma();
        std::fputc(c, out_);
        first_.push_back(true);
    }
    // Needs an open container, as pop_back on an empty vector is undefined. The parent's flag was
    // already cleared when its key or element was begun, so the next member gets its comma.
    void close(char c) {
        first_.pop_back();
        std::fputc(c, out_);
    }

    FILE *out_;
    // One flag per open container, innermost last; true until its first member or element is
    // written.
    std::vector<bool> first_;
    bool afterKey_ = false;
};

// ---------------------------------------------------------------------------
// The folder's entries.

enum class Prefix { Temp, Blob, File, Dump, Header, DupBlob, DedupKey, Unknown };

// Looks at the first two characters only. "b.x" is therefore a Blob here and is sorted out later
// through Item::fullLen, while ".inuse" is Unknown because its second character is not a dot.
Prefix prefixOf(const std::string &name) {
    if (name.size() < 2 || name[1] != '.') return Prefix::Unknown;
    switch (name[0]) {
        case 't':
            return Prefix::Temp;
        case 'b':
            return Prefix::Blob;
        case 'f':
            return Prefix::File;
        case 'm':
            return Prefix::Dump;
        case 'h':
            return Prefix::Header;
        case 'd':
            return Prefix::DupBlob;
        case 'i':
            return Prefix::DedupKey;
        default:
            return Prefix::Unknown;
    }
}

// Temporary packages count as having a tag block, so their tag is read and shown although classify
// never queues them.
bool hasTagBlock(Prefix p) { return p != Prefix::DedupKey && p != Prefix::Unknown; }

// Kind names: text and JSON.
const char *kindText(Prefix p) {
    switch (p) {
        case Prefix::Temp:
            return "temporary";
        case Prefix::Blob:
            return "BLOB";
        case Prefix::File:
            return "file";
        case Prefix::Dump:
            return "memory dump";
        case Prefix::Header:
            return "duplicate-blob header";
        case Prefix::DupBlob:
            return "duplicate blob";
        case Prefix::DedupKey:
            return "dedup key";
        case Prefix::Unknown:
            break;
    }
    return "unknown";
}

// These words are values in the JSON document, so a change alters what programs reading it see;
// the wording of kindText can change without that effect.
const char *kindJson(Prefix p) {
    switch (p) {
        case Prefix::Temp:
            return "temporary";
        case Prefix::Blob:
            return "blob";
        case Prefix::File:
            return "file";
        case Prefix::Dump:
            return "memory-dump";
        case Prefix::Header:
            return "duplicate-blob-header";
        case Prefix::DupBlob:
            return "duplicate-blob";
        case Prefix::DedupKey:
            return "dedup-key";
        case Prefix::Unknown:
            break;
    }
    return "unknown";
}

enum class FileType { Regular, Symlink, Directory, Other };

const char *fileTypeText(FileType t) {
    switch (t) {
        case FileType::Regular:
            return "regular";
        case FileType::Symlink:
            return "symlink";
        case FileType::Directory:
            return "directory";
        case FileType::Other:
            break;
    }
    return "other";
}

// None stays on entries whose tag is not looked at: prefixes without a tag block, names beginning
// with a dot and whatever is not a regular file. classify queues a package or keeps an "h." or
// "d." file with Valid alone.
enum class TagState {
    None,
    Valid,
    ShortFile,
    DigestMismatch,
    ReservedNonZero,
    SizeMismatch,
    UnderConstruction,
    Unreadable
};

const char *tagText(TagState t) {
    switch (t) {
        case TagState::None:
            return "-";
        case TagState::Valid:
            return "valid";
        case TagState::ShortFile:
            return "short file";
        case TagState::DigestMismatch:
            return "digest mismatch";
        case TagState::ReservedNonZero:
            return "reserved non-zero";
        case TagState::SizeMismatch:
            return "size differs from the payload";
        case TagState::UnderConstruction:
            return "zero tag of a package under construction";
        case TagState::Unreadable:
            break;
    }
    return "unreadable";
}

enum class Role { Package, Companion, Orphan, Stray, Foreign, ConfigCache, LockFile, OtherDot };

// What the service does with a name at its next start.
enum class Fate { Queue, QueueThenDelete, Keep, Remove, Ignore, TakeAsPackage };

const char *fateJson(Fate f) {
    switch (f) {
        case Fate::Queue:
            return "queue";
        case Fate::QueueThenDelete:
            return "queue-then-delete";
        case Fate::Keep:
            return "keep";
        case Fate::Remove:
            return "remove";
        case Fate::Ignore:
            return "ignore";
        case Fate::TakeAsPackage:
            break;
    }
    return "take-as-package";
}

struct HeaderLine {
    std::string key;
    std::string value;  // decoded
    // Tells "key" from "key=": both leave the value empty, but JSON shows null for the first and
    // an empty string for the second.
    bool hasEquals;
};

// What the header block of a BLOB package told; its lines and any problem
// are kept in the item's details.
struct BlobHeader {
    bool parsed = false;     // the block was read to its empty line
    bool showLines = false;  // its lines are decoded for display (read again then)
    uint32_t lineCount = 0;
    uint64_t blockSize = 0;  // bytes of the block, padding line and empty line included
    uint64_t dataSize = 0;   // BLOB data after the block
};

// Whatever most entries do not have, allocated only for those that do.
struct Details {
    std::string reason;  // why the service does what it does with the entry
    std::vector<std::string> notes;
    std::string dedupKey;              // "i." files: their content
    std::string copyOf;                // "d." packages: the BLOB package they copy
    std::vector<HeaderLine> dupLines;  // "h." packages: their lines
    std::string headerProblem;         // "b." packages: why the block could not be read
};

// Filled in stages: listFolder sets the name, status fields, prefix and fullLen; readItem the tag
// and payload details; classify the role, fate and companion flags; addNotes further notes and
// copyOf. Later stages also look at other items' results, so each stage runs over the whole folder
// before the next begins. The unique_ptr makes items movable but not copyable.
struct Item {
    std::string name;
    int64_t fileSize = 0;
    int64_t mtime = 0;
    long mtimeNsec = 0;
    ino_t ino = 0;
    // Fit for use only while tag is Valid; the code that shows its fields tests that first.
    FbPkgTag tagv{};
    BlobHeader header;  // "b." packages
    int readErr = 0;    // errno of a failed open or read
    Prefix prefix = Prefix::Unknown;
    FileType type = FileType::Other;
    TagState tag = TagState::None;
    Role role = Role::Stray;
    Fate fate = Fate::Remove;
    // Also requires lower-case hex digits from the third character on, but says nothing about the
    // prefix, so it is tested together with prefix.
    bool fullLen = false;  // 42 characters
    // Packages: which companions exist.
    bool hasH = false, hasD = false, hasI = false;
    bool keyRead = false;       // "i.": dedupKey holds what the file holds
    bool dupLinesRead = false;  // "h.": dupLines hold its lines
    bool copyPresent = false;   // "d.": the BLOB package it copies exists
    std::unique_ptr<Details> details;

    // Allocates the details on first use, so it is meant for writing. Code that only looks uses
    // ex(), which works on a const item and allocates nothing per entry.
    Details &x() {
        if (!details) details = std::make_unique<Details>();
        return *details;
    }
    const Details &ex() const {
        // One empty object shared by the entries without details, so that callers can read reason
        // or notes without testing the pointer.
        static const Details kNone;
        return details ? *details : kNone;
    }
    // Negative for a file shorter than a tag block: 10 bytes give -54. payloadCell and jsonItem
    // therefore test fileSize before they show it.
    int64_t payloadSize() const { return fileSize - static_cast<int64_t>(QXFB_PKG_TAG_BLOCK_SIZE); }
    // As the service counts it: payload bytes, 0 for a file shorter than a tag block.
    uint64_t countedSize() const {
        // A file of 100 bytes counts 36 and one of 64 counts 0. The comparison comes before the
        // conversion, because a negative difference would turn into a huge unsigned number and
        // spoil the pool total.
        return fileSize > 64 ? static_cast<uint64_t>(fileSize - 64) : 0;
    }
    std::string digits() const { return name.size() > 2 ? name.substr(2) : ""; }
};

struct Options {
    bool json = false;
    uint32_t headerLimit = kDefaultHeaderLimit;  // UINT32_MAX: all
    uint32_t poolSizeKiB = 10240;
    std::string folder;
};

// Three outcomes: not present; present but not checked, with the cause in problem; or checked,
// when locked and pid carry the kernel's answer.
struct LockState {
    bool present = false;
    bool checked = false;  // F_GETLK answered
    bool locked = false;
    long pid = 0;
    std::string problem;
};

struct Folder {
    // Stays open until the output is written, because headerLinesOf opens packages through it once
    // more while printing.
    int dfd = -1;
    std::deque<Item> items;  // no reallocation while a large folder is listed
    // The keys are views into Item::name, so once main has filled the map no item may be moved or
    // renamed. The deque keeps its elements in place when others are added at its end.
    std::unordered_map<std::string_view, size_t> byName;
    LockState lock;
    uint64_t vanished = 0;  // names gone between listing and status query

    const Item *find(const std::string &name) const {
        auto it = byName.find(name);
        return it == byName.end() ? nullptr : &items[it->second];
    }
};

// ---------------------------------------------------------------------------
// Reading files.

// Opens a name of the folder read-only, never following a link and, where
// permitted, without updating the access time. -1 with errno on failure.
int openInFolder(int dfd, const std::string &name) {
    // O_NONBLOCK keeps the open from hanging if a pipe has taken the place of a listed file, and
    // O_NOFOLLOW makes it fail if the name has become a symbolic link.
    const int base = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd;
    do {
        fd = openat(dfd, name.c_str(), base | O_NOATIME);
    } while (fd < 0 && errno == EINTR);
    // Linux answers EPERM to O_NOATIME when the caller neither owns the file nor has the matching
    // capability. The second try leaves the flag out, so reading may then update the access time.
    if (fd < 0 && errno == EPERM) {
        do {
            fd = openat(dfd, name.c_str(), base);
        } while (fd < 0 && errno == EINTR);
    }
    return fd;
}

// Reads up to `len` bytes at `off`; fewer only at end of file. -1 on error.
ssize_t preadFull(int fd, void *buf, size_t len, off_t off) {
    size_t done = 0;
    while (done < len) {
        ssize_t n =
            pread(fd, static_cast<char *>(buf) + done, len - done, off + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            // After an error the bytes already read are still handed back; -1 means that nothing
            // was read at all.
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// An open regular file of the folder, checked to be the one that was listed.
class FileReader {
public:
    // Reports failure through its state, not by throwing: err_ is set when the open failed,
    // changed_ when the opened object is not a regular file with the inode number that listFolder
    // saw. The test uses the descriptor, so a replacement between listing and opening is noticed
    // and later reads stay on the tested file.
    FileReader(int dfd, const Item &item) {
        fd_ = openInFolder(dfd, item.name);
        if (fd_ < 0) {
            err_ = errno;
            return;
        }
        struct stat st;
        if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != item.ino) {
            changed_ = true;
            return;
        }
        size_ = st.st_size;
    }
    ~FileReader() {
        // Also closes a descriptor that was opened but then judged as changed.
        if (fd_ >= 0) (void)close(fd_);
    }
    FileReader(const FileReader &) = delete;
    FileReader &operator=(const FileReader &) = delete;

    bool ok() const { return fd_ >= 0 && !changed_; }
    int err() const { return err_; }
    bool changed() const { return changed_; }
    int fd() const { return fd_; }
    int64_t size() const { return size_; }

private:
    int fd_ = -1;
    int err_ = 0;
    bool changed_ = false;
    int64_t size_ = 0;
};

// Checks the 64-byte tag block: the reason it is refused, as the engine
// would refuse it, or Valid with the unpacked tag.
TagState checkTagBlock(const uint8_t stored[QXFB_PKG_TAG_BLOCK_SIZE], int64_t fileSize,
                       FbPkgTag *tag) {
    uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];
    // Unpacking works on a copy, because the stored bytes are needed once more below when the tag
    // is refused.
    std::memcpy(block, stored, sizeof block);
    if (_unpackFbPkgTag(block, tag) == 0) {
        static const uint8_t kZero[sizeof tag->digest] = {};
        // Tested before the size, since a file with payload behind such a tag would otherwise be
        // reported as SizeMismatch.
        if (tag->attempts == 0 && tag->kind == 0 && tag->size == 0 &&
            std::memcmp(tag->digest, kZero, sizeof kZero) == 0) {
            return TagState::UnderConstruction;
        }
        // The tag has to state exactly what follows the block: a file of 1064 bytes needs a size
        // of 1000. readItem gets here only after reading a whole tag block, as the subtraction is
        // unsigned.
        if (static_cast<uint64_t>(fileSize) - QXFB_PKG_TAG_BLOCK_SIZE != tag->size) {
            return TagState::SizeMismatch;
        }
        return TagState::Valid;
    }
    // Refused: find out which check failed, on a fresh copy.
    std::memcpy(block, stored, sizeof block);
    qx_fb_decryptInfo(block, sizeof block);
    uint8_t digest[QXFB_SHA1_DIGEST_SIZE];
    // The digest covers the decrypted tag fields and is stored right behind them, so the block has
    // to be decrypted before it is hashed.
    sha1(block, QXFB_PKG_TAG_SIZE, digest);
    if (std::memcmp(digest, block + QXFB_PKG_TAG_SIZE, sizeof digest) != 0) {
        return TagState::DigestMismatch;
    }
    // Reached by elimination: the unpacking refused the block although its digest matches.
    return TagState::ReservedNonZero;
}

// Decrypted payload bytes [off, off + len) of a package, off a multiple of 8
// and len a multiple of 8 unless the piece reaches the payload end (whose
// partial block is stored in clear).
ssize_t readPayload(int fd, uint64_t off, uint8_t *buf, size_t len) {
    // Payload offsets do not count the tag block: payload offset 512 is read at file offset 576.
    // Only the bytes really read are decrypted.
    ssize_t n = preadFull(fd, buf, len, static_cast<off_t>(QXFB_PKG_TAG_BLOCK_SIZE + off));
    if (n > 0) qx_fb_decryptInfo(buf, static_cast<uint32_t>(n));
    return n;
}

// Knows two escapes, with upper-case digits only; anything else, such as "%0a" or "%41", stays as
// it is. The result is not scanned again, so "%250A" becomes the text "%0A" and not a line feed.
std::string decodeValue(const std::string &v) {
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && v.compare(i, 3, "%25") == 0) {
            out += '%';
            i += 2;
        } else if (v[i] == '%' && v.compare(i, 3, "%0A") == 0) {
            out += '\n';
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

HeaderLine splitLine(const std::string &line) {
    HeaderLine l;
    // Splits at the first equals sign, so "a=b=c" gives key "a" and value "b=c". Only the value is
    // decoded; the key stays as stored.
    const size_t eq = line.find('=');
    l.hasEquals = eq != std::string::npos;
    if (l.hasEquals) {
        l.key = line.substr(0, eq);
        l.value = decodeValue(line.substr(eq + 1));
    } else {
        l.key = line;
    }
    return l;
}

// What a scan of a header block found.
struct HeaderScan {
    bool parsed = false;
    uint64_t blockSize = 0;
    uint64_t dataSize = 0;
    uint32_t lineCount = 0;
    std::string problem;
    bool hasBsize = false;
    std::string bsize;              // value of the first BSize line
    std::vector<HeaderLine> lines;  // with `keep`
    bool cut = false;               // more lines than kept
};

// Reads the header block at the start of a BLOB payload: the padding line,
// whose line feed lies among the first 8 bytes, key=value lines and the
// empty line that ends the block. Lines are kept only with `keep`.
void scanHeader(int fd, uint64_t payload, bool keep, HeaderScan *h) {
    // line and inPadding carry over from one piece to the next, so a line may cross a piece
    // boundary. On return exactly one of parsed and problem is set; an empty payload skips the
    // loop and is reported as too short for a padding line.
    std::vector<uint8_t> buf(kChunk);
    std::string line;
    bool inPadding = true;
    size_t kept = 0;
    // Most blocks end within the first piece; only that much is decrypted.
    size_t piece = kFirstChunk;
    uint64_t off = 0;
    // The limit is tested where a piece begins, so the last one may reach past it: pieces start at
    // 0, 512, 4608 and so on up to 4190720, and that one ends at 4194816, which is 512 bytes
    // beyond 4 MiB.
    for (; off < payload && off < kHeaderScanMax && !h->parsed && h->problem.empty();
         off += piece, piece = kChunk) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(piece, payload - off));
        const ssize_t n = readPayload(fd, off, buf.data(), want);
        if (n <= 0) {
            h->problem = n < 0 ? std::string("read error: ") + std::strerror(errno)
                               : "file ended before its payload";
            break;
        }
        for (ssize_t i = 0; i < n && !h->parsed; ++i) {
            const uint64_t pos = off + static_cast<uint64_t>(i);
            const char c = static_cast<char>(buf[static_cast<size_t>(i)]);
            if (inPadding) {
                if (c == '\n') {
                    inPadding = false;
                } else if (pos >= 7) {
                    // Position 7 is the eighth byte, the last one at which the line feed may
                    // stand. The padding itself is neither kept nor counted in lineCount.
                    h->problem = "no padding line (no line feed among the first 8 bytes)";
                    break;
                }
                continue;
            }
            if (c != '\n') {
                // Further characters of an overlong line are dropped, but the scan goes on to its
                // line feed. Memory stays bounded while positions and the line count remain right.
                if (line.size() < kHeaderKeepMax) line += c;
                continue;
            }
            if (line.empty()) {
                h->parsed = true;
                // pos is the zero-based position of the last line feed. With a payload of 1000
                // bytes and that line feed at 263, the block has 264 bytes and the data 736.
                h->blockSize = pos + 1;
                h->dataSize = payload - h->blockSize;
                break;
            }
            ++h->lineCount;
            HeaderLine l = splitLine(line);
            // The first BSize line wins. It is picked out here because readBlobHeader scans
            // without keeping lines and still has to compare the value.
            if (!h->hasBsize && l.hasEquals && l.key == "BSize") {
                h->hasBsize = true;
                h->bsize = l.value;
            }
            if (keep) {
                // The limit applies to the sum over the kept lines, measured before decoding. A
                // line that does not fit is left out and marks the result as cut; a shorter one
                // after it may still be taken.
                if (kept + line.size() <= kHeaderKeepMax) {
                    kept += line.size();
                    h->lines.push_back(std::move(l));
                } else {
                    h->cut = true;
                }
            }
            line.clear();
        }
        // Fewer bytes than asked for mean that the file is now shorter than its size said. The
        // scan has to stop, as the next piece would not join on to the last byte read.
        if (!h->parsed && h->problem.empty() && static_cast<size_t>(n) < want) {
            h->problem = "file ended before its payload";
        }
    }
    if (!h->parsed && h->problem.empty()) {
        if (off >= kHeaderScanMax) {
            // The figure is written by hand and has to follow kHeaderScanMax.
            h->problem = "no end of the header block within the first 4 MiB";
        } else if (inPadding) {
            h->problem = "no padding line (payload too short)";
        } else {
            h->problem = "header block not terminated by an empty line";
        }
    }
}

// The summary of a BLOB package's header block, with notes on what is odd.
void readBlobHeader(int fd, uint64_t payload, Item *item) {
    HeaderScan scan;
    // Scans without keeping the lines, so a folder with many packages does not hold their text;
    // headerLinesOf fetches them again for the packages that are shown.
    scanHeader(fd, payload, false, &scan);
    BlobHeader *h = &item->header;
    h->parsed = scan.parsed;
    h->blockSize = scan.blockSize;
    h->dataSize = scan.dataSize;
    h->lineCount = scan.lineCount;
    // The problem is stored twice: headerProblem fills the JSON header object, the note appears in
    // the list of notes of both outputs. Sizes are not judged for a block that was not read to its
    // end.
    if (!scan.problem.empty()) {
        item->x().headerProblem = scan.problem;
        item->x().notes.push_back("header block: " + scan.problem);
        return;
    }
    if (h->blockSize % 8 != 0) {
        item->x().notes.push_back("header block of " + std::to_string(h->blockSize) +
                                  " bytes is not a multiple of 8");
    }
    // Compared as text, so a BSize of "0100" is reported against 100 bytes of data. The note does
    // not change what classify decides.
    if (scan.hasBsize && scan.bsize != std::to_string(h->dataSize)) {
        item->x().notes.push_back("BSize line says " + scan.bsize);
    }
}

// The header lines of a BLOB package, read again for display so that they
// are never all held at once.
std::vector<HeaderLine> headerLinesOf(int dfd, const Item &item, bool *cut) {
    *cut = false;
    // Opens the file anew, so it may have vanished or been replaced since readItem saw it. The
    // list is then empty and the output goes on.
    FileReader f(dfd, item);
    if (!f.ok() || f.size() < static_cast<int64_t>(QXFB_PKG_TAG_BLOCK_SIZE)) return {};
    HeaderScan scan;
    scanHeader(f.fd(), static_cast<uint64_t>(f.size()) - QXFB_PKG_TAG_BLOCK_SIZE, true, &scan);
    *cut = scan.cut;
    // lines is a member of a local object, which a plain return would copy; the move hands the
    // strings over.
    return std::move(scan.lines);
}

// The lines of a duplicate-blob header ("FSize=...", "Sha1Value=...").
void readDupHeader(int fd, uint64_t payload, Item *item) {
    // Either the whole payload or its first 4096 bytes, a multiple of 8, as readPayload requires.
    // An empty payload skips the read and counts as a header without lines.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(payload, kDupHeaderReadMax));
    std::vector<uint8_t> buf(want);
    const ssize_t n = want > 0 ? readPayload(fd, 0, buf.data(), want) : 0;
    Details &d = item->x();
    if (n < 0) {
        d.notes.push_back(std::string("payload could not be read: ") + std::strerror(errno));
        return;
    }
    // Lets addNotes tell a header that lacks its FSize line from one that could not be read; only
    // the first earns the note about missing lines.
    item->dupLinesRead = true;
    std::string text(reinterpret_cast<const char *>(buf.data()), static_cast<size_t>(n));
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        const bool complete = end != std::string::npos;
        // A last line without a line feed is still taken, with a note. pos then moves past the end
        // of the text, which ends the loop.
        if (!complete) end = text.size();
        d.dupLines.push_back(splitLine(text.substr(pos, end - pos)));
        if (!complete) d.notes.push_back("last line has no line feed");
        pos = end + 1;
    }
    if (payload > kDupHeaderReadMax) {
        // The figure 4096 is written by hand and has to follow kDupHeaderReadMax.
        d.notes.push_back("payload larger than expected; only its first 4096 bytes were read");
    }
}

// Tag block and the payload details of one regular file.
void readItem(int dfd, Item *item) {
    // main calls this only for regular files whose names do not begin with a dot. Failures are
    // stored in the item, as one unreadable file must not stop the report.
    FileReader f(dfd, *item);
    if (!f.ok()) {
        if (f.changed()) {
            item->x().notes.push_back("replaced while being read");
        } else {
            item->readErr = f.err();
        }
        if (hasTagBlock(item->prefix)) item->tag = TagState::Unreadable;
        return;
    }
    // Replaces the size from the listing with that of the open file, which may have grown or
    // shrunk in between. The tag check and the payload sizes rest on this value.
    item->fileSize = f.size();
    if (item->prefix == Prefix::DedupKey) {
        char key[QXFB_DEDUP_KEY_LEN];
        // Reads no more than one key length, so a longer file yields its first 40 bytes and a
        // shorter one a shorter key. dumpHasKey judges the result.
        const ssize_t n = preadFull(f.fd(), key, sizeof key, 0);
        if (n < 0) {
            item->readErr = errno;
            return;
        }
        item->keyRead = true;
        item->x().dedupKey.assign(key, static_cast<size_t>(n));
        return;
    }
    if (!hasTagBlock(item->prefix)) return;
    uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];
    const ssize_t n = preadFull(f.fd(), block, sizeof block, 0);
    if (n < 0) {
        item->readErr = errno;
        item->tag = TagState::Unreadable;
        return;
    }
    if (n < static_cast<ssize_t>(sizeof block)) {
        item->tag = TagState::ShortFile;
        return;
    }
    item->tag = checkTagBlock(block, f.size(), &item->tagv);
    // The payload is looked at only behind a valid tag, so the two readers below can rely on the
    // file size agreeing with the tag.
    if (item->tag != TagState::Valid) return;
    const uint64_t payload = static_cast<uint64_t>(f.size()) - QXFB_PKG_TAG_BLOCK_SIZE;
    if (item->prefix == Prefix::Blob && item->fullLen) {
        readBlobHeader(f.fd(), payload, item);
    } else if (item->prefix == Prefix::Header && item->fullLen) {
        readDupHeader(f.fd(), payload, item);
    }
}

// ---------------------------------------------------------------------------
// Listing and classification.

bool listFolder(const Options &opt, Folder *folder) {
    int dfd;
    do {
        // O_NOFOLLOW is not given here, so the folder named on the command line may itself be
        // reached through a link. O_DIRECTORY makes the open fail for anything but a folder.
        dfd = open(opt.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (dfd < 0 && errno == EINTR);
    if (dfd < 0) {
        std::fprintf(stderr, "%s: can not open folder '%s': %s\n", kProg,
                     termEscape(opt.folder).c_str(), std::strerror(errno));
        return false;
    }
    folder->dfd = dfd;
    // closedir also closes the descriptor handed to fdopendir. Listing through a duplicate keeps
    // dfd open for the later status queries and file opens.
    const int listFd = dup(dfd);
    DIR *dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        std::fprintf(stderr, "%s: can not list folder '%s': %s\n", kProg,
                     termEscape(opt.folder).c_str(), std::strerror(errno));
        if (listFd >= 0) (void)close(listFd);
        return false;
    }
    while (true) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each round because the calls made in the loop body may have set it.
        errno = 0;
        struct dirent *de = readdir(dir);
        if (de == nullptr) {
            if (errno != 0) {
                std::fprintf(stderr, "%s: can not list folder '%s': %s\n", kProg,
                             termEscape(opt.folder).c_str(), std::strerror(errno));
                closedir(dir);
                return false;
            }
            break;
        }
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
        Item item;
        item.name = de->d_name;
        struct stat st;
        // The query does not follow links, so a symbolic link is listed as itself. A name whose
        // status can not be had is counted and left out; in a folder in use that is an ordinary
        // event.
        if (fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ++folder->vanished;
            continue;
        }
        item.type = S_ISREG(st.st_mode)   ? FileType::Regular
                    : S_ISLNK(st.st_mode) ? FileType::Symlink
                    : S_ISDIR(st.st_mode) ? FileType::Directory
                                          : FileType::Other;
        item.fileSize = st.st_size;
        item.mtime = st.st_mtim.tv_sec;
        item.mtimeNsec = st.st_mtim.tv_nsec;
        item.ino = st.st_ino;
        item.prefix = prefixOf(item.name);
        // The service takes only 40 lower-case hex digits after a prefix.
        item.fullLen = item.name.size() == QXFB_PKG_ID_MAX_LEN &&
                       item.name.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
        folder->items.push_back(std::move(item));
    }
    closedir(dir);
    return true;
}

// Whether the lock file is held, asked without taking a lock.
void checkLock(Folder *folder) {
    // The lookup needs the name map, so main fills that first. Without a lock file the state keeps
    // its defaults, which the text output shows as not in use.
    const Item *it = folder->find(".inuse");
    if (it == nullptr) return;
    folder->lock.present = true;
    if (it->type != FileType::Regular) {
        folder->lock.problem =
            std::string("the lock file is a ") + fileTypeText(it->type) + "; not opened";
        return;
    }
    FileReader f(folder->dfd, *it);
    if (!f.ok()) {
        folder->lock.problem =
            f.changed() ? "the lock file was replaced while being read"
                        : std::string("can not open the lock file: ") + std::strerror(f.err());
        return;
    }
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    // Asks whether a write lock on the whole file would be refused; a length of 0 reaches to the
    // end of the file. A read lock conflicts with it too, so either kind held by another process
    // is found. Without a conflict the kernel sets l_type to F_UNLCK.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(f.fd(), F_GETLK, &fl) != 0) {
        folder->lock.problem = std::string("can not query the lock: ") + std::strerror(errno);
        return;
    }
    folder->lock.checked = true;
    folder->lock.locked = fl.l_type != F_UNLCK;
    folder->lock.pid = fl.l_pid;
}

// main treats the values 0 to 2 as the sendable packages, so a new kind of package has to be
// numbered within that range or the test there adapted.
int prefixOrder(Prefix p) {
    switch (p) {
        case Prefix::Blob:
            return 0;
        case Prefix::File:
            return 1;
        case Prefix::Dump:
            return 2;
        case Prefix::Header:
            return 3;
        case Prefix::DupBlob:
            return 4;
        case Prefix::DedupKey:
            return 5;
        case Prefix::Temp:
            return 6;
        case Prefix::Unknown:
            break;
    }
    return 7;
}

bool startsWith(const std::string &s, const char *p) {
    return s.compare(0, std::strlen(p), p) == 0;
}

// Does a file of that name exist for the service (a status query through
// the name)? Links are not followed here; they count as existing.
bool exists(const Folder &f, const std::string &name) { return f.find(name) != nullptr; }

// An "m." package is kept only with a dedup key file whose first 40 bytes
// are lower-case hexadecimal digits (the key goes into a request path).
bool dumpHasKey(const Folder &f, const std::string &digits) {
    // Needs readItem to have run for the "i." file, as keyRead and the key text come from there. A
    // key file longer than 40 bytes passes, because only its first 40 were taken.
    const Item *key = f.find("i." + digits);
    if (key == nullptr || key->type != FileType::Regular || !key->keyRead) return false;
    const std::string &k = key->ex().dedupKey;
    return k.size() == QXFB_DEDUP_KEY_LEN && qx_fb_isPkgHexText(k.data(), k.size());
}

// Is `name` a package that the rebuild keeps: a regular file with a valid
// tag (and, for "m.", a usable dedup key file)?
bool mainKept(const Folder &f, const std::string &name) {
    // Judges by tag and key, not by the owner's fate, so the answer does not depend on whether
    // classify has already dealt with the owner.
    const Item *it = f.find(name);
    if (it == nullptr || it->type != FileType::Regular || it->tag != TagState::Valid) return false;
    return it->prefix != Prefix::Dump || dumpHasKey(f, it->digits());
}

// Something other than a regular file under a package name: the rebuild
// removes it (a link itself, not its target; a folder only when empty) and
// leaves out what it can not remove.
bool isEmptyDirectory(const Folder &f, const std::string &name) {
    const int fd = openat(f.dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A folder that can not be opened counts as not empty, which makes _classifyNonRegular report
    // it as left alone.
    if (fd < 0) return false;
    DIR *dir = fdopendir(fd);
    // Once fdopendir succeeds, closedir closes the descriptor; only on failure does it have to be
    // closed here.
    if (dir == nullptr) {
        close(fd);
        return false;
    }
    bool empty = true;
    while (struct dirent *de = readdir(dir)) {
        if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) empty = false;
    }
    closedir(dir);
    return empty;
}

// Shared by the package and companion rules of classify. Links, pipes, sockets and empty folders
// are marked for removal; a folder with content is marked as staying. The reason is set in both
// cases, as fateText prints it.
void _classifyNonRegular(const Folder &f, Item *it) {
    it->role = Role::Stray;
    if (it->type == FileType::Directory && !isEmptyDirectory(f, it->name)) {
        it->fate = Fate::Ignore;
        it->x().reason = "a directory where a package belongs: it can not be removed and is left out";
        return;
    }
    it->fate = Fate::Remove;
    it->x().reason = std::string("a ") + fileTypeText(it->type) +
                     " where a package belongs: removed by the rebuild";
}

void classify(Folder *folder, Item *it) {
    const std::string &n = it->name;
    if (n[0] == '.') {
        it->fate = Fate::Ignore;
        if (n == ".inuse") {
            it->role = Role::LockFile;
        } else if (startsWith(n, ".cfg.")) {
            it->role = Role::ConfigCache;
        } else {
            it->role = Role::OtherDot;
        }
        it->x().reason = "names beginning with \".\" are left alone";
        return;
    }
    if (qx_fb_classifyFolderName(n.c_str()) == FbFolderName::kForeign) {
        // Whatever it is (a file, a link, a folder), the engine never
        // touches an entry whose name it does not make.
        it->role = Role::Foreign;
        it->fate = Fate::Ignore;
        it->x().reason = "not a name the engine makes";
        return;
    }
    const std::string digits = it->digits();
    const bool link = it->type == FileType::Symlink;
    const bool regular = it->type == FileType::Regular;
    const bool main = it->fullLen && (it->prefix == Prefix::Blob || it->prefix == Prefix::File ||
                                      it->prefix == Prefix::Dump);
    if (main) {
        it->hasH = exists(*folder, "h." + digits);
        it->hasD = exists(*folder, "d." + digits);
        it->hasI = exists(*folder, "i." + digits);
        // The rebuild looks at the kind of file before the dump's key: a
        // folder it can not remove is left out, key or no key.
        if (!regular) {
            _classifyNonRegular(*folder, it);
            return;
        }
        if (it->prefix == Prefix::Dump && !dumpHasKey(*folder, digits)) {
            it->role = Role::Package;
            it->fate = Fate::Remove;
            it->x().reason = it->hasI ? "its dedup key file is shorter than 40 bytes, not 40 "
                                        "lower-case hex digits or not a file"
                                      : "its dedup key file \"i.\" is missing";
            return;
        }
        it->role = Role::Package;
        if (it->tag == TagState::Valid) {
            it->fate = Fate::Queue;
        } else {
            it->fate = Fate::Remove;
            it->x().reason = std::string("bad tag block (") + tagText(it->tag) +
                             "): deleted by the rebuild, never sent";
        }
        return;
    }
    if (it->fullLen && it->prefix == Prefix::DedupKey) {
        const std::string owner = "m." + digits;
        if (!regular) {
            _classifyNonRegular(*folder, it);
            return;
        }
        if (!mainKept(*folder, owner)) {
            it->role = Role::Orphan;
            it->fate = Fate::Remove;
            it->x().reason = exists(*folder, owner)
                                 ? "its \"m.\" package is shorter than its tag block"
                                 : "no \"m.\" package";
        } else if (!dumpHasKey(*folder, digits)) {
            it->role = regular ? Role::Companion : Role::Stray;
            it->fate = Fate::Remove;
            it->x().reason = "shorter than 40 bytes: removed together with its \"m.\" package";
        } else {
            it->role = Role::Companion;
            it->fate = Fate::Keep;
        }
        return;
    }
    if (it->fullLen && (it->prefix == Prefix::Header || it->prefix == Prefix::DupBlob)) {
        if (!regular) {
            _classifyNonRegular(*folder, it);
            return;
        }
        const bool owned = mainKept(*folder, "f." + digits) || mainKept(*folder, "m." + digits);
        if (!owned) {
            it->role = Role::Orphan;
            it->fate = Fate::Remove;
            it->x().reason = exists(*folder, "m." + digits)
                                 ? "its \"m.\" package is removed too (no usable dedup key file)"
                                 : "no \"f.\" or \"m.\" package that the rebuild keeps";
            return;
        }
        it->role = Role::Companion;
        if (it->tag == TagState::Valid) {
            it->fate = Fate::Keep;
        } else {
            it->fate = Fate::Remove;
            it->x().reason = std::string("bad tag block (") + tagText(it->tag) +
                             "): deleted by the rebuild";
        }
        return;
    }
    // Names the service does not know.
    it->role = Role::Stray;
    it->fate = Fate::Remove;
    if (it->prefix == Prefix::Temp) {
        it->x().reason = "temporary package (content of a handle never sent, or left by a crash)";
    } else if (it->prefix != Prefix::Unknown && n.size() == QXFB_PKG_ID_MAX_LEN) {
        it->x().reason = "not 40 lower-case hexadecimal digits after the prefix";
    } else if (it->prefix != Prefix::Unknown) {
        it->x().reason = "wrong length (" + std::to_string(n.size()) + " characters, 42 expected)";
    } else {
        it->x().reason = "unknown name";
    }
    if (it->type == FileType::Directory) {
        it->fate = Fate::Ignore;
        it->x().reason += "; a directory: the service fails to remove it and it stays";
    } else if (link) {
        it->x().reason += "; a symbolic link (the link is removed, not its target)";
    } else if (!regular) {
        it->x().reason += std::string("; a ") + fileTypeText(it->type);
    }
}

// Consistency notes that do not change what the service does.
void addNotes(const Folder &folder, Item *it) {
    // Uses the lock state, the tags and the lines read earlier, so it runs after readItem and
    // checkLock. It adds text and the copyOf details but leaves role and fate as they are.
    if (it->readErr != 0) {
        it->x().notes.push_back(std::string("can not be read: ") + std::strerror(it->readErr));
    }
    if (it->tag == TagState::ShortFile) {
        it->x().notes.push_back("file holds " + std::to_string(it->fileSize) +
                                " bytes, less than its 64-byte tag block");
    }
    if (it->prefix == Prefix::Temp && folder.lock.locked) {
        it->x().notes.push_back("the folder is in use: this may be content being collected now");
    }
    // The checks from here on use the unpacked tag, which is fit for use only in this state.
    if (it->tag != TagState::Valid) return;
    const FbPkgTag &t = it->tagv;
    const int64_t payload = it->payloadSize();
    if (it->prefix == Prefix::Temp && t.size == 0 && payload > 0) {
        it->x().notes.push_back(std::to_string(payload) +
                                " bytes without a closed tag: the content was never closed");
    } else if (static_cast<int64_t>(t.size) != payload) {
        it->x().notes.push_back("tag says " + std::to_string(t.size) +
                                " payload bytes, the file holds " + std::to_string(payload));
    }
    // UINT32_MAX stands for no expectation and is left for prefixes outside the cases below, such
    // as "t.".
    uint32_t expected = UINT32_MAX;
    switch (it->prefix) {
        case Prefix::Blob:
        case Prefix::DupBlob:
            expected = QXFB_PKG_DATA_BLOB;
            break;
        case Prefix::File:
        case Prefix::Dump:
            expected = QXFB_PKG_DATA_FILE;
            break;
        case Prefix::Header:
            expected = QXFB_PKG_DATA_DUP_HEADER;
            break;
        default:
            break;
    }
    if (expected != UINT32_MAX && t.kind != expected) {
        it->x().notes.push_back("payload kind " + std::to_string(t.kind) + " where " +
                                std::to_string(expected) + " belongs");
    }
    const std::string digestHex = hexOf(t.digest, sizeof t.digest);
    // "b.", "f." and "m." packages carry the digest of their own tag as their name. "h." and "d."
    // are left out, as they are named after the package they accompany.
    if (it->fullLen &&
        (it->prefix == Prefix::Blob || it->prefix == Prefix::File || it->prefix == Prefix::Dump) &&
        digestHex != it->digits()) {
        it->x().notes.push_back("name does not match its tag digest " + digestHex);
    }
    if (it->prefix == Prefix::DupBlob && it->fullLen) {
        // For a "d." package the tag digest leads to the BLOB it copies, while its name leads to
        // its owner. A missing original is no fault; the text output takes it as sent already.
        it->x().copyOf = "b." + digestHex;
        it->copyPresent = exists(folder, it->ex().copyOf);
    }
    if (it->prefix == Prefix::Header && it->fullLen && it->dupLinesRead) {
        std::string fsize, sha;
        bool haveF = false, haveS = false;
        // Of repeated lines the first one counts, as the flags stop later ones from overwriting
        // it.
        for (const auto &l : it->ex().dupLines) {
            if (l.key == "FSize" && !haveF) fsize = l.value, haveF = true;
            if (l.key == "Sha1Value" && !haveS) sha = l.value, haveS = true;
        }
        if (!haveF || !haveS) it->x().notes.push_back("FSize or Sha1Value line missing");
        if (haveS && sha != it->digits())
            it->x().notes.push_back("Sha1Value differs from its name");
        // Either kind of owner may exist, and each one found is compared. The sizes are compared
        // as decimal text, so leading zeros count as a difference.
        for (const char *p : {"f.", "m."}) {
            const Item *owner = folder.find(p + it->digits());
            if (haveF && owner != nullptr && owner->type == FileType::Regular &&
                fsize != std::to_string(owner->payloadSize())) {
                it->x().notes.push_back(
                    std::string("FSize differs from the payload size of its \"") + p +
                    "\" package (" + std::to_string(owner->payloadSize()) + ")");
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Times.

std::string isoTime(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    // Falls back to the plain number of seconds when the time can not be expressed as a local
    // date, so that the entry still shows something.
    if (localtime_r(&tt, &tmv) == nullptr) return std::to_string(t);
    char buf[64];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv) == 0) return std::to_string(t);
    long off = tmv.tm_gmtoff;
    const char sign = off < 0 ? '-' : '+';
    // The sign is taken off first, as division and remainder of a negative offset would give
    // negative parts. -12600 seconds become 12600, so hours are 3, minutes 210 % 60 = 30, and the
    // zone reads -03:30.
    if (off < 0) off = -off;
    char zone[40];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    return std::string(buf) + zone;
}

std::string ageText(int64_t seconds) {
    if (seconds < 0) return "in the future";
    // Each unit is the rest left by the next larger one, and at most two are shown: 90061 seconds
    // give d = 1 and h = 25 % 24 = 1, so "1 d 1 h ago".
    const int64_t d = seconds / 86400, h = (seconds / 3600) % 24, m = (seconds / 60) % 60;
    char buf[64];
    if (d > 0) {
        std::snprintf(buf, sizeof buf, "%" PRId64 " d %" PRId64 " h ago", d, h);
    } else if (h > 0) {
        std::snprintf(buf, sizeof buf, "%" PRId64 " h %" PRId64 " min ago", h, m);
    } else if (m > 0) {
        std::snprintf(buf, sizeof buf, "%" PRId64 " min ago", m);
    } else {
        std::snprintf(buf, sizeof buf, "%" PRId64 " s ago", seconds);
    }
    return buf;
}

// ---------------------------------------------------------------------------
// Totals.

struct Totals {
    uint64_t poolUsed = 0;
    uint64_t waitBlob = 0, waitFile = 0, waitDump = 0;
    uint64_t badTag = 0;
    uint64_t companions = 0, orphans = 0, strays = 0, foreign = 0, removed = 0;
    uint64_t temporaries = 0;
    uint64_t tagsRead = 0, badDigests = 0;  // packages and companions
    const Item *oldest = nullptr;
    // Every tag block read fails its digest: what a build with another info
    // key leaves (the engine says the same at its rebuild).
    bool anotherKey() const { return badDigests > 0 && badDigests == tagsRead; }
};

Totals computeTotals(const Folder &folder) {
    Totals t;
    for (const Item &it : folder.items) {
        const bool queued = it.fate == Fate::Queue || it.fate == Fate::QueueThenDelete;
        if (queued) {
            t.poolUsed += it.countedSize();
            if (it.prefix == Prefix::Blob) ++t.waitBlob;
            if (it.prefix == Prefix::File) ++t.waitFile;
            if (it.prefix == Prefix::Dump) ++t.waitDump;
            if (t.oldest == nullptr || it.mtime < t.oldest->mtime ||
                (it.mtime == t.oldest->mtime && it.mtimeNsec < t.oldest->mtimeNsec)) {
                t.oldest = &it;
            }
        }
        if (it.fate == Fate::Keep && it.type == FileType::Regular &&
            (it.prefix == Prefix::Header || it.prefix == Prefix::DupBlob)) {
            t.poolUsed += it.countedSize();
        }
        if (it.role == Role::Package && it.type == FileType::Regular &&
            it.tag != TagState::Valid) {
            ++t.badTag;
        }
        if ((it.role == Role::Package || it.role == Role::Companion) &&
            it.type == FileType::Regular && it.tag != TagState::None &&
            it.tag != TagState::Unreadable) {
            ++t.tagsRead;
            if (it.tag == TagState::DigestMismatch) ++t.badDigests;
        }
        if (it.role == Role::Companion) ++t.companions;
        if (it.role == Role::Orphan) ++t.orphans;
        if (it.role == Role::Stray) ++t.strays;
        if (it.role == Role::Foreign) ++t.foreign;
        if (it.fate == Fate::Remove) ++t.removed;
        if (it.prefix == Prefix::Temp && it.role == Role::Stray) ++t.temporaries;
    }
    return t;
}

// ---------------------------------------------------------------------------
// Text output.

// A table printed in two passes over the same rows, so that no row is
// stored: the first pass measures the columns, the second prints.
class Table {
public:
    // heads and right need the same length, and so do the cells of each row, because printCells
    // uses the cell's index in both lists.
    Table(std::vector<std::string> heads, std::vector<bool> right)
        : heads_(std::move(heads)), right_(std::move(right)) {
        width_.resize(heads_.size());
        for (size_t i = 0; i < heads_.size(); ++i) width_[i] = displayWidth(heads_[i]);
    }
    // Cells are escaped already. Notes are printed indented below the row.
    void row(const std::vector<std::string> &cells, const std::vector<std::string> &notes = {}) {
        // Without an output stream the table is still measuring: only widths and the row count
        // change, and notes are ignored. Both passes have to be given the same rows, or the
        // columns no longer fit.
        if (out_ == nullptr) {
            for (size_t i = 0; i < cells.size() && i < width_.size(); ++i) {
                width_[i] = std::max(width_[i], displayWidth(cells[i]));
            }
            ++rows_;
            return;
        }
        printCells(cells);
        for (const auto &n : notes) std::fprintf(out_, "    %s\n", n.c_str());
    }
    bool empty() const { return rows_ == 0; }
    // Ends the measuring pass: prints the head line; rows are printed from now on.
    void startPrinting(FILE *out) {
        out_ = out;
        printCells(heads_);
    }

private:
    void printCells(const std::vector<std::string> &cells) const {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            // The min keeps the unsigned subtraction from wrapping if a cell turns out wider than
            // any that was measured; it then gets no padding.
            const size_t pad = width_[i] - std::min(width_[i], displayWidth(cells[i]));
            const bool last = i + 1 == cells.size();
            if (right_[i]) line.append(pad, ' ');
            line += cells[i];
            if (!right_[i] && !last) line.append(pad, ' ');
            if (!last) line += "  ";
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::fprintf(out_, "%s\n", line.c_str());
    }

    std::vector<std::string> heads_;
    std::vector<bool> right_;
    std::vector<size_t> width_;
    uint64_t rows_ = 0;
    FILE *out_ = nullptr;
};

std::string payloadCell(const Item &it) {
    // What is not a regular file has no payload to show, and neither has a file too short for its
    // tag block. Files without a tag block, such as "i.", show their whole size.
    if (it.type != FileType::Regular) return "-";
    if (hasTagBlock(it.prefix)) return it.fileSize >= 64 ? std::to_string(it.payloadSize()) : "-";
    return std::to_string(it.fileSize);
}

std::string attemptsCell(const Item &it) {
    return it.tag == TagState::Valid ? std::to_string(it.tagv.attempts) : "-";
}

std::string tagCell(const Item &it) {
    if (!hasTagBlock(it.prefix)) return it.prefix == Prefix::DedupKey ? "(no tag)" : "-";
    if (it.type != FileType::Regular) return "-";
    return tagText(it.tag);
}

std::string fateText(const Item &it) {
    switch (it.fate) {
        case Fate::Queue:
            return "queued";
        case Fate::QueueThenDelete:
            return "queued; " + it.ex().reason;
        case Fate::Keep:
            return it.ex().reason.empty() ? "kept" : "kept: " + it.ex().reason;
        case Fate::Remove:
            return "removed: " + it.ex().reason;
        case Fate::Ignore:
            return "left alone: " + it.ex().reason;
        case Fate::TakeAsPackage:
            break;
    }
    return "taken for a package: " + it.ex().reason;
}

std::string lineText(const HeaderLine &l) {
    return l.hasEquals ? termEscape(l.key) + "=" + termEscape(l.value)
                       : termEscape(l.key) + " (no \"=\")";
}

// Orphans and strays pass false, as their tables have a column of their own for the fate; packages
// and companions get it as a note when it is not the usual one.
std::vector<std::string> itemNotes(const Item &it, bool withFate) {
    std::vector<std::string> notes;
    if (withFate) notes.push_back("at next start: " + termEscape(fateText(it)));
    for (const auto &n : it.ex().notes) notes.push_back("note: " + termEscape(n));
    return notes;
}

void printText(FILE *out, const Options &opt, const Folder &folder,
               const std::vector<const Item *> &order, const Totals &t) {
    const int64_t now = static_cast<int64_t>(time(nullptr));
    std::fprintf(out, "Working folder: %s\n", termEscape(opt.folder).c_str());
    std::string inUse;
    if (!folder.lock.present) {
        inUse = "no (no lock file)";
    } else if (!folder.lock.checked) {
        inUse = "unknown (" + folder.lock.problem + ")";
    } else if (folder.lock.locked) {
        inUse = "yes, locked by process " + std::to_string(folder.lock.pid) +
                " (a running engine may change the folder while it is read)";
    } else {
        inUse = "no (lock file present, not locked)";
    }
    std::fprintf(out, "In use:         %s\n", inUse.c_str());

    Table pk({"ID", "KIND", "PAYLOAD", "ATT", "TAG", "MODIFIED", "COMPANIONS"},
             {false, false, true, true, false, false, false});
    Table co({"ID", "KIND", "PAYLOAD", "ATT", "TAG", "MODIFIED", "DETAILS"},
             {false, false, true, true, false, false, false});
    Table orph({"ID", "KIND", "SIZE", "MODIFIED", "AT NEXT START"},
               {false, false, true, false, false});
    Table st({"NAME", "KIND", "TYPE", "SIZE", "TAG", "MODIFIED", "AT NEXT START"},
             {false, false, false, true, false, false, false});
    Table cfg({"NAME", "SCHEMA", "SIZE", "MODIFIED"}, {false, false, true, false});
    Table other({"NAME", "TYPE", "SIZE", "MODIFIED"}, {false, false, true, false});
    Table foreign({"NAME", "TYPE", "SIZE", "MODIFIED"}, {false, false, true, false});
    // The row of one entry in the table of its role.
    const auto emit = [&](const Item &it) {
        const std::string name = termEscape(it.name);
        const std::string when = isoTime(it.mtime);
        switch (it.role) {
            case Role::Package: {
                std::string comp;
                if (it.prefix != Prefix::Blob) {
                    comp += it.hasH ? "h " : "";
                    comp += it.hasD ? "d " : "";
                    comp += it.hasI ? "i " : "";
                }
                if (comp.empty()) comp = "-";
                std::vector<std::string> notes = itemNotes(it, it.fate != Fate::Queue);
                if (it.prefix == Prefix::Dump) {
                    const Item *key = folder.find("i." + it.digits());
                    if (key != nullptr && key->keyRead) {
                        notes.insert(notes.begin(), "dedup key: " + termEscape(key->ex().dedupKey));
                    }
                }
                if (it.prefix == Prefix::Blob && it.header.parsed) {
                    notes.insert(notes.begin(), "header block " +
                                                    std::to_string(it.header.blockSize) +
                                                    " bytes, BLOB data " +
                                                    std::to_string(it.header.dataSize) + " bytes");
                }
                pk.row({name, kindText(it.prefix), payloadCell(it), attemptsCell(it), tagCell(it),
                        when, comp},
                       notes);
                break;
            }
            case Role::Companion: {
                std::string details;
                if (it.prefix == Prefix::Header) {
                    for (const auto &l : it.ex().dupLines) {
                        if (!details.empty()) details += "  ";
                        details += lineText(l);
                    }
                } else if (it.prefix == Prefix::DupBlob && !it.ex().copyOf.empty()) {
                    details = "copy of " + it.ex().copyOf +
                              (it.copyPresent ? "" : " (not in the folder: sent already)");
                } else if (it.prefix == Prefix::DedupKey && it.keyRead) {
                    details = "key " + termEscape(it.ex().dedupKey);
                }
                co.row({name, kindText(it.prefix), payloadCell(it), attemptsCell(it), tagCell(it),
                        when, details},
                       itemNotes(it, it.fate != Fate::Keep));
                break;
            }
            case Role::Orphan:
                orph.row({name, kindText(it.prefix), std::to_string(it.fileSize), when,
                          termEscape(fateText(it))},
                         itemNotes(it, false));
                break;
            case Role::Stray:
                st.row({name, kindText(it.prefix), fileTypeText(it.type),
                        std::to_string(it.fileSize), tagCell(it), when, termEscape(fateText(it))},
                       itemNotes(it, false));
                break;
            case Role::Foreign:
                foreign.row({name, fileTypeText(it.type), std::to_string(it.fileSize), when});
                break;
            case Role::ConfigCache:
                cfg.row({name, termEscape(it.name.substr(5)), std::to_string(it.fileSize), when});
                break;
            case Role::LockFile:
                break;
            case Role::OtherDot:
                other.row({name, fileTypeText(it.type), std::to_string(it.fileSize), when});
                break;
        }
    };
    std::vector<const Item *> blobsWithLines;
    for (const Item *p : order) {
        emit(*p);
        if (p->role == Role::Package && p->header.showLines && p->header.parsed) {
            blobsWithLines.push_back(p);
        }
    }
    const auto section = [&](const char *title, Table &table, Role role) {
        if (table.empty()) return;
        std::fprintf(out, "\n%s\n", title);
        table.startPrinting(out);
        for (const Item *p : order) {
            if (p->role == role) emit(*p);
        }
    };
    char title[160];
    std::snprintf(title, sizeof title,
                  "PACKAGES (%" PRIu64 " waiting: %" PRIu64 " BLOB, %" PRIu64 " file, %" PRIu64
                  " memory dump)",
                  t.waitBlob + t.waitFile + t.waitDump, t.waitBlob, t.waitFile, t.waitDump);
    if (pk.empty()) {
        std::fprintf(out, "\n%s\n(none)\n", title);
    } else {
        section(title, pk, Role::Package);
    }
    section("COMPANIONS", co, Role::Companion);
    section("ORPHANS (companions without their package: removed at the next start)", orph,
            Role::Orphan);
    section("STRAYS (names the service does not know or can not use)", st, Role::Stray);
    section("FOREIGN (not the engine's names: left alone)", foreign, Role::Foreign);
    section("CONFIGURATION CACHE", cfg, Role::ConfigCache);
    section("OTHER FILES (left alone)", other, Role::OtherDot);

    if (!blobsWithLines.empty()) {
        std::fprintf(out, "\nBLOB HEADERS\n");
        for (const Item *b : blobsWithLines) {
            std::fprintf(out, "%s  (header block %" PRIu64 " bytes, BLOB data %" PRIu64 " bytes)\n",
                         termEscape(b->name).c_str(), b->header.blockSize, b->header.dataSize);
            bool cut = false;
            for (const auto &l : headerLinesOf(folder.dfd, *b, &cut)) {
                std::fprintf(out, "    %s\n", lineText(l).c_str());
            }
            if (cut) std::fprintf(out, "    (more lines not shown)\n");
        }
    }
    uint64_t blobs = 0, shown = blobsWithLines.size();
    for (const Item *p : order) {
        if (p->role == Role::Package && p->prefix == Prefix::Blob && p->header.parsed) ++blobs;
    }
    if (blobs > shown) {
        std::fprintf(
            out, "\n(header lines of %" PRIu64 " more BLOB packages not shown; see --headers)\n",
            blobs - shown);
    }

    std::fprintf(out, "\nTOTALS\n");
    std::string pool = std::to_string(t.poolUsed) + " bytes";
    if (opt.poolSizeKiB != 0) {
        const double limit = static_cast<double>(opt.poolSizeKiB) * 1024.0;
        char pct[96];
        std::snprintf(pct, sizeof pct, " (%.1f%% of %" PRIu32 " KiB)",
                      static_cast<double>(t.poolUsed) * 100.0 / limit, opt.poolSizeKiB);
        pool += pct;
        if (static_cast<double>(t.poolUsed) > limit)
            pool += ", over the limit: new content is refused";
    } else {
        pool += " (no pool limit)";
    }
    std::fprintf(out, "  Batch pool used at next start: %s\n", pool.c_str());
    std::fprintf(out,
                 "  Waiting:                       %" PRIu64 " BLOB, %" PRIu64 " file, %" PRIu64
                 " memory dump",
                 t.waitBlob, t.waitFile, t.waitDump);
    if (t.badTag > 0) std::fprintf(out, " (%" PRIu64 " with a bad tag block)", t.badTag);
    std::fprintf(out, "\n");
    if (t.anotherKey()) {
        std::fprintf(out,
                     "  Likely cause:                  every tag block fails its digest: the "
                     "packages were probably written by a build with another info key "
                     "(QXFB_INFO_KEY); the next start deletes them\n");
    }
    if (t.oldest != nullptr) {
        std::fprintf(out, "  Oldest waiting:                %s since %s (%s)\n",
                     termEscape(t.oldest->name).c_str(), isoTime(t.oldest->mtime).c_str(),
                     ageText(now - t.oldest->mtime).c_str());
    } else {
        std::fprintf(out, "  Oldest waiting:                -\n");
    }
    std::fprintf(out,
                 "  Removed at next start:         %" PRIu64 " (%" PRIu64 " orphans, %" PRIu64
                 " strays)\n",
                 t.removed, t.orphans, t.strays);
    if (t.foreign > 0) {
        std::fprintf(out, "  Foreign entries (left alone):  %" PRIu64 "\n", t.foreign);
    }
    if (folder.vanished > 0) {
        std::fprintf(out, "  Vanished while listed:         %" PRIu64 "\n", folder.vanished);
    }
}

// ---------------------------------------------------------------------------
// JSON output.

void jsonLines(JsonWriter &j, const char *k, const std::vector<HeaderLine> &lines) {
    // Written as an array of objects, which keeps the order of the lines and any repeated keys.
    j.key(k);
    j.beginArray();
    for (const auto &l : lines) {
        j.beginObject();
        j.str("key", l.key);
        if (l.hasEquals) {
            j.str("value", l.value);
        } else {
            j.null("value");
        }
        j.endObject();
    }
    j.endArray();
}

void jsonItem(JsonWriter &j, const Folder &folder, const Item &it) {
    j.beginObject();
    // Packages and their companions are identified by "id", the other entries by "name", as the
    // help text promises.
    j.str(it.role == Role::Package || it.role == Role::Companion || it.role == Role::Orphan
              ? "id"
              : "name",
          it.name);
    j.str("kind", kindJson(it.prefix));
    j.str("fileType", fileTypeText(it.type));
    j.num("fileSize", it.fileSize);
    // Three cases: a number when the tag block is complete, null for a file too short for one, and
    // no member at all for links, folders and names without a tag block.
    if (it.type == FileType::Regular && hasTagBlock(it.prefix) && it.fileSize >= 64) {
        j.num("payloadSize", it.payloadSize());
    } else if (it.type == FileType::Regular && hasTagBlock(it.prefix)) {
        j.null("payloadSize");
    }
    j.str("mtime", isoTime(it.mtime));
    j.num("mtimeEpoch", it.mtime);
    if (hasTagBlock(it.prefix) && it.type == FileType::Regular) {
        j.key("tag");
        j.beginObject();
        j.boolean("valid", it.tag == TagState::Valid);
        if (it.tag == TagState::Valid) {
            j.unum("attempts", it.tagv.attempts);
            j.unum("payloadKind", it.tagv.kind);
            j.unum("size", it.tagv.size);
            j.str("digest", hexOf(it.tagv.digest, sizeof it.tagv.digest));
        } else {
            j.str("problem", tagText(it.tag));
        }
        j.endObject();
    }
    j.str("atNextStart", fateJson(it.fate));
    if (!it.ex().reason.empty()) j.str("reason", it.ex().reason);
    if (it.role == Role::Package) {
        j.num("entryType", it.prefix == Prefix::Blob ? QXFB_PKG_KIND_BLOB : QXFB_PKG_KIND_UNKNOWN);
        if (it.prefix != Prefix::Blob) {
            j.key("companions");
            j.beginObject();
            j.boolean("h", it.hasH);
            j.boolean("d", it.hasD);
            j.boolean("i", it.hasI);
            j.endObject();
        }
        if (it.prefix == Prefix::Dump) {
            const Item *key = folder.find("i." + it.digits());
            if (key != nullptr && key->keyRead) {
                j.str("dedupKey", key->ex().dedupKey);
            } else {
                j.null("dedupKey");
            }
        }
        // The header block was read only behind a valid tag, so other BLOB packages have no
        // "header" member instead of an empty one.
        if (it.prefix == Prefix::Blob && it.tag == TagState::Valid) {
            const BlobHeader &h = it.header;
            j.key("header");
            j.beginObject();
            j.boolean("parsed", h.parsed);
            if (h.parsed) {
                j.unum("blockSize", h.blockSize);
                j.unum("dataSize", h.dataSize);
                j.unum("lineCount", h.lineCount);
            } else {
                j.str("problem", it.ex().headerProblem);
            }
            if (h.showLines && h.parsed) {
                bool cut = false;
                // Reads the file again while the document is being written. If it has been
                // replaced since, the array is empty although lineCount still tells the earlier
                // number.
                jsonLines(j, "lines", headerLinesOf(folder.dfd, it, &cut));
                j.boolean("linesCut", cut);
            }
            j.endObject();
        }
    }
    // Depends on the prefix and not on the role, so the lines of an orphaned or stray header are
    // written as well when they were read.
    if (it.prefix == Prefix::Header && it.dupLinesRead) jsonLines(j, "lines", it.ex().dupLines);
    if (it.prefix == Prefix::DupBlob && !it.ex().copyOf.empty()) {
        j.str("copyOf", it.ex().copyOf);
        j.boolean("copyPresent", it.copyPresent);
    }
    if (it.prefix == Prefix::DedupKey && it.keyRead) j.str("key", it.ex().dedupKey);
    if (it.role == Role::ConfigCache) j.str("schema", it.name.substr(5));
    // Written even when there are no notes, so a reader of the document can rely on the array
    // being there.
    j.key("notes");
    j.beginArray();
    for (const auto &n : it.ex().notes) j.elem(n);
    j.endArray();
    j.endObject();
}

void printJson(FILE *out, const Options &opt, const Folder &folder,
               const std::vector<const Item *> &order, const Totals &t) {
    JsonWriter j(out);
    j.beginObject();
    j.str("folder", opt.folder);
    j.key("inUse");
    j.beginObject();
    j.boolean("lockFile", folder.lock.present);
    if (folder.lock.checked) {
        j.boolean("locked", folder.lock.locked);
        if (folder.lock.locked) {
            j.num("pid", folder.lock.pid);
        } else {
            j.null("pid");
        }
    } else {
        j.null("locked");
        j.null("pid");
        if (!folder.lock.problem.empty()) j.str("problem", folder.lock.problem);
    }
    j.endObject();
    j.unum("poolSizeKiB", opt.poolSizeKiB);
    if (opt.headerLimit == UINT32_MAX) {
        j.null("headerLimit");
    } else {
        j.unum("headerLimit", opt.headerLimit);
    }
    const struct {
        const char *key;
        Role role;
    } kSections[] = {{"packages", Role::Package},        {"companions", Role::Companion},
                     {"orphans", Role::Orphan},          {"strays", Role::Stray},
                     {"foreign", Role::Foreign},
                     {"configCache", Role::ConfigCache}, {"otherFiles", Role::OtherDot}};
    for (const auto &s : kSections) {
        j.key(s.key);
        j.beginArray();
        for (const Item *p : order) {
            if (p->role == s.role) jsonItem(j, folder, *p);
        }
        j.endArray();
    }
    j.key("totals");
    j.beginObject();
    j.unum("poolUsedBytes", t.poolUsed);
    if (opt.poolSizeKiB != 0) {
        const uint64_t limit = static_cast<uint64_t>(opt.poolSizeKiB) * 1024U;
        j.unum("poolLimitBytes", limit);
        j.real("poolUsedPercent",
               static_cast<double>(t.poolUsed) * 100.0 / static_cast<double>(limit));
    } else {
        j.null("poolLimitBytes");
        j.null("poolUsedPercent");
    }
    j.key("waiting");
    j.beginObject();
    j.unum("blob", t.waitBlob);
    j.unum("file", t.waitFile);
    j.unum("memoryDump", t.waitDump);
    j.unum("withBadTag", t.badTag);
    j.endObject();
    j.boolean("anotherInfoKey", t.anotherKey());
    j.unum("companions", t.companions);
    j.unum("orphans", t.orphans);
    j.unum("strays", t.strays);
    j.unum("foreign", t.foreign);
    j.unum("temporaries", t.temporaries);
    j.unum("removedAtNextStart", t.removed);
    j.unum("vanishedWhileListed", folder.vanished);
    if (t.oldest != nullptr) {
        j.key("oldest");
        j.beginObject();
        j.str("id", t.oldest->name);
        j.str("mtime", isoTime(t.oldest->mtime));
        j.num("ageSeconds", static_cast<int64_t>(time(nullptr)) - t.oldest->mtime);
        j.endObject();
    } else {
        j.null("oldest");
    }
    j.endObject();
    j.endObject();
    j.finish();
}

// ---------------------------------------------------------------------------

bool parseUint32(const std::string &text, uint32_t *out) {
    // Ten digits are the most a 32-bit value has, and even 9999999999 fits in v, so the sum can
    // not overflow before the range test. 4294967296 is refused there. *out stays unchanged on
    // failure.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

Options parseArgs(int argc, char **argv) {
    Options opt;
    bool haveFolder = false;
    bool noMoreOptions = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (!noMoreOptions && a.size() > 1 && a[0] == '-') {
            std::string value;
            bool hasValue = false;
            const size_t eq = a.find('=');
            if (startsWith(a, "--") && eq != std::string::npos) {
                value = a.substr(eq + 1);
                a = a.substr(0, eq);
                hasValue = true;
            }
            const auto needValue = [&]() -> std::string {
                if (hasValue) return value;
                if (i + 1 >= argc) usageError(a + " needs a value");
                return argv[++i];
            };
            const auto noValue = [&]() {
                if (hasValue) usageError(a + " takes no value");
            };
            if (a == "--") {
                noMoreOptions = true;
            } else if (a == "-h" || a == "--help") {
                noValue();
                std::fputs(kUsage, stdout);
                std::exit(0);
            } else if (a == "--version") {
                noValue();
                char text[32];
                uint32_t size = sizeof text;
                if (QX_FB_getEngineVersion(nullptr, nullptr, nullptr, text, &size) != QX_FB_OK) {
                    std::fprintf(stderr, "%s: the engine version is not available\n", kProg);
                    std::exit(1);
                }
                std::printf("%s %s\n", kProg, text);
                std::exit(0);
            } else if (a == "--json") {
                noValue();
                opt.json = true;
            } else if (a == "--headers") {
                noValue();
                opt.headerLimit = UINT32_MAX;
            } else if (a == "--no-headers") {
                noValue();
                opt.headerLimit = 0;
            } else if (a == "--max-headers") {
                const std::string v = needValue();
                if (!parseUint32(v, &opt.headerLimit) || opt.headerLimit == UINT32_MAX) {
                    usageError("--max-headers needs a number");
                }
            } else if (a == "--pool-size") {
                const std::string v = needValue();
                if (!parseUint32(v, &opt.poolSizeKiB))
                    usageError("--pool-size needs a number of KiB");
            } else {
                usageError("unknown option " + termEscape(a));
            }
            continue;
        }
        if (haveFolder) usageError("only one folder can be inspected");
        opt.folder = a;
        haveFolder = true;
    }
    if (!haveFolder) usageError("no folder given");
    return opt;
}

}  // namespace

int main(int argc, char **argv) {
    // The stages build on each other: list, map the names, sort, read, query the lock, classify,
    // add notes, count, print. Reading follows the sort because the limit on header lines is spent
    // in output order.
    const Options opt = parseArgs(argc, argv);
    Folder folder;
    if (!listFolder(opt, &folder)) return 1;
    // Filled after the listing is complete, as the keys are views into the items' names.
    for (size_t i = 0; i < folder.items.size(); ++i) folder.byName.emplace(folder.items[i].name, i);

    // Output order: packages by kind (BLOBs first, as the service sends them),
    // then by time; everything else by its 40 characters, so that companions
    // stand next to each other.
    std::vector<size_t> order(folder.items.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const Item &x = folder.items[a], &y = folder.items[b];
        const int px = prefixOrder(x.prefix), py = prefixOrder(y.prefix);
        // Splits the entries in two groups: well-formed "b.", "f." and "m." names come first,
        // sorted by kind and time; the rest, misnamed packages included, follows by digits.
        const bool mx = px <= 2 && x.fullLen, my = py <= 2 && y.fullLen;
        if (mx != my) return mx;
        if (mx) {
            if (px != py) return px < py;
            if (x.mtime != y.mtime) return x.mtime < y.mtime;
            if (x.mtimeNsec != y.mtimeNsec) return x.mtimeNsec < y.mtimeNsec;
            return x.name < y.name;
        }
        const std::string dx = x.digits(), dy = y.digits();
        if (dx != dy) return dx < dy;
        return px < py;
    });

    // A budget for decoded headers, spent only on packages whose block could be read, so broken
    // ones do not use up the N of --max-headers. With no limit it is never lowered.
    uint32_t headersLeft = opt.headerLimit;
    for (size_t idx : order) {
        Item &it = folder.items[idx];
        // Links, folders and other special files are never opened for reading, and names beginning
        // with a dot are listed by their status alone; the lock file is opened later by checkLock.
        if (it.type != FileType::Regular || it.name[0] == '.') continue;
        readItem(folder.dfd, &it);
        if (it.prefix == Prefix::Blob && it.fullLen && it.header.parsed && headersLeft > 0) {
            it.header.showLines = true;
            if (headersLeft != UINT32_MAX) --headersLeft;
        }
    }
    // Has to come before addNotes, which mentions a running engine for "t." files.
    checkLock(&folder);
    for (size_t idx : order) classify(&folder, &folder.items[idx]);
    for (size_t idx : order) addNotes(folder, &folder.items[idx]);

    std::vector<const Item *> sorted;
    sorted.reserve(order.size());
    for (size_t idx : order) sorted.push_back(&folder.items[idx]);
    // Needs the final fates. The pointers in sorted and totals stay valid because the items are no
    // longer moved.
    const Totals totals = computeTotals(folder);

    // Static, because the C library may still use the buffer when it closes stdout after main has
    // returned. It has to be set before the first output to the stream.
    static char outBuf[1 << 16];
    std::setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
    if (opt.json) {
        printJson(stdout, opt, folder, sorted, totals);
    } else {
        printText(stdout, opt, folder, sorted, totals);
    }
    (void)close(folder.dfd);
    // With a buffer this large a full disk or a closed pipe may show only at the flush, so the
    // result is tested here and a cut-off report does not exit with 0.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: writing the output failed\n", kProg);
        return 1;
    }
    return 0;
}
