// Address literal parsers: IPv6 text forms (eight 16-bit groups, one "::"
// gap, an optional dotted IPv4 tail) and the classic IPv4 forms a.b.c.d,
// a.b.c, a.b and a (each part decimal, octal with a leading 0 or hexadecimal
// with a leading 0x).
//
// `text` is `len` bytes, not necessarily NUL-terminated; a NUL inside it makes
// the text invalid. `out`, when not null, receives the address in network
// byte order (16 bytes for IPv6, 4 for IPv4) and must hold at least that many
// bytes as `outSize` says; a smaller size logs "Output buffer size too
// small: %d < %d" (when the text is valid) and fails. With `out` null only
// validity is decided and nothing is logged. Both functions are reentrant.
#ifndef QXUF_ADDR_H
#define QXUF_ADDR_H

#include <cstdint>

// 1 when `text` is an IPv6 address literal (and `out` is filled), else 0.
[[nodiscard]] int qxuf_convertIPv6Addr(const char *text, uint32_t len, uint8_t *out,
                                       uint32_t outSize);

// 1 when `text` is an IPv4 address in one of the classic forms and shorter
// than 20 bytes (and `out` is filled), else 0. The single value 0xFFFFFFFF is
// refused. Used by qxuf_convertIPv6Addr for the dotted tail.
[[nodiscard]] int _convertIPv4AddrImpl(const char *text, uint32_t len, uint8_t *out,
                                       uint32_t outSize);

#endif  // QXUF_ADDR_H
