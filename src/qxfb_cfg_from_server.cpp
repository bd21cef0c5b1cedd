#include "qxfb_cfg_from_server.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "qxfb_log.h"
#include "qxfb_net.h"
#include "util/qxuf_io.h"
#include "util/qxuf_time.h"

struct CfgVersionRecord {
    char *name;        // NUL-terminated copy of the schema ID
    uint32_t version;  // Last-Modified of the document
    int64_t expiry;    // valid while _now() < expiry (nanoseconds, see _now)
    CfgVersionRecord *next;
};

namespace {

constexpr char kCachePrefix[] = "/.cfg.";
// Temporary download files. Not of the ".cfg." form, so that no schema ID
// can name one; begins with "." so that the service's folder scan skips it.
constexpr char kTempTemplate[] = "/.cfg-tmp.XXXXXX";
constexpr char kConfigPath[] = "/conf/";

// "https://" + "-cfg" + "/conf/" + NUL
constexpr size_t kUrlOverhead = 19;
// "/.cfg." + NUL
constexpr size_t kPathOverhead = 7;
// "-cfg" + NUL
constexpr size_t kFqdnOverhead = 5;
constexpr size_t kFqdnSize = 4096;
// Enough for any HTTP date; longer header values are cut.
constexpr size_t kHeaderValueSize = 256;

// Concatenates `parts` into `out`; the caller has checked that they fit.
void _joinInto(char *out, const char *const *parts, size_t count) {
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t len = std::strlen(parts[i]);
        std::memcpy(out + pos, parts[i], len);
        pos += len;
    }
    out[pos] = '\0';
}

constexpr int64_t kNanosPerSecond = 1000000000;

