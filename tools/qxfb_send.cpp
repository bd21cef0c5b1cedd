// qxfb-send: sends one piece of feedback from the shell and waits until the
// feedback server has it.
//
// A host of the engine like any other: it uses the public header only and
// links the shared library. It reads its settings from flags and an optional
// key=value file, checks every input before the engine is even initialised,
// queues the feedback in a working folder, runs the feedback service until
// the feedback's packages have left that folder, and says on stderr what
// happened. Whatever is not delivered in time stays queued for the next run.
//
// The certificate container is the one input the public interface can not
// check before a connection: the tool decodes it with the engine's own
// decoder (the TLS module of the internal library, linked statically beside
// the shared library) and refuses one that no connection could present.
//
// How delivery is followed: while QX_FB_sendFbData runs, the engine's log
// names every package it writes ("Feedback package (...) has been
// successfully generated!"); those are the packages watched. The service
// deletes a package once the server has it, or drops it once its attempts
// are used up, and calls POST_FEEDBACK_FUNC1 with the step's outcome before
// it settles the step's packages. So a watched package found gone was
// settled by the latest step whose callback had run when it was last seen
// present: its outcome says delivered (1) or dropped (-1). The first ERROR
// line logged during a step is the reason shown for a failed one.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <pwd.h>
#include <qxfbeng.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tls/qxfb_tls.h"

namespace {

// Prefix of the stderr lines written by say and onLogWrite; printHelp and --version print it as
// well.
constexpr const char kProg[] = "qxfb-send";

// Exit statuses.
constexpr int kExitDelivered = 0;  // delivered (or, with --no-wait, queued)
// Besides the checks that exit before the engine starts, this status also comes from the size
// check in run, from engine refusals that concern a value (setOpt and handleCall pick those codes
// out) and from a failed read of the BLOB.
constexpr int kExitUsage = 1;      // bad flag, bad setting or unreadable input
constexpr int kExitQueued = 2;     // queued, not delivered within the time limit
// Also the status a Session starts with, so a failing step that names no other status ends here.
// waitForDelivery ranks it above kExitQueued: with one package failed and another still pending,
// the run ends with 3.
constexpr int kExitEngine = 3;     // the engine failed, or dropped a package

// ---------------------------------------------------------------------------
// Result code names.
//
// The codes are macros of the public header, so no switch can notice a new
// one; the tool's test compares this table with the header instead
// (--list-codes prints it).

struct CodeName {
    int32_t code;
    // Points at a string literal made by the macro below, so it lives as long as the program and
    // codeName can hand it out without a copy.
    const char *name;
};

// The first c is expanded to the number, while #c takes the argument as it is written, so one
// mention gives both value and name. Calling this through another macro would expand c first and
// turn the name into digits.
#define QXFB_SEND_CODE(c) {c, #c}
// constexpr, so that codesAreDistinct can walk it at compile time. The order of the rows is the
// order of the --list-codes output; lookups do not depend on it.
constexpr CodeName kCodeNames[] = {
    QXFB_SEND_CODE(QX_FB_OK),
    // general
    QXFB_SEND_CODE(QX_FB_ERR_FAILURE), QXFB_SEND_CODE(QX_FB_ERR_INVALID_PARAM),
    QXFB_SEND_CODE(QX_FB_ERR_STRING_TOO_LONG), QXFB_SEND_CODE(QX_FB_ERR_FOLDER_ACCESS),
    QXFB_SEND_CODE(QX_FB_ERR_NO_MEMORY), QXFB_SEND_CODE(QX_FB_ERR_FILE_DELETE),
    QXFB_SEND_CODE(QX_FB_ERR_FILE_RENAME), QXFB_SEND_CODE(QX_FB_ERR_MUTEX_INIT),
    QXFB_SEND_CODE(QX_FB_ERR_THREAD_INIT), QXFB_SEND_CODE(QX_FB_ERR_FILE_READ),
    QXFB_SEND_CODE(QX_FB_ERR_PATH_RESOLVE), QXFB_SEND_CODE(QX_FB_ERR_UNMAP),
    // engine
    QXFB_SEND_CODE(QX_FB_ERR_INIT_TYPE), QXFB_SEND_CODE(QX_FB_ERR_ALREADY_INITIALIZED),
    QXFB_SEND_CODE(QX_FB_ERR_NOT_INITIALIZED), QXFB_SEND_CODE(QX_FB_ERR_INIT_PARAM),
    // context and options
    QXFB_SEND_CODE(QX_FB_ERR_INVALID_CONTEXT), QXFB_SEND_CODE(QX_FB_ERR_OPTION_ID),
    QXFB_SEND_CODE(QX_FB_ERR_OPTION_DATA), QXFB_SEND_CODE(QX_FB_ERR_OPTION_SIZE),
    QXFB_SEND_CODE(QX_FB_ERR_OPTION_RANGE), QXFB_SEND_CODE(QX_FB_ERR_OPTION_NOT_SET),
    QXFB_SEND_CODE(QX_FB_ERR_GUID_FORMAT), QXFB_SEND_CODE(QX_FB_ERR_OPTION_BUFFER_SIZE),
    QXFB_SEND_CODE(QX_FB_ERR_FBS_INFO_NOT_SET), QXFB_SEND_CODE(QX_FB_ERR_CERT_NOT_SET),
    QXFB_SEND_CODE(QX_FB_ERR_GUID_NOT_SET), QXFB_SEND_CODE(QX_FB_ERR_OPTION_GET_UNSUPPORTED),
    QXFB_SEND_CODE(QX_FB_ERR_FOLDER_IN_USE), QXFB_SEND_CODE(QX_FB_ERR_PARENT_GUID_FORMAT),
    // service
    QXFB_SEND_CODE(QX_FB_ERR_SERVICE_STARTED), QXFB_SEND_CODE(QX_FB_ERR_SERVICE_NOT_STARTED),
    QXFB_SEND_CODE(QX_FB_ERR_BATCH_POOL_FULL),
    // handles and properties
    QXFB_SEND_CODE(QX_FB_ERR_INVALID_HANDLE), QXFB_SEND_CODE(QX_FB_ERR_PROP_ID),
    QXFB_SEND_CODE(QX_FB_ERR_PROP_DATA), QXFB_SEND_CODE(QX_FB_ERR_NOT_NULL_ENDED),
    QXFB_SEND_CODE(QX_FB_ERR_HANDLES_REMAIN), QXFB_SEND_CODE(QX_FB_ERR_PROP_TOO_LONG),
    QXFB_SEND_CODE(QX_FB_ERR_PROP_NOT_SET), QXFB_SEND_CODE(QX_FB_ERR_HEADER_EXTEND),
    QXFB_SEND_CODE(QX_FB_ERR_PROP_FORMAT), QXFB_SEND_CODE(QX_FB_ERR_PROP_BUFFER_SIZE),
    QXFB_SEND_CODE(QX_FB_ERR_SID_NOT_SET), QXFB_SEND_CODE(QX_FB_ERR_PID_NOT_SET),
    QXFB_SEND_CODE(QX_FB_ERR_PVER_NOT_SET), QXFB_SEND_CODE(QX_FB_ERR_PLC_NOT_SET),
    QXFB_SEND_CODE(QX_FB_ERR_PPF_NOT_SET), QXFB_SEND_CODE(QX_FB_ERR_PROP_GET_UNSUPPORTED),
    // feedback data
    QXFB_SEND_CODE(QX_FB_ERR_DATA_TYPE), QXFB_SEND_CODE(QX_FB_ERR_CONTENT_TYPE),
    QXFB_SEND_CODE(QX_FB_ERR_HDR_GUID), QXFB_SEND_CODE(QX_FB_ERR_HDR_BGENUTC),
    QXFB_SEND_CODE(QX_FB_ERR_HDR_BGENLT), QXFB_SEND_CODE(QX_FB_ERR_HDR_BSIZE),
    QXFB_SEND_CODE(QX_FB_ERR_HDR_ATTREF), QXFB_SEND_CODE(QX_FB_ERR_CONTENT_CREATE),
    QXFB_SEND_CODE(QX_FB_ERR_BLOB_CLOSED), QXFB_SEND_CODE(QX_FB_ERR_BLOB_NOT_READY),
    QXFB_SEND_CODE(QX_FB_ERR_FILE_NOT_READY), QXFB_SEND_CODE(QX_FB_ERR_EXTRA_HEADERS),
    QXFB_SEND_CODE(QX_FB_ERR_SEND_CALLBACK), QXFB_SEND_CODE(QX_FB_ERR_DATA_SIZE),
    QXFB_SEND_CODE(QX_FB_ERR_HDR_PGUID), QXFB_SEND_CODE(QX_FB_ERR_HDR_B),
    QXFB_SEND_CODE(QX_FB_ERR_INTERNAL_COMPOSE), QXFB_SEND_CODE(QX_FB_ERR_INTERNAL_ONLY),
    QXFB_SEND_CODE(QX_FB_ERR_HANDLE_NOT_EMPTY), QXFB_SEND_CODE(QX_FB_ERR_FILE_TOO_LARGE),
    QXFB_SEND_CODE(QX_FB_ERR_RCM_INIT), QXFB_SEND_CODE(QX_FB_ERR_RCM_OPEN),
    QXFB_SEND_CODE(QX_FB_ERR_RCM_SIZE), QXFB_SEND_CODE(QX_FB_ERR_RCM_READ),
    QXFB_SEND_CODE(QX_FB_ERR_IMPORT), QXFB_SEND_CODE(QX_FB_ERR_NO_DATA),
    QXFB_SEND_CODE(QX_FB_ERR_HEADER_BACKUP), QXFB_SEND_CODE(QX_FB_ERR_INTERNAL_INVALID),
    QXFB_SEND_CODE(QX_FB_ERR_DUMP_FILE_TYPE), QXFB_SEND_CODE(QX_FB_ERR_DUMP_DATA_TYPE),
    QXFB_SEND_CODE(QX_FB_ERR_DUMP_HANDLE), QXFB_SEND_CODE(QX_FB_ERR_HANDLE_HAS_DATA),
    QXFB_SEND_CODE(QX_FB_ERR_HDR_FBEVER),
    // GUID and version
    QXFB_SEND_CODE(QX_FB_ERR_GUID_GENERATE), QXFB_SEND_CODE(QX_FB_ERR_GUID_TEXT),
    QXFB_SEND_CODE(QX_FB_ERR_GUID_BUFFER), QXFB_SEND_CODE(QX_FB_ERR_VERSION_BUFFER),
    // package files
    QXFB_SEND_CODE(QX_FB_ERR_PKG_ID), QXFB_SEND_CODE(QX_FB_ERR_PKG_PATH),
    QXFB_SEND_CODE(QX_FB_ERR_PKG_SIZE), QXFB_SEND_CODE(QX_FB_ERR_PKG_OPEN_READ),
    QXFB_SEND_CODE(QX_FB_ERR_PKG_OPEN_RW), QXFB_SEND_CODE(QX_FB_ERR_PKG_EXISTS),
    QXFB_SEND_CODE(QX_FB_ERR_PKG_TAG),
    // network, composition and transfer outcomes
    QXFB_SEND_CODE(QX_FB_ERR_NET_INIT), QXFB_SEND_CODE(QX_FB_ERR_NET_TRANSFER),
    QXFB_SEND_CODE(QX_FB_ERR_NET_RESPONSE), QXFB_SEND_CODE(QX_FB_ERR_NET_DUPLICATED),
    QXFB_SEND_CODE(QX_FB_ERR_NET_TOO_LARGE), QXFB_SEND_CODE(QX_FB_ERR_HEADER_BLOCK_FULL),
    QXFB_SEND_CODE(QX_FB_ERR_BLEND_UNSUPPORTED),
    // feedback configuration
    QXFB_SEND_CODE(QX_FB_ERR_CFG_PARAM), QXFB_SEND_CODE(QX_FB_ERR_CFG_NOT_FOUND),
    QXFB_SEND_CODE(QX_FB_ERR_CFG_BUFFER), QXFB_SEND_CODE(QX_FB_ERR_CFG_CACHE),
    QXFB_SEND_CODE(QX_FB_ERR_CFG_TTL),
};
#undef QXFB_SEND_CODE

// Compares each entry with those after it, so a pair is looked at once. A duplicate would make
// codeName return the first of the two names for both codes; the static_assert below turns that
// into a build error.
constexpr bool codesAreDistinct() {
    constexpr size_t n = sizeof kCodeNames / sizeof kCodeNames[0];
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            if (kCodeNames[i].code == kCodeNames[j].code) return false;
        }
    }
    return true;
}
static_assert(codesAreDistinct(), "two result codes share a value");

