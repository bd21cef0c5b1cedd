/*
 * Collects engine log messages in one list for the whole process, filled by the writer callback
 * and read by the LogCapture methods. The callback is given no object to write to, so the list
 * lives outside the class, and a mutex lets one thread append while another queries.
 */
#include "log_capture.h"

#include <mutex>

namespace qxfbtest {
namespace {

std::mutex gMutex;
std::vector<LogRecord> gRecords;

int captureFilter(int, const char *, int, const char *) { return 1; }

int captureWriter(int level, const char *function, const char *file, int line,
                  const char *, int, const char *message, int length) {
    std::lock_guard<std::mutex> lock(gMutex);
    // The message comes with its own length, so exactly that many bytes are copied. A null
    // function or file becomes "", as a std::string can not be built from null.
    gRecords.push_back({level, function ? function : "", file ? file : "", line,
                        std::string(message, static_cast<size_t>(length))});
    return 0;
}

}  // namespace

LogCapture::LogCapture() {
    // Comes before the installation, so that what an earlier capture left goes and nothing logged
    // to this one is lost.
    clear();
    QX_FB_initLog(1, captureWriter, captureFilter);
}

LogCapture::~LogCapture() { QX_FB_initLog(0, nullptr, nullptr); }

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard<std::mutex> lock(gMutex);
    return gRecords;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(gMutex);
    gRecords.clear();
}

bool LogCapture::has(const std::string &text, int level) const {
    std::lock_guard<std::mutex> lock(gMutex);
    for (const auto &r : gRecords) {
        if (r.text == text && (level < 0 || r.level == level)) return true;
    }
    return false;
}

bool LogCapture::contains(const std::string &part) const {
    std::lock_guard<std::mutex> lock(gMutex);
    for (const auto &r : gRecords) {
        if (r.text.find(part) != std::string::npos) return true;
    }
    return false;
}

std::string LogCapture::last() const {
    std::lock_guard<std::mutex> lock(gMutex);
    return gRecords.empty() ? std::string() : gRecords.back().text;
}

std::string LogCapture::dump() const {
    std::lock_guard<std::mutex> lock(gMutex);
    std::string out;
    for (const auto &r : gRecords) {
        out += "[" + std::to_string(r.level) + "] " + r.function + " @" + r.file + ": " + r.text + "\n";
    }
    return out;
}

}  // namespace qxfbtest