// The clock of lifetimes: time since boot, which goes on while the device
// sleeps and never goes back when the wall clock is set (NTP, a device
// without a real-time clock). Where the system has no boot-time clock the
// monotonic clock stands in. Nanoseconds.
int64_t _now() {
    struct timespec ts {};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

// ---------------------------------------------------------------------------
// Version records

// Per-process lists of shared contexts, keyed by the CfgCache address.
struct ProcessList {
    const CfgCache *key;
    CfgVersionRecord *head;
    ProcessList *next;
};

pthread_mutex_t gProcessMutex = PTHREAD_MUTEX_INITIALIZER;
ProcessList *gProcessLists = nullptr;  // guarded by gProcessMutex
pthread_once_t gForkHandlersOnce = PTHREAD_ONCE_INIT;

// A fork while another thread holds the process-local mutex would leave
// the child's copy locked for ever: hold it across fork instead (it is not
// held for long, nor while waiting for anything). The child keeps a copy of
// the parent's records, which are valid heap blocks of the child and
// describe cache files of the same (shared) working folders; the boot-time
// clock of their expiry is the same in the child.
void _forkPrepare() { pthread_mutex_lock(&gProcessMutex); }
void _forkParent() { pthread_mutex_unlock(&gProcessMutex); }
void _forkChild() { pthread_mutex_unlock(&gProcessMutex); }
void _installForkHandlers() { (void)pthread_atfork(_forkPrepare, _forkParent, _forkChild); }

void _freeRecords(CfgVersionRecord *r) {
    while (r != nullptr) {
        CfgVersionRecord *next = r->next;
        std::free(r->name);
        std::free(r);
        r = next;
    }
}

// Removes and frees this process's list of a shared context's cache.
// Caller holds gProcessMutex.
void _dropProcessList(const CfgCache *cache) {
    ProcessList **link = &gProcessLists;
    while (*link != nullptr) {
        ProcessList *node = *link;
        if (node->key == cache) {
            *link = node->next;
            _freeRecords(node->head);
            std::free(node);
            return;
        }
        link = &node->next;
    }
}

// The locked version list of a context in this process. `head()` is null
// when the process has no list for a shared context yet (and `create` was
// false or memory ran out).
class RecordList {
public:
    RecordList(QX_FB_CTX *ctx, bool create) {
        CfgCache *cache = &ctx->cfgCache;
        if (ctx->bSharedRecord == 0) {
            mutex_ = cache->bMutexReady ? &cache->mutex : &gProcessMutex;
            pthread_mutex_lock(mutex_);
            head_ = &cache->head;
            return;
        }
        pthread_once(&gForkHandlersOnce, _installForkHandlers);
        mutex_ = &gProcessMutex;
        pthread_mutex_lock(mutex_);
        ProcessList **link = &gProcessLists;
        for (; *link != nullptr; link = &(*link)->next) {
            if ((*link)->key == cache) {
                head_ = &(*link)->head;
                return;
            }
        }
        if (!create) return;
        auto *node = static_cast<ProcessList *>(std::calloc(1, sizeof(ProcessList)));
        if (node == nullptr) return;
        node->key = cache;
        *link = node;
        head_ = &node->head;
    }
    ~RecordList() { pthread_mutex_unlock(mutex_); }
    RecordList(const RecordList &) = delete;
    RecordList &operator=(const RecordList &) = delete;

    CfgVersionRecord **head() const { return head_; }

    CfgVersionRecord *find(const char *name) const {
        if (head_ == nullptr) return nullptr;
        for (CfgVersionRecord *r = *head_; r != nullptr; r = r->next) {
            if (std::strcmp(r->name, name) == 0) return r;
        }
        return nullptr;
    }

private:
    pthread_mutex_t *mutex_ = nullptr;
    CfgVersionRecord **head_ = nullptr;
};

// Makes a record of this process expire at once, so that the next call
// downloads the document again.
void _expireConfigVersionInfo(QX_FB_CTX *ctx, const char *name) {
    RecordList list(ctx, false);
    CfgVersionRecord *r = list.find(name);
    if (r != nullptr) r->expiry = 0;
}

// ---------------------------------------------------------------------------
// Download

// Response sink: the temporary cache file.
struct CacheFileSink {
    int fd;
    int err;           // errno of the first failed write, 0 when none
    const char *path;  // the cache file, for the message
};

size_t _configWriteCallback(char *data, size_t size, size_t count, void *arg) {
    auto *sink = static_cast<CacheFileSink *>(arg);
    const size_t n = size * count;
    if (sink->err != 0) return 0;
    if (!qxuf_writeFull(sink->fd, data, n)) {
        sink->err = errno != 0 ? errno : EIO;
        QXFB_LOG_AS("downloadConfigFile", QX_FB_LOG_ERROR,
                    "[ERROR] write local cache file %s failed! (%d)", sink->path, sink->err);
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    return n;
}

// A download's temporary file in the working folder; deleted unless it was
// committed over the cache file.
class TempCacheFile {
public:
    TempCacheFile() = default;
    ~TempCacheFile() {
        fd_.reset();
        if (path_[0] != '\0') (void)unlink(path_);
    }
    TempCacheFile(const TempCacheFile &) = delete;
    TempCacheFile &operator=(const TempCacheFile &) = delete;

    // Creates the file (mode 0600). false with errno set.
    bool open(const char *workDir) {
        char path[sizeof path_];
        const int n = std::snprintf(path, sizeof path, "%s%s", workDir, kTempTemplate);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
            errno = ENAMETOOLONG;
            return false;
        }
        const int fd = mkostemp(path, O_CLOEXEC);
        if (fd < 0) return false;
        fd_.reset(fd);
        std::memcpy(path_, path, sizeof path_);
        return true;
    }

    int fd() const { return fd_.get(); }

    // Flushes the file to storage and renames it over `target`. Returns 0
    // or the errno of the step that failed (*renameFailed tells which).
    int commit(const char *target, bool *renameFailed) {
        *renameFailed = false;
        const int err = qxuf_syncFd(fd_.get());
        if (err != 0) return err;
        if (close(fd_.release()) != 0) return errno;
        if (rename(path_, target) != 0) {
            *renameFailed = true;
            return errno;
        }
        path_[0] = '\0';
        return 0;
    }

private:
    FdGuard fd_;
    char path_[QXFB_PATH_MAX + sizeof kTempTemplate] = {};
};

struct ConfigRequestArgs {
    CfgHeaderTimes *times;
    CacheFileSink *sink;
};

// Method, header callback and the file sink of the configuration request.
CURLcode _applyConfigRequest(CURL *curl, QX_FB_CTX *, void *arg) {
    auto *args = static_cast<ConfigRequestArgs *>(arg);
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (rc == CURLE_OK) {
        rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                              static_cast<curl_write_callback>(_configWriteCallback));
    }
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void *>(args->sink));
    // Only the server's own headers count: a proxy's answer to CONNECT
    // carries a Date of its own.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    return rc;
}