// A linear search that returns null for a code missing from the table. describeCode covers that
// case with a fixed text and still shows the number.
const char *codeName(int32_t code) {
    for (const CodeName &c : kCodeNames) {
        if (c.code == code) return c.name;
    }
    return nullptr;
}

// "QX_FB_ERR_NET_TRANSFER (-801)".
std::string describeCode(int32_t code) {
    const char *name = codeName(code);
    return std::string(name != nullptr ? name : "unknown result code") + " (" +
           std::to_string(code) + ")";
}

// ---------------------------------------------------------------------------
// Messages.

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 2047 characters, since vsnprintf writes no more than the buffer holds, NUL
// included. The attribute on the declaration lets the compiler check the arguments against the
// format string, so a new call gets a warning for a wrong type.
std::string format(const char *fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// One line on stderr, prefixed with the program name.
void say(const std::string &line) { std::fprintf(stderr, "%s: %s\n", kProg, line.c_str()); }

// A bad flag, setting or input: one line and status 1. Only used before the
// engine is initialised, so nothing needs releasing.
[[noreturn]] void usageError(const std::string &message) {
    // The hint at --help marks a mistake in how the tool was called or set up; inputError leaves
    // it out.
    say(message + " (see --help)");
    std::exit(kExitUsage);
}

// Same status as usageError, for a file, folder or container that can not be used. std::exit does
// not unwind the stack, so destructors of local objects do not run: calling this once a Session
// exists would skip the shutdown of the engine. Failures after that point return a status instead.
[[noreturn]] void inputError(const std::string &message) {
    say(message);
    std::exit(kExitUsage);
}

// ---------------------------------------------------------------------------
// Settings.

// The twelve named properties, in the order of their IDs.
struct PropName {
    // Also the name under which parseSettings reports a missing required property.
    const char *flag;  // flag and settings key
    const char *key;   // header key, also accepted by --prop
};
// The position of a row is its property ID: setProp stores by it, PROP_OPTION names it, and
// composeAndSend passes it to QX_FB_setHandleProp. Two swapped rows would send each value under
// the other property.
constexpr PropName kProps[] = {
    {"sid", "SID"},         {"pid", "PID"},       {"pver", "PVer"},       {"plc", "PLC"},
    {"ppf", "PPf"},         {"os-name", "OSName"}, {"os-ver", "OSVer"},   {"mid", "MID"},
    {"mver", "MVer"},       {"ip-list", "IPList"}, {"mac-list", "MACList"}, {"icat", "ICat"},
};
constexpr size_t kPropCount = sizeof kProps / sizeof kProps[0];
// Twelve rows need the last ID to be 11. This catches a row added or lost, but not two rows in the
// wrong order.
static_assert(kPropCount == QX_FB_HANDLE_PROP_ICAT + 1, "one entry per named property");
// Works because the required properties are the first IDs. parseSettings checks the range from 0
// up to this count, so an optional property placed among them would become required.
constexpr size_t kRequiredProps = QX_FB_HANDLE_PROP_PPF + 1;  // SID to PPf
// Checked in setProp, so that a long SID is reported with its flag or its settings line before the
// engine is started.
constexpr size_t kSidMaxLength = 127;                         // 128 bytes with the NUL

// parseHeader fills it. The name has passed isKeyName, so the text NAME=VALUE built from it in
// composeAndSend has its first '=' at the end of the name.
struct Header {
    std::string name;   // without "X-"
    std::string value;  // empty: remove the header
};

// Filled in two passes, settings file first and command line second, so for a plain field the
// later assignment wins. The initial values are the tool's own defaults, and parseSettings checks
// for what is missing after both passes.
struct Settings {
    std::string server;
    uint16_t port = 443;
    std::string cert;
    std::string guid;
    std::string workdir;
    PROXY_INFO proxy{};
    // Unset means that configure does not touch the option and the engine keeps its own default. A
    // 0 given by the user is a value like any other and is passed on, which a plain integer could
    // not tell apart from "not given".
    std::optional<uint32_t> dnsTimeout, connTimeout, transTimeout, rateLimit, batchPoolSize;
    uint32_t retryInterval = 2;
    uint32_t offHours = 0;
    uint32_t retries = 0;
    uint32_t timeout = 60;
    std::vector<std::string> parentGuidsConfig, parentGuidsFlags;
    // Unset and empty differ: an empty text counts as given, passes the check for required
    // properties and is handed to the engine.
    std::optional<std::string> props[kPropCount];
    // After parseSettings, headersConfig holds the merged list that composeAndSend sends and
    // headersFlags is empty.
    std::vector<Header> headersConfig, headersFlags;
    // A file name, or "-" for standard input. openInputs turns it into a descriptor.
    std::optional<std::string> blob;
    std::vector<std::string> files;
    std::string dumpFile, dumpData;
    bool flush = false;
    bool noWait = false;
    bool verbose = false;
    bool quiet = false;
};

// Where a value came from, for messages: "--port" or "FILE:LINE: port".
struct Origin {
    // Selects between the two lists of a repeatable option, so that values of the settings file
    // and of the command line can be told apart later.
    bool fromConfig;
    std::string where;
};

// Callers rely on this not returning: parseProxy, for one, goes on to use a search position right
// after the test that found it missing. An implementation that returned would let them run on with
// a bad value.
[[noreturn]] void badValue(const Origin &o, const std::string &why) {
    usageError(o.where + ": " + why);
}

// Accepts plain decimal digits only, because strtoull by itself would take blanks and a sign and
// turn "-1" into a huge number. Ten digits are enough for 4294967295, and the largest ten-digit
// number, 9999999999, still fits unsigned long long, so the range test sees the true value before
// it is narrowed. "0000000080" gives 80; an eleventh digit is refused as not a number.
uint32_t parseUint(const Origin &o, const std::string &v, uint32_t lo, uint32_t hi) {
    if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos) {
        badValue(o, "'" + v + "' is not a number");
    }
    const unsigned long long n = std::strtoull(v.c_str(), nullptr, 10);
    if (n < lo || n > hi) {
        badValue(o, "'" + v + "' is out of range (" + std::to_string(lo) + " to " +
                        std::to_string(hi) + ")");
    }
    return static_cast<uint32_t>(n);
}

bool isGuid(const std::string &s) {
    static const char kTemplate[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
    // The length is compared first, which keeps the index inside the template in the loop below.
    if (s.size() != sizeof kTemplate - 1) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // strchr also finds the terminating NUL of the digit list, so a NUL inside the string
        // would pass as a hexadecimal digit without the second test.
        const bool hex = std::strchr("0123456789abcdefABCDEF", s[i]) != nullptr && s[i] != '\0';
        if (kTemplate[i] == '-' ? s[i] != '-' : !hex) return false;
    }
    return true;
}

// Spells out the ranges instead of using isalnum, so the locale has no say in what is accepted. An
// empty name is refused.
bool isKeyName(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The lengths must match first; strncasecmp alone, limited to a.size(), would accept a prefix such
// as "sock" for "socks5".
bool equalsNoCase(const std::string &a, const char *b) {
    return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

// Keeps empty pieces and returns at least one: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty piece. Callers count on this: parseOffHours refuses the empty item in "1,,2",
// makeFolders sees a leading slash as an empty first part, and explainEngineLine may take the last
// element without a check.
std::vector<std::string> splitList(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

// A newline is not among the characters removed; readConfig strips line ends before it calls this.
// Once a first other character is found a last one exists too, so b needs no test.
std::string trim(const std::string &s) {
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// "0-6,22,23", ranges may wrap ("22-6"); "none" clears every hour.
uint32_t parseOffHours(const Origin &o, const std::string &v) {
    if (v == "none") return 0;
    // Bit h stands for the hour h, 0 to 23, so 24 bits are in use. Hours named twice simply set
    // the same bit again.
    uint32_t mask = 0;
    for (const std::string &item : splitList(v, ',')) {
        const size_t dash = item.find('-');
        // Without a dash the position is npos, and substr(0, npos) is the whole item. In "-5" the
        // text before the dash is empty, and parseUint refuses it.
        const uint32_t a = parseUint(o, trim(item.substr(0, dash)), 0, 23);
        const uint32_t b = dash == std::string::npos ? a : parseUint(o, trim(item.substr(dash + 1)), 0, 23);
        // The end is tested after the bit is set, so both ends belong to the range and wrapping
        // needs no case of its own. "22-6" sets 22, 23 and 0 to 6, nine hours; "5" has a equal to
        // b and sets one; "7-6" goes once round the clock and sets all 24. Since b lies within 0
        // to 23, the loop ends after 24 steps at the latest.
        for (uint32_t h = a;; h = (h + 1) % 24) {
            mask |= 1u << h;
            if (h == b) break;
        }
    }
    return mask;
}

// Returns -1 for anything but a hexadecimal digit; percentDecode tests for that before it combines
// two results.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(const Origin &o, const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must lie inside the text. In "a%41" the sign is at index 1 and the last
        // digit at 3, below the size of 4, so it decodes to 4 * 16 + 1 = 65, the letter A. In
        // "a%4" the index 3 equals the size, both values become -1 and the escape is refused.
        const int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
        const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) badValue(o, "bad %-escape in the user or password");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // An escape such as %00 can produce a NUL. The text is copied into a character array, where a
    // NUL would read as its end and cut the user or password short.
    if (out.find('\0') != std::string::npos) badValue(o, "the user or password holds a NUL");
    return out;
}

// TYPE://[USER[:PASS]@]HOST:PORT with TYPE http, socks4 or socks5, or "none".
PROXY_INFO parseProxy(const Origin &o, const std::string &v) {
    // Zeroed, so text copied in below is followed by a NUL without being given one. For "none" the
    // zeroed record is returned at once, which lets --proxy none on the command line undo a proxy
    // from the settings file.
    PROXY_INFO p{};
    if (v == "none") return p;
    const size_t scheme = v.find("://");
    if (scheme == std::string::npos) badValue(o, "expected TYPE://[USER:PASS@]HOST:PORT");
    const std::string type = v.substr(0, scheme);
    if (equalsNoCase(type, "http")) {
        p.type = QX_FB_PROXY_HTTP;
    } else if (equalsNoCase(type, "socks4")) {
        p.type = QX_FB_PROXY_SOCKS4;
    } else if (equalsNoCase(type, "socks5")) {
        p.type = QX_FB_PROXY_SOCKS5;
    } else {
        badValue(o, "proxy type '" + type + "' is not http, socks4 or socks5");
    }
    std::string rest = v.substr(scheme + 3);
    // Splits at the last '@', so a password may hold one unescaped: "u:p@ss@host:1080" gives the
    // user part "u:p@ss" and the address "host:1080".
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        // Splits at the first ':', so a password may hold colons but a user name must write one as
        // %3A. Decoding comes after the split, otherwise a decoded colon would be taken for the
        // separator.
        const size_t colon = userinfo.find(':');
        const std::string user = percentDecode(o, userinfo.substr(0, colon));
        const std::string pass =
            colon == std::string::npos ? "" : percentDecode(o, userinfo.substr(colon + 1));
        if (user.empty()) badValue(o, "empty proxy user");
        // ">=" rather than ">" keeps one byte of the array for the terminating NUL; the password
        // test below does the same.
        if (user.size() >= sizeof p.user) badValue(o, "proxy user longer than 32 bytes");
        if (pass.size() >= sizeof p.password) badValue(o, "proxy password longer than 64 bytes");
        std::memcpy(p.user, user.data(), user.size());
        std::memcpy(p.password, pass.data(), pass.size());
    }
    // A single slash at the end, as many URLs have one, is ignored.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string host;
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        // "[::1]:1080" has its closing bracket at index 4 and needs a ':' at 5. The host is then
        // the three characters from index 1, "::1", and the port starts at index 6.
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            badValue(o, "expected [IPV6]:PORT");
        }
        host = rest.substr(1, close - 1);  // the engine puts the brackets back
        port = rest.substr(close + 2);
    } else {
        // Takes the last colon as the one before the port. If the host still holds a colon it is
        // an unbracketed IPv6 address, in which the last group and a port look alike, so it is
        // refused rather than guessed.
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos) badValue(o, "the proxy port is missing");
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string::npos) badValue(o, "write an IPv6 proxy as [ADDRESS]:PORT");
    }
    if (host.empty()) badValue(o, "the proxy host is missing");
    if (host.size() > 254) badValue(o, "proxy host longer than 254 characters");
    std::memcpy(p.host, host.data(), host.size());
    p.port = static_cast<uint16_t>(parseUint(o, port, 1, 65535));
    return p;
}

