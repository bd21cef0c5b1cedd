// Header lines of a feedback handle on arbitrary operations, checked against
// a simple model (the list of key/value lines in the order set):
// - property set and get (IDs 0-11 replace their line, SID at most 128
//   bytes), X- headers (added, or all removed by an empty value), through
//   the exported functions with the frame's checks;
// - after every operation the buffer is the padding line followed by one
//   "key=escaped value" line per model entry, zero-filled behind its end,
//   and the required-property flags match the model;
// - the header block form: decrypted, it is the header text plus its tail
//   with the leading (U + tail) mod 8 bytes dropped;
// - a backup followed by any changes and a restore gives back the header
//   and flags exactly.
//
// Input: a sequence of operations, each an opcode byte then its bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/fuzz_reader.h"
#include "qxfb_crypt.h"
#include "qxfb_handle.h"
#include "qxfbeng.h"

namespace {

// The index is the property ID that opSet and opGet pass to the engine, so the order is fixed. The
// first five entries are also the ones requiredFlags turns into bits.
const char *const kKeys[] = {"SID", "PID", "PVer", "PLC", "PPf", "OSName",
                             "OSVer", "MID", "MVer", "IPList", "MACList", "ICat"};
constexpr uint32_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

using Lines = std::vector<std::pair<std::string, std::string>>;

// Aborting is what makes the fuzzer report the input and keep it as a crash, so a failed check
// never returns to its caller.
void fail(const char *what) {
    fprintf(stderr, "header_fuzz: %s\n", what);
    abort();
}

// opSet calls this with "X-" already in front of the key, so the text "=v" gives the key "X-",
// which passes. A space, a NUL or any byte above 127 refuses the key.
bool validKey(const std::string &k) {
    if (k.empty()) return false;
    for (unsigned char c : k) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-')) {
            return false;
        }
    }
    return true;
}

// The percent sign is escaped as well, so that a value holding the three characters "%0A" ("%250A"
// when escaped) stays distinct from one holding a real newline ("%0A").
std::string escape(const std::string &v) {
    std::string out;
    for (char c : v) {
        if (c == '%') {
            out += "%25";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            out += c;
        }
    }
    return out;
}

// The model keeps values unescaped, and escaping happens only here. The padding line is exactly 8
// bytes, so the up to 7 bytes that opBlock drops from the front are all spaces and never header
// text.
std::string render(const Lines &lines) {
    std::string text = "       \n";
    for (const auto &l : lines) text += l.first + "=" + escape(l.second) + "\n";
    return text;
}

// Drops every line with the key, not just the first, because an X- key may have been added several
// times. The order of the remaining lines is kept.
void removeKey(Lines *lines, const std::string &key) {
    Lines kept;
    for (auto &l : *lines) {
        if (l.first != key) kept.push_back(std::move(l));
    }
    *lines = std::move(kept);
}

// Bit i stands for kKeys[i]; a model with SID and PVer gives 1 | 4 = 5.
uint32_t requiredFlags(const Lines &lines) {
    uint32_t flags = 0;
    for (const auto &l : lines) {
        for (uint32_t i = 0; i < 5; ++i) {
            if (l.first == kKeys[i]) flags |= 1u << i;
        }
    }
    return flags;
}

void checkHandle(const FbHandle &h, const Lines &model) {
    const std::string want = render(model);
    const size_t used = static_cast<size_t>(h.hdrEnd - h.hdrBuf);
    // A header end before the buffer start would wrap to a huge size here, so this test must come
    // before the text is read.
    if (used > h.hdrCap) fail("header end past its capacity");
    if (std::string(reinterpret_cast<const char *>(h.hdrBuf), used) != want) {
        fail("header text differs from the model");
    }
    // Catches old bytes left behind when a removed or replaced line makes the header shorter.
    for (size_t i = used; i < h.hdrCap; ++i) {
        if (h.hdrBuf[i] != 0) fail("header buffer not zero behind its end");
    }
    if ((h.flags & QX_FB_HANDLE_FLAG_REQUIRED_MASK) != requiredFlags(model)) {
        fail("required flags differ from the model");
    }
}

using qxfbfuzz::Reader;