// The URL built before the request was set up.
int32_t _copyConfigUrl(const QX_FB_CTX *, char *url, size_t size, void *arg) {
    std::snprintf(url, size, "%s", static_cast<const char *>(arg));
    return QX_FB_OK;
}

[[nodiscard]] int32_t initConfigSession(NetRequest *req) {
    return req->init();
}

[[nodiscard]] int32_t downloadConfigFile(QX_FB_CTX *ctx, const char *schemaId,
                                         CfgHeaderTimes *headerTimes) {
    NetRequest req;
    if (initConfigSession(&req) != QX_FB_OK) {
        QXFB_ERROR("[ERROR] Initializing network function failed! (%d)", QX_FB_ERR_NET_INIT);
        return QX_FB_ERR_NET_INIT;
    }

    char url[QXFB_URL_SIZE];
    int32_t rc;
    {
        CtxOptLock lock(ctx);
        rc = makeGetConfigApiUrl(ctx->fbsInfo.host, schemaId, url, sizeof url);
    }
    if (rc != QX_FB_OK) {
        QXFB_ERROR("[ERROR] generating config API URL failed! (%d)", rc);
        return rc;
    }

    char path[QXFB_PATH_MAX];
    if (makeConfigCacheFilePath(ctx->szWorkDir, schemaId, path, sizeof path) != QX_FB_OK) {
        QXFB_ERROR("[ERROR] generating local cache path failed! (%d)", QX_FB_ERR_CFG_BUFFER);
        return QX_FB_ERR_CFG_BUFFER;
    }

    TempCacheFile file;
    if (!file.open(ctx->szWorkDir)) {
        QXFB_ERROR("[ERROR] open local cache file %s for write failed! (%d)", path, errno);
        return QX_FB_ERR_CFG_CACHE;
    }

    CacheFileSink sink{file.fd(), 0, path};
    ConfigRequestArgs args{headerTimes, &sink};
    NetRequestSetup setup;
    setup.url = _copyConfigUrl;
    setup.urlArg = url;
    setup.trace = NetTrace::kLog;
    setup.apply = _applyConfigRequest;
    setup.applyArg = &args;
    setup.header = configHeaderCallback;
    setup.headerArg = headerTimes;
    rc = req.prepare(ctx, setup);
    if (rc != QX_FB_OK) return rc;  // the URL hook does not fail

    long status = 0;
    const CURLcode res = req.perform(&status);
    if (res != CURLE_OK) {
        QXFB_ERROR("[ERROR] HTTPS downloading %s failed! (%d, %d)", url, static_cast<int>(status),
                   static_cast<int>(res) + QXFB_NET_CURL_DETAIL);
        return QX_FB_ERR_NET_TRANSFER;
    }
    if (status == 404) {
        QXFB_ERROR("[ERROR] %s not found!", url);
        return QX_FB_ERR_CFG_NOT_FOUND;
    }
    if (status != 200) {
        QXFB_ERROR("[ERROR] HTTPS downloading %s failed! (%d, %d)", url, static_cast<int>(status),
                   static_cast<int>(CURLE_OK) + QXFB_NET_CURL_DETAIL);
        return QX_FB_ERR_NET_TRANSFER;
    }
    bool renameFailed = false;
    const int err = file.commit(path, &renameFailed);
    if (err != 0) {
        if (renameFailed) {
            QXFB_ERROR("[ERROR] replace local cache file %s failed! (%d)", path, err);
        } else {
            QXFB_ERROR("[ERROR] write local cache file %s failed! (%d)", path, err);
        }
        return QX_FB_ERR_CFG_CACHE;
    }
    return QX_FB_OK;
}