Header parseHeader(const Origin &o, const std::string &v) {
    // Splits at the first '=', so the value may contain more of them: "X-Build=a=b" becomes the
    // name "Build" with the value "a=b". An empty value is accepted here.
    const size_t eq = v.find('=');
    if (eq == std::string::npos) badValue(o, "expected NAME=VALUE");
    Header h{v.substr(0, eq), v.substr(eq + 1)};
    // The engine prefixes "X-" itself.
    if (h.name.size() > 2 && strncasecmp(h.name.c_str(), "X-", 2) == 0) h.name.erase(0, 2);
    if (!isKeyName(h.name)) {
        badValue(o, "header name '" + h.name + "' may hold only letters, digits, '_' and '-'");
    }
    return h;
}

// Both the flags of their own, such as --sid, and --prop SID=... end here, so the length rule
// covers either way. A repeated property replaces the earlier value.
void setProp(Settings &s, const Origin &o, size_t id, const std::string &v) {
    if (id == QX_FB_HANDLE_PROP_SID && v.size() > kSidMaxLength) {
        badValue(o, "SID longer than " + std::to_string(kSidMaxLength) + " bytes");
    }
    s.props[id] = v;
}

// A relative XDG_STATE_HOME is ignored, since the queue would then depend on the folder the tool
// is started in. Next come HOME and the password database. An empty result means that no home
// folder was found, and parseSettings then asks for --workdir.
std::string defaultWorkdir() {
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/qxfb-send";
    const char *home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        const struct passwd *pw = getpwuid(getuid());
        if (pw != nullptr) home = pw->pw_dir;
    }
    if (home == nullptr || home[0] == '\0') return "";
    return std::string(home) + "/.local/state/qxfb-send";
}

// ---------------------------------------------------------------------------
// The option table: flags, settings-file keys and --help come from it.

using Apply = void (*)(Settings &, const Origin &, const std::string &);

// One row drives scanFlags, readConfig and printHelp alike. apply runs once per occurrence and
// must either store a valid value or leave through badValue; a switch gets an empty text.
struct OptionDef {
    const char *name;  // long name, also the settings key (unless !inConfig)
    char shortName;    // 0 when none
    // Also decides parsing: when it is set, scanFlags takes the next argument as the value unless
    // one is joined to the flag, and when it is null a joined value is an error.
    const char *arg;   // value placeholder for --help; null for a switch
    // readConfig reports the name of a row without this mark as an unknown setting, just as it
    // does for a name that is in no row.
    bool inConfig;     // may appear in the settings file
    const char *group;
    const char *help;
    Apply apply;
};

const char kGroupServer[] = "Server and working folder";
const char kGroupNet[] = "Network and delivery policy";
const char kGroupProps[] = "Feedback properties and headers";
const char kGroupContent[] = "Content (at least one, unless --flush)";
const char kGroupRun[] = "Running";

// idx is replaced by a literal before the lambda is compiled, so the lambda captures nothing and
// converts to the plain function pointer that Apply is. A runtime index would need a capture and
// would not compile.
#define PROP_OPTION(idx, text)                                                             \
    {kProps[idx].flag, 0, "TEXT", true, kGroupProps, text,                                 \
     [](Settings &s, const Origin &o, const std::string &v) { setProp(s, o, idx, v); }}

// Rows of one group have to stay next to each other, because printHelp starts a new heading
// whenever the group changes. The rows config, list-codes, help and version have an empty apply:
// parseSettings handles them by name before any row is applied.
const OptionDef kOptions[] = {
    {"server", 0, "HOST", true, kGroupServer,
     "feedback server host name or address (required; an IPv6 address may be\n"
     "given bare or in brackets)",
     [](Settings &s, const Origin &o, const std::string &v) {
         std::string host = v;
         // A bare "::1" becomes "[::1]". The search for ':' comes first, so host[0] is read only
         // on a text that has a character. The length test below counts the added brackets.
         if (host.find(':') != std::string::npos && host[0] != '[') host = "[" + host + "]";
         if (host.empty()) badValue(o, "empty host");
         if (host.size() > 256) badValue(o, "host longer than 256 characters");
         s.server = host;
     }},
    {"port", 0, "N", true, kGroupServer, "feedback server TCP port (default 443)",
     [](Settings &s, const Origin &o, const std::string &v) {
         s.port = static_cast<uint16_t>(parseUint(o, v, 1, 65535));
     }},
    {"cert", 0, "FILE", true, kGroupServer,
     "certificate container for TLS, as made by qxfb-mkcert (required)",
     [](Settings &s, const Origin &o, const std::string &v) {
         if (v.empty()) badValue(o, "empty file name");
         s.cert = v;
     }},
    {"guid", 0, "GUID", true, kGroupServer,
     "the product GUID, 8-4-4-4-12 hexadecimal digits (required)",
     [](Settings &s, const Origin &o, const std::string &v) {
         if (!isGuid(v)) badValue(o, "'" + v + "' is not a GUID (8-4-4-4-12 hexadecimal digits)");
         s.guid = v;
     }},
    {"parent-guid", 0, "GUID[,GUID...]", true, kGroupServer,
     "GUIDs of parent products, at most three in all (repeatable)",
     [](Settings &s, const Origin &o, const std::string &v) {
         auto &list = o.fromConfig ? s.parentGuidsConfig : s.parentGuidsFlags;
         for (const std::string &item : splitList(v, ',')) {
             const std::string g = trim(item);
             if (!isGuid(g)) badValue(o, "'" + g + "' is not a GUID (8-4-4-4-12 hexadecimal digits)");
             list.push_back(g);
         }
         if (list.size() > 3) badValue(o, "more than three parent GUIDs");
     }},
    {"workdir", 0, "DIR", true, kGroupServer,
     "working folder that holds the queue (created if missing; default\n"
     "$XDG_STATE_HOME/qxfb-send or ~/.local/state/qxfb-send)",
     [](Settings &s, const Origin &o, const std::string &v) {
         if (v.empty()) badValue(o, "empty folder name");
         if (v.size() >= 1000) badValue(o, "folder name too long");
         s.workdir = v;
     }},
    {"proxy", 0, "TYPE://[USER:PASS@]HOST:PORT", true, kGroupNet,
     "proxy for all traffic; TYPE is http, socks4 or socks5; USER and PASS may\n"
     "use %XX escapes; \"none\" for no proxy (the default)",
     [](Settings &s, const Origin &o, const std::string &v) { s.proxy = parseProxy(o, v); }},
    {"dns-timeout", 0, "SECONDS", true, kGroupNet, "name resolution time limit (engine default 10)",
     [](Settings &s, const Origin &o, const std::string &v) { s.dnsTimeout = parseUint(o, v, 0, 86400); }},
    {"connect-timeout", 0, "SECONDS", true, kGroupNet, "connection time limit (engine default 10)",
     [](Settings &s, const Origin &o, const std::string &v) { s.connTimeout = parseUint(o, v, 0, 86400); }},
    {"transfer-timeout", 0, "SECONDS", true, kGroupNet,
     "time limit of one whole request (engine default 300)",
     [](Settings &s, const Origin &o, const std::string &v) { s.transTimeout = parseUint(o, v, 0, 86400); }},
    {"rate-limit", 0, "KIB_PER_S", true, kGroupNet,
     "upload and download speed cap in KiB/s, 0 for none (engine default 32)",
     [](Settings &s, const Origin &o, const std::string &v) {
         s.rateLimit = parseUint(o, v, 0, UINT32_MAX);
     }},
    {"off-hours", 0, "HOURS", true, kGroupNet,
     "local hours without network traffic, e.g. 0-6,22,23 (ranges may wrap:\n"
     "22-6); \"none\" (the default) for none",
     [](Settings &s, const Origin &o, const std::string &v) { s.offHours = parseOffHours(o, v); }},
    {"retries", 0, "N", true, kGroupNet,
     "drop a package after N failed transfer attempts, counted across runs;\n"
     "0 (the default) keeps it queued until it is delivered",
     [](Settings &s, const Origin &o, const std::string &v) { s.retries = parseUint(o, v, 0, 1000); }},
    {"retry-interval", 0, "SECONDS", true, kGroupNet,
     "seconds between delivery rounds: a failed attempt is repeated, and\n"
     "--flush starts, after this long (default 2)",
     [](Settings &s, const Origin &o, const std::string &v) {
         s.retryInterval = parseUint(o, v, 1, 86400);
     }},
    {"batch-pool-size", 0, "KIB", true, kGroupNet,
     "capacity of the queue in KiB, 0 for no limit (engine default 10240)",
     [](Settings &s, const Origin &o, const std::string &v) {
         s.batchPoolSize = parseUint(o, v, 0, UINT32_MAX);
     }},
    PROP_OPTION(0, "SID property (required, at most 127 bytes)"),
    PROP_OPTION(1, "PID property (required)"),
    PROP_OPTION(2, "PVer property (required)"),
    PROP_OPTION(3, "PLC property (required)"),
    PROP_OPTION(4, "PPf property (required)"),
    PROP_OPTION(5, "OSName property"),
    PROP_OPTION(6, "OSVer property"),
    PROP_OPTION(7, "MID property"),
    PROP_OPTION(8, "MVer property"),
    PROP_OPTION(9, "IPList property"),
    PROP_OPTION(10, "MACList property"),
    PROP_OPTION(11, "ICat property"),
    {"prop", 0, "KEY=VALUE", true, kGroupProps,
     "one of the properties above by its key: SID, PID, PVer, PLC, PPf, OSName,\n"
     "OSVer, MID, MVer, IPList, MACList or ICat (any case; repeatable)",
     [](Settings &s, const Origin &o, const std::string &v) {
         const size_t eq = v.find('=');
         if (eq == std::string::npos) badValue(o, "expected KEY=VALUE");
         const std::string key = v.substr(0, eq);
         for (size_t id = 0; id < kPropCount; ++id) {
             // The names are compared without regard to case, and the position found is the
             // property ID. The value is what follows the first '=', so it may hold more of them.
             if (equalsNoCase(key, kProps[id].key)) return setProp(s, o, id, v.substr(eq + 1));
         }
         badValue(o, "'" + key + "' is not a property key");
     }},
    {"header", 'H', "NAME=VALUE", true, kGroupProps,
     "header X-NAME (a leading X- in NAME is optional); repeatable, and a name\n"
     "may repeat; NAME holds letters, digits, '_' and '-'. Headers of the\n"
     "settings file come first; a NAME given as a flag replaces those of the\n"
     "same name, and an empty VALUE only removes them",
     [](Settings &s, const Origin &o, const std::string &v) {
         (o.fromConfig ? s.headersConfig : s.headersFlags).push_back(parseHeader(o, v));
     }},
    {"blob", 0, "FILE", false, kGroupContent, "the BLOB data, from FILE or, for -, from standard input",
     [](Settings &s, const Origin &o, const std::string &v) {
         // A second --blob would silently replace the first and its data would not be sent, so it
         // is refused, unlike a repeated --server, where the last one wins.
         if (s.blob) badValue(o, "given twice");
         if (v.empty()) badValue(o, "empty file name");
         s.blob = v;
     }},
    {"file", 0, "PATH", false, kGroupContent,
     "attach a regular file (repeatable; each at most the size limit, 5 MiB)",
     [](Settings &s, const Origin &o, const std::string &v) {
         if (v.empty()) badValue(o, "empty file name");
         s.files.push_back(v);
     }},
    {"dump-file", 0, "PATH", false, kGroupContent,
     "memory dump: the file it belongs to (with --dump-data; not with --file)",
     [](Settings &s, const Origin &o, const std::string &v) {
         if (v.empty()) badValue(o, "empty file name");
         if (!s.dumpFile.empty()) badValue(o, "given twice");
         s.dumpFile = v;
     }},
    {"dump-data", 0, "FILE", false, kGroupContent, "memory dump: the dump bytes (with --dump-file)",
     [](Settings &s, const Origin &o, const std::string &v) {
         if (v.empty()) badValue(o, "empty file name");
         if (!s.dumpData.empty()) badValue(o, "given twice");
         s.dumpData = v;
     }},
    {"flush", 0, nullptr, false, kGroupRun,
     "send nothing new: deliver what is queued in the working folder and wait\n"
     "until it is empty (takes no content flags; properties are not needed)",
     [](Settings &s, const Origin &, const std::string &) { s.flush = true; }},
    {"no-wait", 0, nullptr, false, kGroupRun,
     "queue the feedback and exit 0 at once; a later run (e.g. --flush)\n"
     "delivers it",
     [](Settings &s, const Origin &, const std::string &) { s.noWait = true; }},
    {"timeout", 0, "SECONDS", true, kGroupRun,
     "how long the service runs to deliver, 0 for no limit (default 60); what\n"
     "is not delivered by then stays queued",
     [](Settings &s, const Origin &o, const std::string &v) {
         s.timeout = parseUint(o, v, 0, INT32_MAX);
     }},
    {"config", 0, "FILE", false, kGroupRun,
     "read settings from FILE: lines KEY=VALUE with the long names of the\n"
     "flags marked [file] as keys, '#' comments; flags win over the file",
     [](Settings &, const Origin &, const std::string &) {}},
    {"verbose", 'v', nullptr, false, kGroupRun, "show the engine's log (all levels, DEBUG included) and, at the end, its queue status",
     [](Settings &s, const Origin &, const std::string &) { s.verbose = true; }},
    {"quiet", 'q', nullptr, false, kGroupRun, "no progress lines; only errors",
     [](Settings &s, const Origin &, const std::string &) { s.quiet = true; }},
    {"list-codes", 0, nullptr, false, kGroupRun,
     "print the engine's result codes with their names and exit",
     [](Settings &, const Origin &, const std::string &) {}},
    {"help", 'h', nullptr, false, kGroupRun, "show this help and exit",
     [](Settings &, const Origin &, const std::string &) {}},
    {"version", 0, nullptr, false, kGroupRun, "print the engine version and exit",
     [](Settings &, const Origin &, const std::string &) {}},
};
#undef PROP_OPTION