// Works out the expected result and the new model from the input alone, then compares only the
// return code. The header text itself is compared by checkHandle, which run calls afterwards.
void opSet(FbHandle *h, Lines *model, Reader *in) {
    const uint32_t propId = in->byte() % 14;  // 13 is unknown
    const uint8_t lenByte = in->byte();
    std::string data = in->bytes(lenByte & 0x7Fu);
    if ((lenByte & 0x80u) == 0) data.push_back('\0');  // mostly well-formed text
    if (propId == 0 && (lenByte & 0x7Fu) == 0x7Fu) data.insert(0, 64, 'S');  // SID over 128
    const int32_t rc = QX_FB_setHandleProp(h, propId, data.empty() ? nullptr : data.data(),
                                           static_cast<uint32_t>(data.size()));
    // The order of these tests decides which error is expected when several apply: an unknown ID
    // with empty data must give the ID error.
    int32_t want = 0;
    if (propId == 13) {
        want = QX_FB_ERR_PROP_ID;
    } else if (data.empty()) {
        want = QX_FB_ERR_PROP_DATA;
    } else if (data.back() != '\0') {
        want = QX_FB_ERR_NOT_NULL_ENDED;
    }
    const std::string text = data.empty() ? "" : data.substr(0, data.size() - 1);
    const bool innerNul = text.find('\0') != std::string::npos;
    if (want == 0 && propId < kKeyCount) {
        // The limit counts the terminator: 127 characters plus NUL pass, 128 plus NUL do not. This
        // refusal comes before the old line is touched, so the model stays as it is.
        if (propId == 0 && data.size() > 128) {
            want = QX_FB_ERR_PROP_TOO_LONG;
        } else if (innerNul) {
            // The old line is gone before the new one is refused.
            removeKey(model, kKeys[propId]);
            want = QX_FB_ERR_NOT_NULL_ENDED;
        } else {
            // A replaced line moves to the end: setting SID, PID and then SID again leaves PID
            // before SID.
            removeKey(model, kKeys[propId]);
            model->emplace_back(kKeys[propId], text);
        }
    } else if (want == 0) {
        const size_t cut = text.find('\0');
        const size_t eq = text.find('=');
        // The first '=' must come before any NUL. Later ones belong to the value, so "A=b=c" gives
        // key "X-A" and value "b=c".
        if (eq == std::string::npos || (cut != std::string::npos && cut < eq)) {
            want = QX_FB_ERR_PROP_FORMAT;
        } else {
            const std::string key = "X-" + text.substr(0, eq);
            const std::string value = text.substr(eq + 1);
            // Tested before the key is validated, so "a b=" succeeds and removes nothing, while "a
            // b=c" is refused for its key.
            if (value.empty()) {
                removeKey(model, key);
            } else if (!validKey(key)) {
                want = QX_FB_ERR_INVALID_PARAM;
            } else if (value.find('\0') != std::string::npos) {
                want = QX_FB_ERR_NOT_NULL_ENDED;
            } else {
                // Nothing is removed first, so setting the same X- key twice gives two lines.
                model->emplace_back(key, value);
            }
        }
    }
    if (rc != want) {
        fprintf(stderr, "header_fuzz: set of property %u gave %d, model %d\n", propId, rc, want);
        abort();
    }
}

void opGet(FbHandle *h, const Lines &model, Reader *in) {
    const uint32_t propId = in->byte() % 14;
    const uint32_t cap = in->byte();
    // The extra byte lies just past the size told to the engine and serves as a guard for the last
    // check.
    std::vector<char> buf(cap + 1, '\x5A');
    uint32_t size = cap;
    const int32_t rc = QX_FB_getHandleProp(h, propId, cap == 0 ? nullptr : buf.data(), &size);
    if (propId == 12) {
        if (rc != QX_FB_ERR_PROP_GET_UNSUPPORTED) fail("X-HEADER get not refused");
        return;
    }
    if (propId == 13) {
        if (rc != QX_FB_ERR_PROP_ID) fail("unknown property not refused");
        return;
    }
    const std::string *value = nullptr;
    // The first match is enough, since opSet keeps at most one line for each of these IDs.
    for (const auto &l : model) {
        if (l.first == kKeys[propId]) {
            value = &l.second;
            break;
        }
    }
    if (value == nullptr) {
        if (rc != QX_FB_ERR_PROP_NOT_SET) fail("property not set but found");
        return;
    }
    // The needed size, terminator included, is expected even when the buffer is too small: "abc"
    // reports 4 for a capacity of 3.
    if (size != value->size() + 1) fail("reported size differs");
    if (cap < value->size() + 1) {
        if (rc != QX_FB_ERR_PROP_BUFFER_SIZE) fail("small buffer not refused");
        for (char c : buf) {
            if (c != '\x5A') fail("small buffer written");
        }
        return;
    }
    if (rc != QX_FB_OK) fail("get of a set property failed");
    if (std::string(buf.data(), value->size()) != *value || buf[value->size()] != '\0') {
        fail("decoded value differs");
    }
    if (buf[cap] != '\x5A') fail("get wrote past its buffer");
}

