// Records every message the engine logs, for tests that assert exact texts.
#ifndef QXFB_TEST_LOG_CAPTURE_H
#define QXFB_TEST_LOG_CAPTURE_H

#include <string>
#include <vector>

#include "qxfbeng.h"

namespace qxfbtest {

struct LogRecord {
    int level;
    std::string function;
    std::string file;
    int line;
    std::string text;
};

// Installs itself as the engine's log filter and writer for its lifetime
// (all levels wanted) and removes itself afterwards. One at a time.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogRecord> records() const;
    void clear();
    // True when some message has exactly this text (and level, when >= 0).
    bool has(const std::string &text, int level = -1) const;
    // True when some message contains `part`.
    bool contains(const std::string &part) const;
    // The text of the last message, or "" when none.
    std::string last() const;
    // All texts joined by newlines, for failure output.
    std::string dump() const;
};

}  // namespace qxfbtest

#endif
