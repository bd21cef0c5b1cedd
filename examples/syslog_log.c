/*
 * syslog_log: the engine's log channel fed into the system log.
 *
 * A writer callback hands every message to syslog(3), with the engine's
 * level mapped to a syslog priority, and so to the journal on systemd
 * systems; a filter callback drops what is above the chosen level before
 * the engine formats it. The program shows the pair at work: it installs
 * them, initialises the engine, allocates a context on a working folder,
 * reads an option that was never set (an ERROR of the engine), frees the
 * context and uninitialises the engine.
 *
 *   syslog_log [--stderr] [--level 0-4] WORKDIR
 *
 * --stderr also copies each message to standard error (LOG_PERROR);
 * --level is the highest level passed on (default 3, INFO).
 *
 * Both callbacks run on any engine thread, concurrently, possibly while the
 * engine holds its locks: they must be thread-safe, quick and must not call
 * the engine. glibc's syslog() is thread-safe; it can block when the log
 * daemon does not read its socket, so a host that must never wait there
 * queues the messages to a thread of its own instead.
 *
 * Built against the public header and the shared library only (plain C99).
 */
#define _DEFAULT_SOURCE /* LOG_PERROR */

#include <qxfbeng.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#define PROG "syslog_log"

/* Set before QX_FB_initLog, only read afterwards. */
static int maxLevel = QX_FB_LOG_INFO;

static int toPriority(int level) {
    switch (level) {
        case QX_FB_LOG_FATAL: return LOG_CRIT;
        case QX_FB_LOG_ERROR: return LOG_ERR;
        case QX_FB_LOG_WARN: return LOG_WARNING;
        case QX_FB_LOG_INFO: return LOG_INFO;
        default: return LOG_DEBUG;
    }
}

static int logFilter(int level, const char *file, int line, const char *function) {
    (void)file;
    (void)line;
    (void)function;
    return level <= maxLevel;
}

static int logWrite(int level, const char *function, const char *file, int line,
                    const char *module, int reserved, const char *message, int length) {
    (void)module;
    (void)reserved;
    /* The text is NUL-terminated; the length bounds it all the same. A
     * message is never a format string. */
    syslog(toPriority(level), "%s:%d %s: %.*s", file, line, function, length, message);
    return 0;
}

static int usage(void) {
    fprintf(stderr, "usage: %s [--stderr] [--level 0-4] WORKDIR\n", PROG);
    return 2;
}

int main(int argc, char **argv) {
    int options = LOG_PID;
    const char *workdir = NULL;
    QX_FB_CTX *ctx = NULL;
    FBS_INFO fbs;
    uint32_t size = sizeof fbs;
    int i, rc = 0;

    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--stderr") == 0) {
            options |= LOG_PERROR;
        } else if (strcmp(argv[i], "--level") == 0 && i + 1 < argc) {
            char *end;
            long level = strtol(argv[++i], &end, 10);
            if (*end != '\0' || level < QX_FB_LOG_FATAL || level > QX_FB_LOG_DEBUG) return usage();
            maxLevel = (int)level;
        } else if (argv[i][0] != '-' && workdir == NULL) {
            workdir = argv[i];
        } else {
            return usage();
        }
    }
    if (workdir == NULL) return usage();

    openlog(PROG, options, LOG_DAEMON);
    QX_FB_initLog(1, logWrite, logFilter);
    if (QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, NULL) != QX_FB_OK) {
        closelog();
        return 1;
    }
    if (QX_FB_allocCtx(workdir, &ctx) != QX_FB_OK) {
        rc = 1;
    } else {
        /* Never set: the engine logs an ERROR with its code and fails. */
        if (QX_FB_getCtxOpt(ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, &size) == QX_FB_OK) rc = 1;
        if (QX_FB_freeCtx(&ctx) != QX_FB_OK) rc = 1;
    }
    if (QX_FB_uninitEng() != QX_FB_OK) rc = 1;
    closelog();
    return rc;
}