[[nodiscard]] int32_t updateCache(QX_FB_CTX *ctx, const char *schemaId,
                                  const CfgHeaderTimes &times) {
    // Below 30 days: checked by _validTtl.
    const auto ttl = static_cast<int32_t>(times.nExpires - times.nDate);
    QXFB_INFO("[INFO] Server config cache TTL set to (%d)", ttl);
    if (!setConfigVersionInfo(ctx, schemaId, static_cast<uint32_t>(times.nLastModified), ttl)) {
        QXFB_ERROR("[ERROR] Updating config local cache failed! (%d)", QX_FB_ERR_NO_MEMORY);
        return QX_FB_ERR_NO_MEMORY;
    }
    return QX_FB_OK;
}

// The version handed to the host is the Last-Modified time in 32 bits
// without sign, which holds every date up to 2106-02-07.
bool _validTtl(const CfgHeaderTimes &t) {
    return t.nLastModified > 0 && t.nLastModified <= static_cast<int64_t>(UINT32_MAX) &&
           t.nDate > 0 && t.nExpires >= 1 && t.nDate <= t.nExpires &&
           t.nExpires - t.nDate < QXFB_CFG_TTL_LIMIT;
}

// ---------------------------------------------------------------------------
// Load

[[nodiscard]] int32_t getFeedbackConfigurationImpl(QX_FB_CTX *ctx, const char *schemaId,
                                                   void *buf, uint32_t *pSize) {
    if (pSize == nullptr) {
        QXFB_DEBUG("[DEBUG] return cache version for %s", schemaId);
        return QX_FB_OK;
    }
    char path[QXFB_PATH_MAX];
    const int32_t rc = makeConfigCacheFilePath(ctx->szWorkDir, schemaId, path, sizeof path);
    if (rc != QX_FB_OK) {
        QXFB_ERROR("[ERROR] makeConfigCacheFilePath failed! (%d)", rc);
        return QX_FB_ERR_CFG_CACHE;
    }

    // Size and content come from the same open file, even when a download
    // replaces the cache file meanwhile.
    FdGuard fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        QXFB_ERROR("[ERROR] open config local cache %s failed! (%d)", path, err);
        // Removed behind our back: fetch it again on the next call.
        if (err == ENOENT) _expireConfigVersionInfo(ctx, schemaId);
        return QX_FB_ERR_CFG_CACHE;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        QXFB_ERROR("[ERROR] check config local cache size failed! (%d)", 0);
        return QX_FB_ERR_CFG_CACHE;
    }
    const auto size = static_cast<uint32_t>(st.st_size);
    if (size > *pSize) {
        QXFB_INFO("[INFO] insufficient buffer to load feedback config! (%d)", 0);
        *pSize = size;
        return QX_FB_ERR_CFG_BUFFER;
    }
    if (buf == nullptr) {
        QXFB_DEBUG("[DEBUG] return cache version and size for %s", schemaId);
        return QX_FB_OK;
    }
    const ssize_t n = qxuf_readFull(fd.get(), buf, size);
    if (n != static_cast<ssize_t>(size)) {
        QXFB_ERROR("[ERROR] read config local cache %s with expected size %d failed! (%d)", path,
                   static_cast<int>(size), n < 0 ? errno : 0);
        return QX_FB_ERR_CFG_CACHE;
    }
    *pSize = size;
    return QX_FB_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Cache record

int initConfigCache(CfgCache *cache) {
    pthread_once(&gForkHandlersOnce, _installForkHandlers);
    // A list left from an earlier context at this address is not this one's.
    pthread_mutex_lock(&gProcessMutex);
    _dropProcessList(cache);
    pthread_mutex_unlock(&gProcessMutex);
    cache->head = nullptr;
    cache->bMutexReady = pthread_mutex_init(&cache->mutex, nullptr) == 0 ? 1 : 0;
    return cache->bMutexReady;
}