// Writes to stdout, not through say, as help is the output asked for. The list of flags comes from
// kOptions, so a new row appears here by itself; the usage, the closing notes and the exit
// statuses are written by hand and need care when behaviour changes.
void printHelp() {
    std::printf(
        "Usage: %s --server HOST --cert FILE --guid GUID --sid ... --ppf ... CONTENT [OPTIONS]\n"
        "       %s --flush --server HOST --cert FILE --guid GUID [OPTIONS]\n"
        "\n"
        "Sends one piece of feedback (properties, X- headers, a BLOB, files or a memory\n"
        "dump) to a feedback server and waits until the server has it. The feedback is\n"
        "queued in the working folder first; whatever is not delivered within the time\n"
        "limit stays there and goes with the next run (--flush delivers it alone).\n"
        "Every input is checked before anything is queued.\n",
        kProg, kProg);
    const char *group = nullptr;
    for (const OptionDef &d : kOptions) {
        if (group == nullptr || std::strcmp(group, d.group) != 0) {
            group = d.group;
            std::printf("\n%s:\n", group);
        }
        std::string left = "  ";
        if (d.shortName != 0) left += std::string("-") + d.shortName + ", ";
        left += std::string("--") + d.name;
        if (d.arg != nullptr) left += std::string(" ") + d.arg;
        std::string help = d.help;
        // The mark tells the reader which names the settings file accepts, and it comes from the
        // same field that readConfig tests.
        if (d.inConfig) help += " [file]";
        // The help text is indented under the flag, one line after another.
        std::printf("%s\n", left.c_str());
        for (const std::string &line : splitList(help, '\n')) std::printf("        %s\n", line.c_str());
    }
    std::printf(
        "\n"
        "A value may also be joined to its flag: --port=8443, -HBuild=42.\n"
        "\n"
        "Progress goes to stderr: queued, sending, each failed attempt with its reason,\n"
        "then delivered, or why not.\n"
        "\n"
        "Exit status:\n"
        "  0  delivered (with --flush: the working folder is empty; with --no-wait:\n"
        "     queued)\n"
        "  1  bad flag, bad setting or unreadable input; nothing was queued\n"
        "  2  queued but not delivered within --timeout; it stays in the working folder\n"
        "  3  the engine failed (its result code and name are shown), or it dropped a\n"
        "     package whose attempts were used up (--retries); with --flush also when\n"
        "     the start removed packages whose tag check failed (the count is shown)\n");
}

// Needs the full name; an abbreviation such as --serv is not found. Both the command line and the
// settings file look names up here.
const OptionDef *findLong(const std::string &name) {
    for (const OptionDef &d : kOptions) {
        if (name == d.name) return &d;
    }
    return nullptr;
}

const OptionDef *findShort(char c) {
    for (const OptionDef &d : kOptions) {
        if (d.shortName != 0 && d.shortName == c) return &d;
    }
    return nullptr;
}

// One parsed command-line flag.
struct Flag {
    // Points into kOptions, which lives for the whole program.
    const OptionDef *def;
    std::string spelled;  // as written, for messages
    std::string value;
};

// Only pairs flags with their values; nothing is checked or stored yet. A misspelled flag is
// therefore reported even when --help stands before it, and parseSettings can look for special
// flags in the finished list.
std::vector<Flag> scanFlags(int argc, char **argv) {
    std::vector<Flag> flags;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const OptionDef *def = nullptr;
        std::string spelled = arg;
        std::optional<std::string> value;
        if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
            // Splits at the first '=', so "--prop=PID=7" gives the flag --prop and the value
            // "PID=7".
            const size_t eq = arg.find('=');
            spelled = arg.substr(0, eq);
            def = findLong(spelled.substr(2));
            if (eq != std::string::npos) value = arg.substr(eq + 1);
        } else if (arg.size() == 2 && arg[0] == '-' && arg[1] != '-') {
            def = findShort(arg[1]);
        } else if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
            // -HNAME=VALUE
            def = findShort(arg[1]);
            // Text directly after a short flag is its value, so "-HBuild=42" is -H with
            // "Build=42". Bundled switches such as "-vq" are not split up; they are reported as an
            // unknown flag.
            if (def != nullptr && def->arg != nullptr) {
                spelled = arg.substr(0, 2);
                value = arg.substr(2);
            } else {
                def = nullptr;
            }
        }
        if (def == nullptr) {
            // A word without a dash, an empty argument or a lone "-" is an unexpected argument;
            // the rest, a bare "--" included, is reported as an unknown flag.
            if (arg.empty() || arg[0] != '-' || arg == "-") usageError("unexpected argument '" + arg + "'");
            usageError("unknown flag " + spelled);
        }
        if (def->arg == nullptr && value) usageError(spelled + " takes no value");
        // The next argument is taken as it stands, even if it begins with a dash. "--blob -" needs
        // this to name standard input, and for the same reason "--cert --port" takes "--port" as
        // the file name.
        if (def->arg != nullptr && !value) {
            if (i + 1 >= argc) usageError(spelled + " needs a value (" + def->arg + ")");
            value = argv[++i];
        }
        // value_or gives a switch the empty text that its apply ignores.
        flags.push_back(Flag{def, spelled, value.value_or("")});
    }
    return flags;
}

