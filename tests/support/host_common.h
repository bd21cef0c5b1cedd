/* Helpers of the C test hosts (tests/crash/crash_host.c,
 * tests/fleet/fleet_host.c). The hosts use only the public header and the
 * shared library; nothing here knows the engine's insides. C99, header
 * only: each host includes it once. */
#ifndef QXFB_TEST_HOST_COMMON_H
#define QXFB_TEST_HOST_COMMON_H

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qxfbeng.h>

/* The name that starts the host's messages; main sets it first. */
static const char *host_name = "host";

/* A failure the host can not go on after: says what and exits 2. */
static inline void die(const char *what, long code) {
    fprintf(stderr, "%s: %s (%ld)\n", host_name, what, code);
    exit(2);
}

#define CHECK(call)                                      \
    do {                                                 \
        int32_t rc_ = (call);                            \
        if (rc_ != QX_FB_OK) die(#call, (long)rc_);      \
    } while (0)

/* splitmix64: content that a checker can make again from a seed. */
static inline uint64_t host_splitmix(uint64_t *s) {
    uint64_t z = (*s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

/* The whole of a non-empty file in a new buffer (the caller frees it);
 * NULL when it can not be read. */
static inline uint8_t *host_readAll(const char *path, uint32_t *size) {
    FILE *f = fopen(path, "rb");
    uint8_t *buf = NULL;
    long n = 0;
    if (f == NULL) return NULL;
    if (fseek(f, 0, SEEK_END) != 0 || (n = ftell(f)) <= 0 || fseek(f, 0, SEEK_SET) != 0 ||
        (buf = malloc((size_t)n)) == NULL || fread(buf, 1, (size_t)n, f) != (size_t)n) {
        free(buf);
        buf = NULL;
    }
    fclose(f);
    if (buf != NULL) *size = (uint32_t)n;
    return buf;
}

/* Entries of a working folder other than ".", ".." and ".inuse" (with
 * packagesOnly, other than any name beginning with ".": the engine's own
 * state files); -1 when it can not be listed. With a prefix, each one is
 * named on stderr. */
static inline int host_folderEntries(const char *dir, int packagesOnly, const char *prefix) {
    DIR *d = opendir(dir);
    struct dirent *de;
    int n = 0;
    if (d == NULL) return -1;
    while ((de = readdir(d)) != NULL) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0 ||
            strcmp(de->d_name, ".inuse") == 0 || (packagesOnly && de->d_name[0] == '.')) {
            continue;
        }
        if (prefix != NULL) fprintf(stderr, "%s: left in %s: %s\n", prefix, dir, de->d_name);
        ++n;
    }
    closedir(d);
    return n;
}

/* Sets a uint32_t option; returns the engine's code. */
static inline int32_t host_setU32(QX_FB_CTX *ctx, uint32_t opt, uint32_t value) {
    return QX_FB_setCtxOpt(ctx, opt, &value, sizeof value);
}

#endif