void destroyConfigCache(CfgCache *cache) {
    _freeRecords(cache->head);
    cache->head = nullptr;
    pthread_mutex_lock(&gProcessMutex);
    _dropProcessList(cache);
    pthread_mutex_unlock(&gProcessMutex);
    if (cache->bMutexReady) pthread_mutex_destroy(&cache->mutex);
    cache->bMutexReady = 0;
}

bool getConfigVersionInfo(QX_FB_CTX *ctx, const char *name, uint32_t *pVersion) {
    RecordList list(ctx, false);
    if (list.head() == nullptr) return false;
    const int64_t now = _now();
    for (const CfgVersionRecord *r = *list.head(); r != nullptr; r = r->next) {
        if (std::strcmp(r->name, name) == 0 && now < r->expiry) {
            *pVersion = r->version;
            return true;
        }
    }
    return false;
}

bool setConfigVersionInfo(QX_FB_CTX *ctx, const char *name, uint32_t version, int32_t ttl) {
    RecordList list(ctx, true);
    const int64_t expiry = _now() + static_cast<int64_t>(ttl) * kNanosPerSecond;
    if (CfgVersionRecord *r = list.find(name)) {
        r->version = version;
        r->expiry = expiry;
        return true;
    }
    if (list.head() == nullptr) {
        QXFB_ERROR("[ERROR] allocate memory for (%s) config version record failed", name);
        return false;
    }
    auto *r = static_cast<CfgVersionRecord *>(std::calloc(1, sizeof(CfgVersionRecord)));
    if (r == nullptr) {
        QXFB_ERROR("[ERROR] allocate memory for (%s) config version record failed", name);
        return false;
    }
    const size_t len = std::strlen(name);
    r->name = static_cast<char *>(std::malloc(len + 1));
    if (r->name == nullptr) {
        QXFB_ERROR("[ERROR] allocate memory for (%s) config name failed", name);
        std::free(r);
        return false;
    }
    std::memcpy(r->name, name, len + 1);
    r->version = version;
    r->expiry = expiry;
    CfgVersionRecord **link = list.head();
    while (*link != nullptr) link = &(*link)->next;
    *link = r;
    return true;
}

// ---------------------------------------------------------------------------
// Names

bool qx_fb_isSafeSchemaText(const char *schemaId) {
    for (const char *p = schemaId; *p != '\0'; ++p) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-' || c == '~';
        if (!ok) return false;
    }
    return true;
}

bool qx_fb_isValidSchemaId(const char *schemaId) {
    return schemaId[0] != '\0' && std::strcmp(schemaId, ".") != 0 &&
           std::strstr(schemaId, "..") == nullptr && qx_fb_isSafeSchemaText(schemaId);
}

bool makeGetConfigApiFqdn(const char *host, char *out, size_t size) {
    const size_t len = std::strlen(host);
    if (len + kFqdnOverhead > size) {
        QXFB_ERROR("[ERROR] Output buffer size (%d) for (%s) not enough", static_cast<int>(size), host);
        return false;
    }
    const char *dot = std::strchr(host, '.');
    if (dot == nullptr) {
        QXFB_ERROR("[ERROR] malformed FQDN (%s)", host);
        return false;
    }
    const auto label = static_cast<int>(dot - host);
    std::snprintf(out, size, "%.*s-cfg%s", label, host, dot);
    return true;
}

int32_t makeGetConfigApiUrl(const char *host, const char *schemaId, char *out, size_t size) {
    if (std::strlen(host) + std::strlen(schemaId) + kUrlOverhead > size) return QX_FB_ERR_CFG_BUFFER;
    char fqdn[kFqdnSize];
    if (!makeGetConfigApiFqdn(host, fqdn, sizeof fqdn)) return QX_FB_ERR_CFG_CACHE;
    if (std::strlen(fqdn) + std::strlen(schemaId) + kUrlOverhead - 4 > size) return QX_FB_ERR_CFG_BUFFER;
    const char *const parts[] = {"https://", fqdn, kConfigPath, schemaId, ""};
    _joinInto(out, parts, sizeof parts / sizeof parts[0]);
    return QX_FB_OK;
}