// Applies each line to s as it is read, so a key given twice keeps its last value where it holds
// only one. A bad value ends the process from inside apply, and what is open here is then released
// by the exit.
void readConfig(const std::string &path, Settings &s) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) inputError("--config " + path + ": " + std::strerror(errno));
    char *line = nullptr;
    size_t cap = 0;
    int lineNo = 0;
    ssize_t n;
    // getline allocates the buffer and enlarges it as needed, reusing it for each line. This
    // function owns it and frees it on the paths that do not leave through apply.
    while ((n = getline(&line, &cap, f)) >= 0) {
        ++lineNo;
        std::string text(line, static_cast<size_t>(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const std::string stripped = trim(text);
        // '#' starts a comment only as the first character of the trimmed line. In "port=8443 #
        // main" the rest belongs to the value, and parseUint refuses it.
        if (stripped.empty() || stripped[0] == '#') continue;
        const std::string where = path + ":" + std::to_string(lineNo);
        const size_t eq = stripped.find('=');
        if (eq == std::string::npos) {
            std::free(line);
            std::fclose(f);
            usageError(where + ": expected KEY=VALUE");
        }
        std::string key = trim(stripped.substr(0, eq));
        // Lets a key be written with underscores: os_name finds the row os-name.
        for (char &c : key) {
            if (c == '_') c = '-';
        }
        std::string value = trim(stripped.substr(eq + 1));
        // One pair of surrounding quotes is removed after trimming, which is how a value can keep
        // blanks at its ends. There are no escapes inside, and the size test leaves a value of a
        // single quote character alone.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        const OptionDef *def = findLong(key);
        if (def == nullptr || !def->inConfig) {
            std::free(line);
            std::fclose(f);
            usageError(where + ": unknown setting '" + key + "'");
        }
        def->apply(s, Origin{true, where + ": " + key}, value);
    }
    // getline returns -1 both at the end of the file and on a read error, so only ferror can tell
    // a half-read file from a complete one. It must be asked before fclose, after which the stream
    // may not be used.
    const bool failed = std::ferror(f) != 0;
    std::free(line);
    std::fclose(f);
    if (failed) inputError("--config " + path + ": read error");
}

// Does not return on a bad or incomplete command line. The order is fixed: scan the flags, serve
// those that only print something, read the settings file, apply the flags, merge the headers, and
// check for missing settings last, when a value may have come from either source.
Settings parseSettings(int argc, char **argv) {
    const std::vector<Flag> flags = scanFlags(argc, argv);
    Settings s;
    std::string config;
    // The first of --help, --list-codes and --version ends the run here, before the settings file
    // is opened and before required settings are asked for.
    for (const Flag &f : flags) {
        const std::string name = f.def->name;
        if (name == "help") {
            printHelp();
            std::exit(0);
        }
        if (name == "list-codes") {
            for (const CodeName &c : kCodeNames) std::printf("%d %s\n", c.code, c.name);
            std::exit(0);
        }
        if (name == "version") {
            char text[32];
            uint32_t size = sizeof text;
            if (QX_FB_getEngineVersion(nullptr, nullptr, nullptr, text, &size) != QX_FB_OK) {
                inputError("the engine version is not available");
            }
            std::printf("%s %s\n", kProg, text);
            std::exit(0);
        }
        if (name == "config") {
            // Tested here because the empty apply of the config row can not notice a repeat.
            if (!config.empty()) usageError("--config given twice");
            if (f.value.empty()) usageError("--config needs a file name");
            config = f.value;
        }
    }
    // The file is applied before any flag, wherever --config stands on the command line, so in
    // "--port 8443 --config FILE" the flag still wins.
    if (!config.empty()) readConfig(config, s);
    for (const Flag &f : flags) f.def->apply(s, Origin{false, f.spelled}, f.value);

    // Repeatable settings: the flags' values replace the file's.
    if (!s.parentGuidsFlags.empty()) s.parentGuidsConfig.clear();
    // A header of the file is left out when a flag has the same name, compared with case and
    // without the "X-". With Build=1 and Lang=en in the file and -H Build=2, the result is
    // Lang=en, then Build=2. A flag with an empty value stays in the list and is passed to the
    // engine as "Build=".
    std::vector<Header> headers;
    for (const Header &h : s.headersConfig) {
        bool replaced = false;
        for (const Header &f : s.headersFlags) replaced = replaced || f.name == h.name;
        if (!replaced) headers.push_back(h);
    }
    headers.insert(headers.end(), s.headersFlags.begin(), s.headersFlags.end());
    s.headersConfig = std::move(headers);
    s.headersFlags.clear();

    if (s.server.empty()) usageError("--server is missing");
    if (s.cert.empty()) usageError("--cert is missing");
    if (s.guid.empty()) usageError("--guid is missing");
    if (s.workdir.empty()) s.workdir = defaultWorkdir();
    if (s.workdir.empty()) usageError("--workdir is missing and there is no home folder");
    const bool content = s.blob || !s.files.empty() || !s.dumpFile.empty() || !s.dumpData.empty();
    // A flush queues nothing, so it returns before the checks for content and required properties.
    if (s.flush) {
        if (content) usageError("--flush takes no --blob, --file, --dump-file or --dump-data");
        if (s.noWait) usageError("--flush and --no-wait exclude each other");
        return s;
    }
    if (!content) usageError("nothing to send: give --blob, --file or --dump-file/--dump-data (or --flush)");
    // True when exactly one of the two is given.
    if (s.dumpFile.empty() != s.dumpData.empty()) usageError("--dump-file and --dump-data go together");
    if (!s.dumpFile.empty() && !s.files.empty()) usageError("a memory dump can not go with --file");
    for (size_t id = 0; id < kRequiredProps; ++id) {
        if (!s.props[id]) usageError(std::string("--") + kProps[id].flag + " is missing");
    }
    return s;
}

// ---------------------------------------------------------------------------
// Inputs, all opened or read before the engine starts.

constexpr size_t kMaxCertSize = 1U << 20;
// 268435456 bytes. It bounds the memory used for a dump before the engine can be asked for its own
// limit, and keeps the size within the 32 bits that the engine's call takes; run compares it with
// the engine's limit later.
constexpr size_t kMaxDumpSize = 256U << 20;

struct FileInput {
    std::string path;
    // Stays open until composeAndSend hands it to the engine; the tool leaves closing it to the
    // end of the process.
    int fd;
    // Taken when the file was opened. For a stream it is 0, which there means unknown.
    uint64_t size;
};

struct Inputs {
    std::vector<uint8_t> cert;
    // composeAndSend tests for >= 0 and not for > 0, because descriptor 0 is a valid source.
    int blobFd = -1;  // 0 for standard input
    std::string blobName;
    std::vector<FileInput> files;
    uint64_t dumpFileSize = 0;
    std::vector<uint8_t> dumpData;
};

// Reads to the end and counts as it goes instead of relying on the size from fstat, so a file that
// grows meanwhile still can not exceed the limit. Errors end the process, which closes the
// descriptor.
std::vector<uint8_t> readWhole(const std::string &flag, const std::string &path, size_t limit) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) inputError(flag + " " + path + ": " + std::strerror(errno));
    struct stat st;
    // Asks the open descriptor and not the path, so the answer is about the very file that is read
    // below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) inputError(flag + " " + path + ": not a regular file");
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A read broken off by a signal before it got any data is repeated; it is no error of the
        // file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) inputError(flag + " " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        // Tested before the block is added, so the vector does not grow past the limit.
        if (out.size() + static_cast<size_t>(n) > limit) {
            inputError(flag + " " + path + ": larger than " + std::to_string(limit) + " bytes");
        }
        out.insert(out.end(), buf, buf + n);
    }
    close(fd);
    return out;
}

// Opens a file for reading; the descriptor stays open. A stream (a pipe, a
// device) is accepted only where the data is read to its end here.
FileInput openInput(const std::string &flag, const std::string &path, bool streamOk) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) inputError(flag + " " + path + ": " + std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) inputError(flag + " " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) inputError(flag + " " + path + ": is a folder");
    if (!S_ISREG(st.st_mode)) {
        if (!streamOk) inputError(flag + " " + path + ": not a regular file");
        // No read is tried here, as it would take bytes from the stream that addBlob has to send.
        // Only --blob allows streams, and its caller ignores the size.
        return FileInput{path, fd, 0};
    }
    // A file the engine opens itself must be readable by a read, not only by
    // an open (a folder opens, for one).
    char probe;
    // pread at offset 0 leaves the file position alone, so the later read of the BLOB starts at
    // the first byte. An empty file gives 0 and not -1 and passes; the callers decide what
    // emptiness means.
    if (pread(fd, &probe, 1, 0) < 0) inputError(flag + " " + path + ": " + std::strerror(errno));
    return FileInput{path, fd, static_cast<uint64_t>(st.st_size)};
}

// Refuses a container that every connection would refuse: decoded as the
// engine decodes it at a connect (size, digest, sections, certificates, key).
void checkContainer(const std::string &path, const std::vector<uint8_t> &cert) {
    const std::string what = "--cert " + path + ": ";
    const std::string todo = "; make one with qxfb-mkcert";
    const auto n = static_cast<uint32_t>(cert.size());
    // Has to come before the subtraction below: the sizes are unsigned, so a file shorter than the
    // digest would wrap round to a huge buffer size.
    if (!qx_fb_isCertContainerSize(n)) {
        inputError(what + format("not a certificate container (%u bytes, not a container's size)", n) +
                   todo);
    }
    std::vector<uint8_t> scratch(n - QXFB_CERT_DIGEST_SIZE);
    CertSections sections;
    const CertStatus status = qx_fb_openCertContainer(cert.data(), n, scratch.data(), &sections);
    // Runs before the status is looked at, so the decoded bytes, a private key among them, are
    // wiped on the failing paths too. OPENSSL_cleanse is used because a compiler may drop a plain
    // memset of memory that is not read again.
    OPENSSL_cleanse(scratch.data(), scratch.size());
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when CertStatus gains one.
    switch (status) {
        case CertStatus::Ok: break;
        case CertStatus::BadSize:
        case CertStatus::BadDigest:
            inputError(what +
                       "not a certificate container of this engine (digest mismatch: not a "
                       "container, damaged, or made with another container key)" +
                       todo);
        case CertStatus::BadLayout:
            inputError(what + "a damaged certificate container (its sections reach past its end)" +
                       todo);
    }
    // A second stage, since an intact digest and layout do not show that the certificate parses or
    // that the key belongs to it. Without it such a container would be noticed only once the
    // feedback is queued and a connection is tried.
    const QxfbTlsIdentityRef identity = qx_fb_decodeTlsIdentity(cert.data(), n);
    if (!identity) inputError(what + "out of memory while decoding the certificate container");
    if (!qx_fb_tlsIdentityUsable(identity.get())) {
        inputError(what +
                   "the container's client certificate or key can not be used (not a certificate "
                   "or key, or the key does not belong to the certificate)" +
                   todo);
    }
}

// The certificate comes first, as it is needed by every kind of run; a flush needs nothing else
// and returns after it.
Inputs openInputs(const Settings &s) {
    Inputs in;
    in.cert = readWhole("--cert", s.cert, kMaxCertSize);
    if (in.cert.empty()) inputError("--cert " + s.cert + ": empty file");
    checkContainer(s.cert, in.cert);
    if (s.flush) return in;
    if (s.blob) {
        if (*s.blob == "-") {
            struct stat st;
            // fstat fails when the tool was started with descriptor 0 closed. This runs before the
            // --file inputs are opened, as one of them could otherwise be given the free number 0
            // and be read as the BLOB.
            if (fstat(0, &st) != 0) inputError("--blob -: standard input is closed");
            in.blobFd = 0;
            in.blobName = "standard input";
        } else {
            FileInput f = openInput("--blob", *s.blob, true);
            in.blobFd = f.fd;
            in.blobName = *s.blob;
        }
    }
    for (const std::string &path : s.files) {
        FileInput f = openInput("--file", path, false);
        // One empty attachment does not stop the others: it is left out with a warning, which also
        // appears with --quiet. An empty dump file or empty dump data is an error instead.
        if (f.size == 0) {
            say("warning: --file " + path + " is empty and is left out");
            close(f.fd);
            continue;
        }
        in.files.push_back(f);
    }
    if (!s.dumpFile.empty()) {
        FileInput f = openInput("--dump-file", s.dumpFile, false);
        // Opened only to check that it can be read and to learn its size. The engine gets this
        // file by its path, so the descriptor is not needed any more.
        close(f.fd);
        if (f.size == 0) inputError("--dump-file " + s.dumpFile + ": empty file");
        in.dumpFileSize = f.size;
        in.dumpData = readWhole("--dump-data", s.dumpData, kMaxDumpSize);
        if (in.dumpData.empty()) inputError("--dump-data " + s.dumpData + ": empty file");
    }
    // Reached when the only content was --file and all of those files were empty. parseSettings
    // could not see that, as it counts names and not bytes.
    if (!s.blob && in.files.empty() && s.dumpFile.empty()) inputError("nothing to send: every --file is empty");
    return in;
}

// Creates the missing folders from the top down. "/a/b" splits into "", "a" and "b": the empty
// part is skipped and leaves the leading slash, then /a and /a/b are made. New folders are open to
// the owner only; existing ones keep their mode.
void makeFolders(const std::string &path) {
    std::string at;
    for (const std::string &part : splitList(path, '/')) {
        at += part;
        if (!at.empty() && mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
            inputError("--workdir " + path + ": " + std::strerror(errno));
        }
        at += '/';
    }
    // mkdir also answers EEXIST when the name belongs to a regular file, so only this check shows
    // that the path really is a folder.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        inputError("--workdir " + path + ": not a folder");
    }
}