void opBlock(const FbHandle *h, const Lines &model, Reader *in) {
    const std::string tail = in->bytes(in->byte() % 16);
    const std::string whole = render(model) + tail;
    // With an empty model and a 5-byte tail the whole is 13 bytes, so 5 spaces go and 8 bytes
    // remain: two spaces, the newline and the tail.
    const size_t drop = whole.size() % 8;
    const uint32_t len = qx_fb_headerBlockLen(h, static_cast<uint32_t>(tail.size()));
    if (len != whole.size() - drop || len % 8 != 0) fail("block length");
    uint8_t *block = nullptr;
    uint32_t blockLen = 0;
    if (qx_fb_buildHeaderBlock(h, reinterpret_cast<const uint8_t *>(tail.data()),
                               static_cast<uint32_t>(tail.size()), &block, &blockLen) != 0) {
        fail("building the block failed");
    }
    if (blockLen != len) fail("built block length");
    qx_fb_decryptInfo(block, blockLen);
    if (std::string(reinterpret_cast<char *>(block), blockLen) != whole.substr(drop)) {
        fail("block content differs");
    }
    // The built block belongs to the caller.
    std::free(block);
}

// Declared ahead because opBackup and run call each other.
void run(FbHandle *h, Lines *model, Reader *in, int depth);

// Backup, a few changes, restore: the header and flags come back as they were.
void opBackup(FbHandle *h, Lines *model, Reader *in, int depth) {
    FbHeaderBackup backup{};
    if (qx_fb_backupHeader(h, &backup) != 0) fail("backup failed");
    const Lines saved = *model;
    const uint32_t flags = h->flags;
    const std::string text(reinterpret_cast<const char *>(h->hdrBuf),
                           static_cast<size_t>(h->hdrEnd - h->hdrBuf));
    // The nested operations get their own slice of at most 63 bytes, so the nested run cannot use
    // up the outer input. The string must outlive the reader made over it.
    const std::string ops = in->bytes(in->byte() % 64);
    Reader sub(reinterpret_cast<const uint8_t *>(ops.data()), ops.size());
    run(h, model, &sub, depth + 1);
    qx_fb_restoreHeader(h, &backup);
    *model = saved;
    // Compares all flag bits, whereas checkHandle looks only at the required ones.
    if (h->flags != flags) fail("flags not restored");
    if (std::string(reinterpret_cast<const char *>(h->hdrBuf),
                    static_cast<size_t>(h->hdrEnd - h->hdrBuf)) != text) {
        fail("header not restored");
    }
}

// Both the 64-operation limit and the depth limit bound the work per input. Backups nest at most
// two deep; below that the opcode is consumed without effect.
void run(FbHandle *h, Lines *model, Reader *in, int depth) {
    int ops = 0;
    while (in->more() && ++ops <= 64) {
        switch (in->byte() % 4) {
            case 0:
                opSet(h, model, in);
                break;
            case 1:
                opGet(h, *model, in);
                break;
            case 2:
                opBlock(h, *model, in);
                break;
            default:
                if (depth < 2) opBackup(h, model, in, depth);
                break;
        }
        // Also runs after gets and block builds, which shows that they leave the header alone.
        checkHandle(*h, *model);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr) != QX_FB_OK) fail("engine init failed");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    // The header operations use neither the context nor the handle pool.
    FbHandle h{};
    if (qx_fb_initHeader(&h) != 0) fail("header init failed");
    Lines model;
    Reader in(data, size);
    // A fresh header must already be just the padding line with no required flags.
    checkHandle(h, model);
    run(&h, &model, &in, 0);
    qx_fb_freeHeader(&h);
    return 0;
}