int32_t makeConfigCacheFilePath(const char *workDir, const char *schemaId, char *out,
                                size_t size) {
    if (std::strlen(workDir) + kPathOverhead + std::strlen(schemaId) > size) {
        return QX_FB_ERR_CFG_BUFFER;
    }
    // Folder, "/.cfg.", the ID and an empty fourth part.
    const char *const parts[] = {workDir, kCachePrefix, schemaId, ""};
    _joinInto(out, parts, sizeof parts / sizeof parts[0]);
    return QX_FB_OK;
}

// ---------------------------------------------------------------------------
// Headers

int64_t parseHttpDate(const char *text) { return qxuf_parseHttpDate(text); }

size_t configHeaderCallback(char *line, size_t size, size_t count, void *headerTimes) {
    const size_t n = size * count;
    auto *times = static_cast<CfgHeaderTimes *>(headerTimes);
    struct Field {
        const char *prefix;
        size_t len;
        int64_t *value;
    };
    const Field fields[] = {
        {"Last-Modified: ", 15, &times->nLastModified},
        {"Date: ", 6, &times->nDate},
        {"Expires: ", 9, &times->nExpires},
    };
    for (const Field &f : fields) {
        // Header names are not case-sensitive (and arrive in lower case
        // from some servers and proxies).
        if (n < f.len || strncasecmp(line, f.prefix, f.len) != 0) continue;
        // The line is not NUL-terminated.
        char value[kHeaderValueSize];
        size_t len = n - f.len;
        if (len > sizeof value - 1) len = sizeof value - 1;
        std::memcpy(value, line + f.len, len);
        value[len] = '\0';
        *f.value = parseHttpDate(value);
        break;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Operation

int32_t qx_fb_getFeedbackConfiguration(QX_FB_CTX *ctx, const char *schemaId, uint32_t *pVersion,
                                       void *buf, uint32_t *pSize) {
    // The ID becomes a file name in the working folder and a URL path: only
    // a plain name may pass, and only a printable one is logged.
    if (!qx_fb_isValidSchemaId(schemaId)) {
        if (qx_fb_isSafeSchemaText(schemaId)) {
            QXFB_ERROR("[ERROR] Schema ID (%s) is invalid! (%d)", schemaId, QX_FB_ERR_CFG_PARAM);
        } else {
            QXFB_ERROR("[ERROR] Schema ID is invalid! (%d)", QX_FB_ERR_CFG_PARAM);
        }
        return QX_FB_ERR_CFG_PARAM;
    }

    uint32_t version = 0;
    if (getConfigVersionInfo(ctx, schemaId, &version)) {
        *pVersion = version;
        QXFB_INFO("[INFO] use version local cache for %s", schemaId);
    } else {
        QXFB_INFO("[INFO] Local cache for %s miss; update now", schemaId);
        CfgHeaderTimes times = {0, 0, 0};
        int32_t rc = downloadConfigFile(ctx, schemaId, &times);
        if (rc != QX_FB_OK) {
            QXFB_ERROR("[ERROR] Get feedback config from server failed! (%d)", rc);
            return rc;
        }
        if (!_validTtl(times)) {
            QXFB_ERROR("[ERROR] Invalid server config cache TTL %lld(%lld=>%lld)",
                       static_cast<long long>(times.nExpires - times.nLastModified),
                       static_cast<long long>(times.nLastModified),
                       static_cast<long long>(times.nExpires));
            return QX_FB_ERR_CFG_TTL;
        }
        rc = updateCache(ctx, schemaId, times);
        if (rc != QX_FB_OK) return rc;
        *pVersion = static_cast<uint32_t>(times.nLastModified);
    }

    const int32_t rc = getFeedbackConfigurationImpl(ctx, schemaId, buf, pSize);
    if (rc != QX_FB_OK) {
        QXFB_ERROR("[ERROR] Load feedback config cache failed! (%d)", rc);
        return rc;
    }
    return QX_FB_OK;
}