// ---------------------------------------------------------------------------
// What the engine's callbacks see. They carry no user pointer, so this is one
// process-wide record; every field is guarded by `mu`, which is never held
// while an engine function is called (the engine calls the log writer with
// its own locks held).

enum class Verdict { Pending, Delivered, Failed };

// One package file of the run, named by its ID. The verdict leaves Pending once:
// settleVanishedLocked skips entries that already have one.
struct Watched {
    std::string id;
    Verdict verdict = Verdict::Pending;
    bool tooLarge = false;  // the server refused it as too large
    std::string reason;
};

struct Monitor {
    std::mutex mu;
    bool verbose = false;
    bool quiet = false;
    std::string workdir;
    // Main thread: first ERROR line since the current engine call began.
    std::string callError;
    // Service thread.
    std::string stepError;     // first ERROR line of the running step
    int lastOutcome = 0;       // outcome of the latest step whose callback ran; 0 none yet
    std::string lastError;     // the first ERROR line of that step
    bool watching = false;     // the watch list is complete (after the send)
    bool finished = false;     // the run is over: no more progress lines
    std::vector<Watched> watched;
    int rounds = 0;            // batch activations while something was pending
    bool offHoursShown = false;
    // The start's rebuild: packages deleted because their tag check failed,
    // and whether every tag failed its digest (another build's info key).
    unsigned long removedBad = 0;
    bool anotherKey = false;
};

Monitor gMon;
// Set by run in the thread that calls the engine and false in all others. It sorts ERROR lines
// into callError or stepError, so that a failed transfer in the background is not shown as the
// reason for a failed call, or the other way round.
thread_local bool tMainThread = false;
// True only during QX_FB_sendFbData. Being per thread, it leaves lines that the service logs at
// the same moment out of the capture.
thread_local bool tCapturing = false;

// The caller must already hold gMon.mu, as with the other names ending in Locked. std::mutex is
// not recursive, so locking it here again would hang the callbacks.
bool pendingLocked() {
    for (const Watched &w : gMon.watched) {
        if (w.verdict == Verdict::Pending) return true;
    }
    return false;
}

// Reads gMon.workdir, which run has made an absolute path; called with gMon.mu held.
std::string pkgPath(const std::string &id) { return gMon.workdir + "/" + id; }

// Settles every watched package that has left the folder, by the outcome of
// the latest step whose callback ran while it was still there.
void settleVanishedLocked() {
    for (Watched &w : gMon.watched) {
        if (w.verdict != Verdict::Pending) continue;
        // The missing file is the one sign that a package has been settled. While it exists the
        // entry stays pending, even after failed attempts.
        if (access(pkgPath(w.id).c_str(), F_OK) == 0) continue;
        // Comes before the outcome, which speaks for the whole step and would not name this
        // reason.
        if (w.tooLarge) {
            w.verdict = Verdict::Failed;
            w.reason = "the server refused it as too large: " + describeCode(QX_FB_ERR_NET_TOO_LARGE);
        } else if (gMon.lastOutcome == 1) {
            w.verdict = Verdict::Delivered;
        } else if (gMon.lastOutcome == -1) {
            w.verdict = Verdict::Failed;
            w.reason = "dropped by the engine after a failed attempt (--retries used up)";
            if (!gMon.lastError.empty()) w.reason += ": " + gMon.lastError;
        } else {
            // With the outcome still 0 no transfer step has reported yet, so the package can not
            // be called delivered.
            w.verdict = Verdict::Failed;
            w.reason = "removed from the working folder without a transfer";
        }
    }
}

// "[ERROR] Performing BLOB transfer for 1 package(s) is failed! (2007, -801)"
// becomes "QX_FB_ERR_NET_TRANSFER (-801): libcurl: Couldn't connect to server
// (7): Performing BLOB transfer for 1 package(s) is failed!".
std::string explainEngineLine(const std::string &line) {
    std::string text = line;
    const size_t tagEnd = text.find("] ");
    // Removes a leading level tag such as "[ERROR] ".
    if (!text.empty() && text[0] == '[' && tagEnd != std::string::npos) text.erase(0, tagEnd + 2);
    const size_t open = text.rfind(" (");
    if (open == std::string::npos || text.back() != ')') return text;
    // Drops the two characters " (" before and the one ")" after: in "x (5)" the size is 5 and
    // open is 1, which leaves one character from index 3 - 0 on, the "5".
    const std::string inner = text.substr(open + 2, text.size() - open - 3);
    std::vector<long> numbers;
    for (const std::string &part : splitList(inner, ',')) {
        const std::string p = trim(part);
        char *end = nullptr;
        const long v = std::strtol(p.c_str(), &end, 10);
        // One part that is not a whole number means that the parentheses are ordinary text, and
        // the line is returned with them.
        if (p.empty() || *end != '\0') return text;
        numbers.push_back(v);
    }
    std::string out;
    // The list can not be empty here: splitList gives at least one part, and an empty part has
    // already returned above.
    const long code = numbers.back();
    if (code < 0) out = describeCode(static_cast<int32_t>(code)) + ": ";
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        const long d = numbers[i];
        // The numbers before the last carry details by range: 2007 becomes libcurl error 7 and
        // 4404 becomes HTTP status 404. Numbers outside both ranges add nothing to the text.
        if (d >= 2000 && d < 3000) {
            out += format("libcurl: %s (%ld): ", curl_easy_strerror(static_cast<CURLcode>(d - 2000)), d - 2000);
        } else if (d >= 4000 && d < 5000) {
            out += format("HTTP status %ld: ", d - 4000);
        }
    }
    return out + text.substr(0, open);
}

bool startsWith(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// A package the service transfers: "b.", "f." or "m." and 40 characters.
bool isMainPackage(const std::string &id) {
    return id.size() == 42 && (startsWith(id, "b.") || startsWith(id, "f.") || startsWith(id, "m."));
}

// The text between `before` and `after` when `s` is exactly before + X + after.
std::optional<std::string> between(const std::string &s, const char *before, const char *after) {
    const size_t b = std::strlen(before);
    const size_t a = std::strlen(after);
    // The length test keeps the prefix and the suffix from overlapping and the subtractions from
    // wrapping. The rest must match at both ends, so a reworded engine message is simply not
    // recognised.
    if (s.size() < a + b || !startsWith(s, before) || s.compare(s.size() - a, a, after) != 0) return {};
    return s.substr(b, s.size() - a - b);
}

// INFO lines must pass even without --verbose, because onLogWrite reads package IDs, rounds and
// refusals from them. Raising the filter to errors only would leave the watch list empty after a
// send.
int onLogFilter(int level, const char *, int, const char *) {
    return level <= QX_FB_LOG_INFO || gMon.verbose ? 1 : 0;
}

int onLogWrite(int level, const char *function, const char *file, int line, const char *module, int,
               const char *message, int length) {
    // Built from the given length, so the message need not end with a NUL; a length of 0 or less
    // gives an empty text.
    const std::string text(message, length > 0 ? static_cast<size_t>(length) : 0);
    std::lock_guard<std::mutex> lock(gMon.mu);
    if (gMon.verbose) {
        std::fprintf(stderr, "%s: %s %s:%d %s: %s\n", kProg, module != nullptr ? module : "",
                     file != nullptr ? file : "", line, function != nullptr ? function : "", text.c_str());
    }
    if (level <= QX_FB_LOG_ERROR) {
        std::string &slot = tMainThread ? gMon.callError : gMon.stepError;
        // Later lines do not replace the first. The slot is emptied by beginCall for the main
        // thread and by onPostFeedback1 for the service.
        if (slot.empty()) slot = text;
        if (tMainThread && text.find("failed their tag check and have been deleted") != std::string::npos) {
            // The count of deleted packages follows directly after the tag, and strtoul stops at
            // the first character that is no digit. Several such lines add up.
            gMon.removedBad += std::strtoul(text.c_str() + std::strlen("[ERROR] "), nullptr, 10);
            gMon.anotherKey = text.find("another info key") != std::string::npos;
        }
    }
    if (level != QX_FB_LOG_INFO) return 0;
    if (tCapturing) {
        // Logged once the package file exists, before the send registers it
        // with the service: no step can have settled it yet.
        auto id = between(text, "[INFO] Feedback package (", ") has been successfully generated!");
        if (id && isMainPackage(*id)) gMon.watched.push_back(Watched{*id, Verdict::Pending, false, ""});
        return 0;
    }
    // Below are progress lines of the service. They count only between the completed watch list
    // and the end of the wait; the main thread's own INFO lines are skipped.
    if (tMainThread || !gMon.watching || gMon.finished) return 0;
    if (text == "[INFO] Batch process has been successfully activated!") {
        // A round with nothing left to deliver is neither counted nor announced, so the numbers
        // shown are attempts for this run's packages.
        if (pendingLocked()) {
            ++gMon.rounds;
            if (!gMon.quiet) say(gMon.rounds == 1 ? "sending" : format("retrying (round %d)", gMon.rounds));
        }
    } else if (text == "[INFO] Network is suspended during off-hours!") {
        // Said once per run, since the engine may log the line again in later rounds.
        if (!gMon.offHoursShown && !gMon.quiet) say("waiting: network traffic is suspended during off-hours");
        gMon.offHoursShown = true;
    } else if (auto id = between(text, "[INFO] File (", ") is too large and discarded directly!")) {
        // Only marks the package. The verdict is given by settleVanishedLocked when the file is
        // gone.
        for (Watched &w : gMon.watched) {
            if (w.id == *id) w.tooLarge = true;
        }
    }
    return 0;
}

// Called by the service thread after every transfer step, before the step's
// packages are deleted, kept or dropped.
int onPostFeedback1(int outcome) {
    std::lock_guard<std::mutex> lock(gMon.mu);
    // Must run before the outcome is replaced. If step 1 delivered package A and step 2 fails for
    // package B, A may be found missing only in this second call; judged by the new -1 it would be
    // reported as dropped.
    settleVanishedLocked();  // what the previous step settled
    gMon.lastOutcome = outcome;
    gMon.lastError = gMon.stepError.empty() ? "" : explainEngineLine(gMon.stepError);
    // Emptied so that the next step starts with no reason; otherwise an old error would be shown
    // for a later failure.
    gMon.stepError.clear();
    if (outcome == -1 && gMon.watching && !gMon.finished && !gMon.quiet && pendingLocked()) {
        say("attempt failed: " + (gMon.lastError.empty() ? std::string("no reason given") : gMon.lastError));
    }
    return 0;
}

// Has to run right before each engine call that is reported through callFailure. Without it the
// first ERROR line of an earlier call would still fill the slot and be shown as the reason.
void beginCall() {
    std::lock_guard<std::mutex> lock(gMon.mu);
    gMon.callError.clear();
}

// "what: QX_FB_ERR_X (-N): the engine's first error line".
std::string callFailure(const std::string &what, int32_t rc) {
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(gMon.mu);
        reason = gMon.callError;
    }
    std::string line = what + ": " + describeCode(rc);
    if (!reason.empty()) {
        std::string explained = explainEngineLine(reason);
        // explainEngineLine puts the code in front when the log line carries one. If it is the
        // code already shown it is cut off here; a different one stays, as it tells more about the
        // cause.
        const std::string dup = describeCode(rc) + ": ";
        if (startsWith(explained, dup.c_str())) explained.erase(0, dup.size());
        line += ": " + explained;
    }
    return line;
}

