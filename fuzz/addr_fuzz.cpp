// Address parsers on arbitrary bytes, checked against the C library:
// - every text inet_pton accepts is accepted with the same bytes;
// - an accepted IPv6 text without a dotted tail is one inet_pton accepts, and
//   one with a tail becomes one when the tail is written as a.b.c.d;
// - the IPv4 parser accepts exactly the texts inet_aton accepts that are
//   shorter than 20 bytes, carry no white space and are not the single value
//   0xFFFFFFFF, with the same bytes;
// - the result does not depend on whether or how large an output is given.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/qxuf_addr.h"

namespace {

void check(bool ok, const char *what, const std::string &text) {
    if (ok) return;
    fprintf(stderr, "addr_fuzz: %s for text of %zu bytes:", what, text.size());
    for (unsigned char c : text) fprintf(stderr, " %02x", c);
    fprintf(stderr, "\n");
    abort();
}

bool onlyChars(const std::string &text, const char *allowed) {
    return text.find_first_not_of(allowed) == std::string::npos;
}

// `p` is the fuzzer's own buffer of exactly `text.size()` bytes, so a read
// past the length is caught; `text` is the same bytes for the checks.
void fuzzIPv6(const char *p, const std::string &text) {
    const uint32_t len = static_cast<uint32_t>(text.size());
    const int valid = qxuf_convertIPv6Addr(p, len, nullptr, 0);
    check(valid == 0 || valid == 1, "IPv6 result not 0/1", text);

    uint8_t out[32];
    memset(out, 0xA5, sizeof out);
    check(qxuf_convertIPv6Addr(p, len, out, sizeof out) == valid, "IPv6 result depends on output",
          text);
    for (size_t i = valid ? 16 : 0; i < sizeof out; ++i) {
        check(out[i] == 0xA5, "IPv6 wrote outside its result", text);
    }
    uint8_t small[16];
    memset(small, 0xA5, sizeof small);
    const uint32_t smallSize = static_cast<uint32_t>(text.size() % 16);
    check(qxuf_convertIPv6Addr(p, len, small, smallSize) == 0, "IPv6 small output accepted", text);
    for (uint8_t b : small) check(b == 0xA5, "IPv6 wrote into a small output", text);

    const bool hasNul = text.find('\0') != std::string::npos;
    uint8_t ref[16];
    if (!hasNul && inet_pton(AF_INET6, text.c_str(), ref) == 1) {
        check(valid == 1, "IPv6 text of inet_pton refused", text);
        check(memcmp(out, ref, 16) == 0, "IPv6 bytes differ from inet_pton", text);
    }
    if (!valid) return;

    // Groups are hexadecimal; only a dotted tail may hold the IPv4 forms.
    const size_t dot = text.find('.');
    check(!hasNul && onlyChars(text.substr(0, dot), "0123456789abcdefABCDEF:"),
          "IPv6 accepted odd characters", text);
    std::string canonical = text;
    if (dot != std::string::npos) {
        const size_t colon = text.rfind(':', dot);
        check(colon != std::string::npos, "IPv6 tail without a group before it", text);
        const std::string tail = text.substr(colon + 1);
        uint8_t v4[4];
        check(_convertIPv4AddrImpl(tail.data(), static_cast<uint32_t>(tail.size()), v4, 4) == 1 &&
                  memcmp(v4, out + 12, 4) == 0,
              "IPv6 tail is not its last 4 bytes", text);
        char quad[16];
        snprintf(quad, sizeof quad, "%u.%u.%u.%u", out[12], out[13], out[14], out[15]);
        canonical = text.substr(0, colon + 1) + quad;
    }
    check(inet_pton(AF_INET6, canonical.c_str(), ref) == 1, "IPv6 accepted beyond inet_pton", text);
    check(memcmp(out, ref, 16) == 0, "IPv6 canonical bytes differ", text);
}

void fuzzIPv4(const char *p, const std::string &text) {
    const uint32_t len = static_cast<uint32_t>(text.size());
    const int valid = _convertIPv4AddrImpl(p, len, nullptr, 0);
    check(valid == 0 || valid == 1, "IPv4 result not 0/1", text);

    uint8_t out[8];
    memset(out, 0xA5, sizeof out);
    check(_convertIPv4AddrImpl(p, len, out, sizeof out) == valid, "IPv4 result depends on output",
          text);
    for (size_t i = valid ? 4 : 0; i < sizeof out; ++i) {
        check(out[i] == 0xA5, "IPv4 wrote outside its result", text);
    }
    uint8_t small[4];
    memset(small, 0xA5, sizeof small);
    check(_convertIPv4AddrImpl(p, len, small, static_cast<uint32_t>(text.size() % 4)) == 0,
          "IPv4 small output accepted", text);
    for (uint8_t b : small) check(b == 0xA5, "IPv4 wrote into a small output", text);

    if (text.find('\0') != std::string::npos) {
        check(valid == 0, "IPv4 accepted a NUL", text);
        return;
    }
    uint8_t ref[4];
    if (inet_pton(AF_INET, text.c_str(), ref) == 1) {
        check(valid == 1, "IPv4 text of inet_pton refused", text);
        check(memcmp(out, ref, 4) == 0, "IPv4 bytes differ from inet_pton", text);
    }
    struct in_addr classic {};
    const bool aton = inet_aton(text.c_str(), &classic) != 0;
    if (valid) {
        check(aton, "IPv4 accepted beyond inet_aton", text);
        check(memcmp(out, &classic, 4) == 0, "IPv4 bytes differ from inet_aton", text);
    } else if (aton && text.size() < 20 && onlyChars(text, "0123456789abcdefABCDEFxX.")) {
        const bool singleMax =
            text.find('.') == std::string::npos && classic.s_addr == 0xFFFFFFFFu;
        check(singleMax, "IPv4 refused a classic form", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 256) return 0;  // longer texts only repeat what short ones reach
    const char *p = reinterpret_cast<const char *>(data);
    const std::string text(p, size);
    fuzzIPv6(p, text);
    fuzzIPv4(p, text);
    return 0;
}
