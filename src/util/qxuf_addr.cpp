// The address parsers report as part of the context module, their only user.
#define QXFB_LOG_FILE "qxfb_ctx.cpp"

#include "util/qxuf_addr.h"

#include <cstring>

#include "qxfb_log.h"

namespace {

constexpr uint32_t kIPv4Size = 4;
constexpr uint32_t kIPv6Size = 16;
// IPv4 texts of this length or more are refused outright.
constexpr uint32_t kIPv4TextLimit = 20;

bool isDecDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads an unsigned C integer literal starting at a decimal digit: hexadecimal
// after "0x"/"0X" followed by a hexadecimal digit, octal after a leading 0,
// else decimal; the same forms strtoul(..., 0) takes from such a start, and no
// others. Values above 0xFFFFFFFF come back as 0x100000000.
uint64_t readNumber(const char *p, const char **end) {
    constexpr uint64_t kCap = 0x100000000ULL;
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexValue(p[2]) >= 0) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    uint64_t value = 0;
    for (;; ++p) {
        int digit = hexValue(*p);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) break;
        value = value * base + static_cast<unsigned>(digit);
        if (value > kCap) value = kCap;
    }
    *end = p;
    return value;
}

}  // namespace

int _convertIPv4AddrImpl(const char *text, uint32_t len, uint8_t *out, uint32_t outSize) {
    if (text == nullptr || len >= kIPv4TextLimit) return 0;
    char buf[kIPv4TextLimit] = {};
    memcpy(buf, text, len);
    buf[len] = '\0';
    if (!isDecDigit(buf[0])) return 0;

    // Largest value of the last part after 0, 1, 2 or 3 dotted parts.
    static constexpr uint64_t kLastPartMax[4] = {0xFFFFFFFFULL, 0xFFFFFFULL, 0xFFFFULL, 0xFFULL};
    uint8_t addr[kIPv4Size] = {};
    uint32_t dotted = 0;
    const char *p = buf;
    for (;;) {
        const char *end = nullptr;
        uint64_t value = readNumber(p, &end);
        if (value >= 0xFFFFFFFFULL) return 0;
        if (*end == '.') {
            if (value > 0xFF || dotted >= 3) return 0;
            addr[dotted++] = static_cast<uint8_t>(value);
            p = end + 1;
            if (!isDecDigit(*p)) return 0;
            continue;
        }
        // The last part must reach the given length: a NUL inside the text
        // ends the number early.
        if (*end != '\0' || static_cast<uint32_t>(end - buf) != len) return 0;
        if (value > kLastPartMax[dotted]) return 0;
        for (uint32_t i = kIPv4Size; i > dotted; --i) {
            addr[i - 1] = static_cast<uint8_t>(value);
            value >>= 8;
        }
        break;
    }

    if (out != nullptr) {
        if (outSize < kIPv4Size) {
            QXFB_ERROR("Output buffer size too small: %d < %d", static_cast<int>(outSize),
                       static_cast<int>(kIPv4Size));
            return 0;
        }
        memcpy(out, addr, kIPv4Size);
    }
    return 1;
}

int qxuf_convertIPv6Addr(const char *text, uint32_t len, uint8_t *out, uint32_t outSize) {
    if (text == nullptr) return 0;
    uint32_t i = 0;
    if (len > 0 && text[0] == ':') {
        if (len < 2 || text[1] != ':') return 0;
        i = 1;
    }
    if (i >= len) return 0;

    uint8_t addr[kIPv6Size] = {};
    uint32_t pos = 0;         // next free byte of addr
    int64_t gap = -1;         // position of the "::" gap
    uint32_t group = 0;       // value of the current group
    int digits = 0;           // digits in the current group
    uint32_t groupStart = i;  // where the current group began
    for (; i < len; ++i) {
        char c = text[i];
        int digit = hexValue(c);
        if (digit >= 0) {
            if (digits == 4) return 0;
            group = (group << 4) | static_cast<uint32_t>(digit);
            ++digits;
            continue;
        }
        if (c == ':') {
            groupStart = i + 1;
            if (digits == 0) {
                if (gap >= 0) return 0;
                gap = pos;
                continue;
            }
            if (i + 1 >= len || pos + 2 > kIPv6Size) return 0;
            addr[pos++] = static_cast<uint8_t>(group >> 8);
            addr[pos++] = static_cast<uint8_t>(group);
            group = 0;
            digits = 0;
            continue;
        }
        if (c == '.') {
            if (pos + kIPv4Size > kIPv6Size) return 0;
            if (_convertIPv4AddrImpl(text + groupStart, len - groupStart, addr + pos,
                                     kIPv4Size) != 1) {
                return 0;
            }
            pos += kIPv4Size;
            digits = 0;
            break;
        }
        return 0;
    }
    if (digits > 0) {
        if (pos + 2 > kIPv6Size) return 0;
        addr[pos++] = static_cast<uint8_t>(group >> 8);
        addr[pos++] = static_cast<uint8_t>(group);
    }
    if (gap >= 0) {
        if (pos == kIPv6Size) return 0;
        uint32_t start = static_cast<uint32_t>(gap);
        uint32_t after = pos - start;
        memmove(addr + kIPv6Size - after, addr + start, after);
        memset(addr + start, 0, kIPv6Size - pos);
    } else if (pos != kIPv6Size) {
        return 0;
    }

    if (out != nullptr) {
        if (outSize < kIPv6Size) {
            QXFB_ERROR("Output buffer size too small: %d < %d", static_cast<int>(outSize),
                       static_cast<int>(kIPv6Size));
            return 0;
        }
        memcpy(out, addr, kIPv6Size);
    }
    return 1;
}