// ---------------------------------------------------------------------------
// The engine session: released in reverse order on every path.

volatile sig_atomic_t gInterrupted = 0;

// A signal handler may not take a mutex or use stdio, so it only sets the flag that
// waitForDelivery polls.
void onInterrupt(int) { gInterrupted = 1; }

// Holds what has been set up so far, in the order init, allocCtx, options, startService,
// createHandle. A step that fails reports itself, stores the exit status and returns false; run
// then returns, and the destructor releases just what was reached. It must not be destroyed while
// gMon.mu is held, because the engine may log during the shutdown and onLogWrite takes that mutex.
class Session {
public:
    ~Session() { close(); }

    bool init() {
        (void)QX_FB_initLog(1, onLogWrite, onLogFilter);
        beginCall();
        // The log writer is installed before this call, so an ERROR line logged during the
        // initialisation can be given as the reason.
        const int32_t rc = QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr);
        if (rc != QX_FB_OK) return fail("initialising the engine", rc);
        inited_ = true;
        return true;
    }

    // Waits up to `waitSeconds` for a folder that another run still uses.
    bool allocCtx(const std::string &workdir, uint32_t waitSeconds, bool quiet) {
        // A steady clock, so setting the system time neither shortens nor lengthens the wait. With
        // 0 seconds the folder is tried once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
        bool told = false;
        for (;;) {
            beginCall();
            const int32_t rc = QX_FB_allocCtx(workdir.c_str(), &ctx_);
            if (rc == QX_FB_OK) return true;
            // Keeps close from freeing a context after a failed allocation.
            ctx_ = nullptr;
            // Only a folder in use can change by waiting; any other code is reported at once.
            if (rc != QX_FB_ERR_FOLDER_IN_USE || std::chrono::steady_clock::now() >= deadline) {
                return fail("opening the working folder " + workdir, rc);
            }
            if (!told && !quiet) say("waiting: the working folder is in use by another run");
            told = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    // Option values were checked before; a refusal of the engine is still a
    // bad input when it is about the value.
    bool setOpt(uint32_t id, const char *what, const void *data, uint32_t size) {
        beginCall();
        const int32_t rc = QX_FB_setCtxOpt(ctx_, id, data, size);
        if (rc == QX_FB_OK) return true;
        const bool input = rc == QX_FB_ERR_OPTION_DATA || rc == QX_FB_ERR_OPTION_SIZE ||
                           rc == QX_FB_ERR_OPTION_RANGE || rc == QX_FB_ERR_GUID_FORMAT ||
                           rc == QX_FB_ERR_PARENT_GUID_FORMAT;
        return fail(std::string("setting ") + what, rc, input ? kExitUsage : kExitEngine);
    }
    // The address of the parameter is valid for the length of the call.
    bool setNum(uint32_t id, const char *what, uint32_t value) { return setOpt(id, what, &value, sizeof value); }

    bool startService() {
        beginCall();
        const int32_t rc = QX_FB_startService(ctx_);
        if (rc != QX_FB_OK) return fail("starting the feedback service", rc);
        started_ = true;
        return true;
    }

    bool createHandle() {
        beginCall();
        const int32_t rc = QX_FB_createHandle(ctx_, &handle_);
        if (rc != QX_FB_OK) {
            // Reset after a failure, so that destroyHandle has nothing to release.
            handle_ = nullptr;
            return fail("creating a feedback handle", rc);
        }
        return true;
    }

    // A failure of a handle call: bad-input codes give status 1.
    bool handleCall(const std::string &what, int32_t rc) {
        if (rc == QX_FB_OK) return true;
        const bool input = rc == QX_FB_ERR_INVALID_PARAM || rc == QX_FB_ERR_NOT_NULL_ENDED ||
                           rc == QX_FB_ERR_PROP_TOO_LONG || rc == QX_FB_ERR_PROP_FORMAT ||
                           rc == QX_FB_ERR_DATA_SIZE || rc == QX_FB_ERR_FILE_TOO_LARGE;
        return fail(what, rc, input ? kExitUsage : kExitEngine);
    }

    // Destroying a handle discards whatever it holds that was not sent.
    void destroyHandle() {
        if (handle_ != nullptr) (void)QX_FB_destroyHandle(&handle_);
        handle_ = nullptr;
    }

    // The handle and the service both belong to the context, and the context to the initialised
    // engine, hence this order. Each step clears its own mark, so a second call, such as the one
    // from the destructor, does nothing.
    void close() {
        destroyHandle();
        if (started_) (void)QX_FB_stopService(ctx_);
        started_ = false;
        if (ctx_ != nullptr) (void)QX_FB_freeCtx(&ctx_);
        ctx_ = nullptr;
        if (inited_) (void)QX_FB_uninitEng();
        inited_ = false;
    }

    QX_FB_CTX *ctx() const { return ctx_; }
    FbHandle *handle() const { return handle_; }
    int status() const { return status_; }

private:
    // Returns false so that a caller can report and leave in one statement. It reads the reason
    // recorded for the last call, so it has to run before the next beginCall.
    bool fail(const std::string &what, int32_t rc, int status = kExitEngine) {
        say(callFailure(what, rc));
        status_ = status;
        return false;
    }

    bool inited_ = false;
    bool started_ = false;
    QX_FB_CTX *ctx_ = nullptr;
    FbHandle *handle_ = nullptr;
    int status_ = kExitEngine;
};

// Runs between allocCtx and startService and stops at the first refusal, which the Session has
// then already reported.
bool configure(Session &se, const Settings &s, bool noWait) {
    // Zeroed, so the host name copied in without its terminator is still followed by a NUL.
    FBS_INFO fbs{};
    std::memcpy(fbs.host, s.server.data(), s.server.size());
    fbs.port = s.port;
    if (!se.setOpt(QX_FB_CTX_OPT_FBS_INFO, "the server", &fbs, sizeof fbs)) return false;
    const std::string guid = s.guid;
    // The size includes the terminating NUL, as it does for the other texts handed to the engine
    // in this file.
    if (!se.setOpt(QX_FB_CTX_OPT_GUID, "the GUID", guid.c_str(), static_cast<uint32_t>(guid.size() + 1))) {
        return false;
    }
    // Without a proxy the option is not set at all.
    if (s.proxy.type != QX_FB_PROXY_NONE &&
        !se.setOpt(QX_FB_CTX_OPT_PROXY_INFO, "the proxy", &s.proxy, sizeof s.proxy)) {
        return false;
    }
    if (s.dnsTimeout && !se.setNum(QX_FB_CTX_OPT_DNS_TIMEOUT, "--dns-timeout", *s.dnsTimeout)) return false;
    if (s.connTimeout && !se.setNum(QX_FB_CTX_OPT_FBS_CONN_TIMEOUT, "--connect-timeout", *s.connTimeout)) {
        return false;
    }
    if (s.transTimeout && !se.setNum(QX_FB_CTX_OPT_FBS_TRANS_TIMEOUT, "--transfer-timeout", *s.transTimeout)) {
        return false;
    }
    if (s.rateLimit && !se.setNum(QX_FB_CTX_OPT_RATE_LIMIT, "--rate-limit", *s.rateLimit)) return false;
    if (s.batchPoolSize && !se.setNum(QX_FB_CTX_OPT_BATCH_POOL_SIZE, "--batch-pool-size", *s.batchPoolSize)) {
        return false;
    }
    // Passed even at their defaults, like --retries below: the values shown in the help are the
    // tool's, so they must not depend on those of the engine.
    if (!se.setNum(QX_FB_CTX_OPT_OFF_HOUR, "--off-hours", s.offHours)) return false;
    if (!se.setNum(QX_FB_CTX_OPT_NET_RETRY_NUM, "--retries", s.retries)) return false;
    if (!s.parentGuidsConfig.empty()) {
        std::string list;
        for (const std::string &g : s.parentGuidsConfig) list += (list.empty() ? "" : ",") + g;
        if (!se.setOpt(QX_FB_CTX_OPT_PARENT_GUID, "--parent-guid", list.c_str(),
                       static_cast<uint32_t>(list.size() + 1))) {
            return false;
        }
    }
    // Every send wakes the service at once, and the timer repeats failed
    // attempts. A run that does not wait keeps the service asleep, so that
    // no transfer starts only to be cut short by the stop.
    if (!se.setNum(QX_FB_CTX_OPT_BATCH_ENTRY_NUM, "the batch entry number", noWait ? 1000 : 1)) return false;
    if (!se.setNum(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, "--retry-interval", noWait ? 0 : s.retryInterval)) {
        return false;
    }
    // The data of this option is the function pointer itself, not the address of a variable
    // holding it. A run that does not wait judges no packages and needs no outcomes.
    if (!noWait && !se.setOpt(QX_FB_CTX_OPT_POST_FEEDBACK_FUNC1, "the post-feedback callback",
                              reinterpret_cast<const void *>(&onPostFeedback1), sizeof(void *))) {
        return false;
    }
    return true;
}

// Streams the BLOB into the handle. false on a read or engine failure
// (reported; *status set).
bool addBlob(Session &se, const Inputs &in, int *status) {
    // Static to keep 64 KiB off the stack; only the main thread comes here.
    static uint8_t buf[65536];
    for (;;) {
        // The data goes to the engine block by block, so a pipe of unknown length can be sent
        // without being held in the tool's memory.
        const ssize_t n = read(in.blobFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            say("--blob " + in.blobName + ": " + std::strerror(errno));
            *status = kExitUsage;
            return false;
        }
        if (n == 0) break;
        beginCall();
        if (!se.handleCall("adding the BLOB",
                           QX_FB_addFbData(se.handle(), QX_FB_DATA_BLOB, buf, static_cast<uint32_t>(n)))) {
            *status = se.status();
            return false;
        }
    }
    beginCall();
    // Ends the BLOB after the last block; no data goes with this call.
    if (!se.handleCall("closing the BLOB", QX_FB_addFbData(se.handle(), QX_FB_DATA_BLOB_END, nullptr, 0))) {
        *status = se.status();
        return false;
    }
    return true;
}

// Fills the handle and sends it; the packages written join the watch list
// (through the log writer). false on failure (reported; *status set); the caller then
// destroys the handle, which discards what it holds.
bool composeAndSend(Session &se, const Settings &s, const Inputs &in, int *status) {
    if (!se.createHandle()) {
        *status = se.status();
        return false;
    }
    // The engine call is written as the argument rc and so runs before this body. That is why
    // beginCall stands as a statement of its own ahead of each use: inside the lambda it would
    // clear the very error line about to be shown.
    auto call = [&](const std::string &what, int32_t rc) {
        if (se.handleCall(what, rc)) return true;
        *status = se.status();
        return false;
    };
    for (size_t id = 0; id < kPropCount; ++id) {
        // An unset property is not passed; an empty one is, as a text of one NUL.
        if (!s.props[id]) continue;
        const std::string &v = *s.props[id];
        beginCall();
        if (!call(std::string("setting ") + kProps[id].key,
                  QX_FB_setHandleProp(se.handle(), static_cast<uint32_t>(id), v.c_str(),
                                      static_cast<uint32_t>(v.size() + 1)))) {
            return false;
        }
    }
    // The list is already merged and its order is kept. A name may come up more than once, with
    // one call for each.
    for (const Header &h : s.headersConfig) {
        const std::string data = h.name + "=" + h.value;
        beginCall();
        if (!call("setting header X-" + h.name,
                  QX_FB_setHandleProp(se.handle(), QX_FB_HANDLE_PROP_X_HEADER, data.c_str(),
                                      static_cast<uint32_t>(data.size() + 1)))) {
            return false;
        }
    }
    if (in.blobFd >= 0 && !addBlob(se, in, status)) return false;
    for (const FileInput &f : in.files) {
        // The engine takes the address of a 32-bit descriptor, so the number is copied into a
        // variable of exactly that type.
        const int32_t fd = f.fd;
        beginCall();
        if (!call("adding --file " + f.path, QX_FB_addFbData(se.handle(), QX_FB_DATA_FILE_BY_FD, &fd, sizeof fd))) {
            return false;
        }
    }
    if (!s.dumpFile.empty()) {
        beginCall();
        if (!call("adding the memory dump",
                  QX_FB_addFbMemoryDump(se.handle(), QX_FB_DUMP_FILE_BY_PATH, s.dumpFile.c_str(),
                                        static_cast<uint32_t>(s.dumpFile.size() + 1), QX_FB_DUMP_DATA_BY_CNT,
                                        in.dumpData.data(), static_cast<uint32_t>(in.dumpData.size())))) {
            return false;
        }
    }
    beginCall();
    tCapturing = true;
    const int32_t rc = QX_FB_sendFbData(se.handle(), 0);
    // Reset before the result is looked at, so a failed send does not leave the capture switched
    // on.
    tCapturing = false;
    if (!call("sending the feedback", rc)) return false;
    // The handle is not needed for the wait: delivery is followed by the package files, not by the
    // handle.
    se.destroyHandle();
    return true;
}

// A time of the queue status as UTC text, "never" for 0.
std::string statusTime(int64_t t) {
    if (t == 0) return "never";
    const time_t tt = static_cast<time_t>(t);
    struct tm utc;
    char text[32];
    // Falls back to the plain number when time_t can not hold the value, when gmtime_r fails, or
    // when the text does not fit, in which case strftime returns 0.
    if (static_cast<int64_t>(tt) != t || gmtime_r(&tt, &utc) == nullptr ||
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0) {
        return format("%lld", static_cast<long long>(t));
    }
    return text;
}

// With -v: what the engine says of its queue (QX_FB_CTX_OPT_QUEUE_STATUS).
void sayQueueStatus(QX_FB_CTX *ctx) {
    QX_FB_QUEUE_STATUS st;
    // Tells the engine how much room st offers.
    uint32_t size = sizeof st;
    beginCall();
    const int32_t rc = QX_FB_getCtxOpt(ctx, QX_FB_CTX_OPT_QUEUE_STATUS, &st, &size);
    if (rc != QX_FB_OK) {
        // Only reported: a missing status does not change the exit status of the run.
        say(format("queue status: not available (%d)", rc));
        return;
    }
    // The texts made by format and statusTime are temporaries that live until the end of this full
    // expression, so their c_str() pointers hold while the line is built.
    say(format("queue status: %u package(s), %llu byte(s), oldest %lld s; %u consecutive failed "
               "step(s), last failure %s%s, last delivery %s",
               st.entries, static_cast<unsigned long long>(st.bytes),
               static_cast<long long>(st.oldestAge), st.failedSteps,
               st.lastFailureCode == 0 ? "" : format("%d at ", st.lastFailureCode).c_str(),
               statusTime(st.lastFailureTime).c_str(), statusTime(st.lastDeliveryTime).c_str()));
}

// The main packages ("b.", "f.", "m.") in the folder.
std::vector<std::string> listQueued(const std::string &workdir) {
    std::vector<std::string> ids;
    DIR *dir = opendir(workdir.c_str());
    if (dir == nullptr) return ids;
    while (const struct dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        // Other files in the folder are ignored; only these names are waited for in a flush.
        if (isMainPackage(name)) ids.push_back(name);
    }
    closedir(dir);
    return ids;
}

// Runs the service until every watched package is settled, the time is up
// or the run is interrupted. Returns the exit status.
int waitForDelivery(const Settings &s, bool flush) {
    // The time limit starts here, so waiting for the folder and composing the feedback do not
    // count against it.
    const auto start = std::chrono::steady_clock::now();
    struct sigaction sa{};
    // Until this point a signal ends the process in the default way. The handlers are not removed
    // afterwards, so a Ctrl-C during the shutdown only sets the flag and does not cut it short.
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    size_t total = 0;
    size_t delivered = 0;
    std::vector<std::string> failures;
    bool timedOut = false;
    for (;;) {
        {
            // Held for this block only. The service's callbacks need the mutex, so holding it
            // through the sleep would block the very transfers waited for.
            std::lock_guard<std::mutex> lock(gMon.mu);
            settleVanishedLocked();
            // Asked before the interrupt and the time limit, so a package seen to have gone in the
            // last pass still counts.
            if (!pendingLocked()) break;
        }
        if (gInterrupted != 0) break;
        if (s.timeout != 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(s.timeout)) {
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::lock_guard<std::mutex> lock(gMon.mu);
    // From here on onLogWrite and onPostFeedback1 print no more progress, so nothing follows the
    // final message while the service is being stopped.
    gMon.finished = true;
    for (const Watched &w : gMon.watched) {
        ++total;
        if (w.verdict == Verdict::Delivered) ++delivered;
        if (w.verdict == Verdict::Failed) failures.push_back(w.id + " " + w.reason);
    }
    // With three packages, one delivered and one failed, one is left pending. The failure is
    // tested first, so such a run returns 3, not 2.
    const size_t pending = total - delivered - failures.size();
    for (const std::string &f : failures) say("failed: package " + f);
    if (!failures.empty()) return kExitEngine;
    if (pending == 0) {
        if (!s.quiet) {
            say(flush ? format("delivered %zu package(s); the working folder is empty", total)
                      : format("delivered (%zu package(s))", total));
        }
        return kExitDelivered;
    }
    const std::string what = flush ? format("%zu of %zu package(s)", pending, total) : std::string("the feedback");
    if (timedOut) {
        say(format("not delivered within %u s: %s stays queued in %s for the next run", s.timeout, what.c_str(),
                   s.workdir.c_str()));
    } else {
        say(format("interrupted: %s stays queued in %s for the next run", what.c_str(), s.workdir.c_str()));
    }
    // The mutex is released on return, before run asks the engine for its queue status.
    return kExitQueued;
}

// Takes a copy because the working folder is replaced by its resolved path. Up to the Session
// below errors end the process; after it they return a status, so that the engine is shut down.
int run(Settings s) {
    const Inputs in = openInputs(s);
    makeFolders(s.workdir);
    // realpath needs an existing path, so the folder is created first. The engine, the watch list
    // and the messages then share one absolute path.
    char *resolved = realpath(s.workdir.c_str(), nullptr);
    if (resolved == nullptr) inputError("--workdir " + s.workdir + ": " + std::strerror(errno));
    s.workdir = resolved;
    std::free(resolved);
    {
        std::lock_guard<std::mutex> lock(gMon.mu);
        gMon.verbose = s.verbose;
        gMon.quiet = s.quiet;
        gMon.workdir = s.workdir;
    }
    // Set before the first engine call, as otherwise its ERROR lines would be filed under the
    // service's steps and callFailure would have no reason to show.
    tMainThread = true;

    // Declared after the inputs and so destroyed before them: the certificate and dump buffers
    // outlive the engine session.
    Session se;
    if (!se.init()) return se.status();
    // --timeout 0 means no limit for the delivery; a folder held by another run is still given up
    // after 60 seconds.
    if (!se.allocCtx(s.workdir, s.timeout == 0 ? 60 : s.timeout, s.quiet)) return se.status();
    if (!se.setOpt(QX_FB_CTX_OPT_CERT, "the certificate container", in.cert.data(),
                   static_cast<uint32_t>(in.cert.size()))) {
        return se.status();
    }
    if (!configure(se, s, s.noWait)) return se.status();

    // Sizes against the engine's limit, before anything is queued.
    uint32_t limit = 0;
    beginCall();
    // If the engine gives no limit this check is left out, and the calls that add the data report
    // a refusal. The BLOB is not covered, as its length is not known before it is read.
    if (QX_FB_getFbSizeLimit(se.ctx(), &limit) == QX_FB_OK) {
        for (const FileInput &f : in.files) {
            if (f.size > limit) {
                say(format("--file %s: %llu bytes, more than the size limit of %u bytes", f.path.c_str(),
                           static_cast<unsigned long long>(f.size), limit));
                return kExitUsage;
            }
        }
        if (in.dumpFileSize > limit) {
            say(format("--dump-file %s: more than the size limit of %u bytes", s.dumpFile.c_str(), limit));
            return kExitUsage;
        }
        if (in.dumpData.size() > limit) {
            say(format("--dump-data %s: more than the size limit of %u bytes", s.dumpData.c_str(), limit));
            return kExitUsage;
        }
    }

    // The service is started before the feedback is composed. Its start is also what fills
    // removedBad, which the flush below reads.
    if (!se.startService()) return se.status();

    if (s.flush) {
        // No step runs before the first timer round, so nothing has left the
        // folder since the service found it.
        const std::vector<std::string> ids = listQueued(s.workdir);
        unsigned long removed;
        bool anotherKey;
        {
            // Copied under the lock, so that the messages can be written without holding it.
            std::lock_guard<std::mutex> lock(gMon.mu);
            removed = gMon.removedBad;
            anotherKey = gMon.anotherKey;
        }
        if (removed > 0) {
            // Always said, also with --quiet: feedback was lost before this run.
            say(format("removed %lu package file(s) that failed their tag check%s", removed,
                       anotherKey ? "; they were probably written by a build with another info key "
                                    "(QXFB_INFO_KEY)"
                                  : ""));
        }
        if (ids.empty()) {
            if (!s.quiet) say("nothing is queued in " + s.workdir);
            // An empty queue is no success if it is empty because damaged packages were deleted at
            // the start.
            return removed > 0 ? kExitEngine : kExitDelivered;
        }
        if (!s.quiet) say(format("flushing %zu queued package(s) from %s", ids.size(), s.workdir.c_str()));
        // Held to the end of the branch, so the service thread sees either no watch list or the
        // complete one.
        std::lock_guard<std::mutex> lock(gMon.mu);
        // These packages were written by earlier runs and not logged in this one, so their IDs
        // come from the folder instead of the log.
        for (const std::string &id : ids) gMon.watched.push_back(Watched{id, Verdict::Pending, false, ""});
        gMon.watching = true;
    } else {
        int status = kExitEngine;
        if (!composeAndSend(se, s, in, &status)) {
            se.destroyHandle();
            return status;
        }
        std::lock_guard<std::mutex> lock(gMon.mu);
        // The list was filled during the send; from now on the service's progress lines are shown.
        gMon.watching = true;
        if (!s.quiet) say(format("queued: %zu package(s) in %s", gMon.watched.size(), s.workdir.c_str()));
    }
    // Returning lets the Session stop the service; the packages stay in the folder for a later
    // run.
    if (s.noWait) {
        if (s.verbose) sayQueueStatus(se.ctx());
        return kExitDelivered;
    }
    int status = waitForDelivery(s, s.flush);
    // Asked here because the context goes away with the Session when this function returns.
    if (s.verbose) sayQueueStatus(se.ctx());
    if (s.flush && status == kExitDelivered) {
        std::lock_guard<std::mutex> lock(gMon.mu);
        // Everything still queued was delivered, but packages deleted at the start were not, so
        // the flush as a whole does not count as a success.
        if (gMon.removedBad > 0) status = kExitEngine;
    }
    return status;
}

}  // namespace

// parseSettings ends the process itself when a setting is bad or missing, so run starts with a
// complete set.
int main(int argc, char **argv) {
    const Settings s = parseSettings(argc, argv);
    return run(s);
}
