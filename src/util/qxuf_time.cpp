#include "util/qxuf_time.h"

#include <strings.h>

#include <cstring>

namespace {

const char *_skipSpace(const char *p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f') ++p;
    return p;
}

// Matches one of `names` (full or its first three letters, in any case) at
// *p; its index, or -1.
int _matchName(const char **p, const char *const *names, int count) {
    for (int i = 0; i < count; ++i) {
        const size_t full = std::strlen(names[i]);
        if (strncasecmp(*p, names[i], full) == 0) {
            *p += full;
            return i;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (strncasecmp(*p, names[i], 3) == 0) {
            *p += 3;
            return i;
        }
    }
    return -1;
}

// 1 to `maxDigits` decimal digits at *p (after white space) up to `max`.
bool _number(const char **p, int maxDigits, int64_t max, int64_t *out) {
    const char *q = _skipSpace(*p);
    int64_t v = 0;
    int digits = 0;
    while (digits < maxDigits && *q >= '0' && *q <= '9') {
        v = v * 10 + (*q - '0');
        ++q;
        ++digits;
    }
    if (digits == 0 || v > max) return false;
    *p = q;
    *out = v;
    return true;
}

bool _literal(const char **p, char c) {
    const char *q = _skipSpace(*p);
    if (*q != c) return false;
    *p = q + 1;
    return true;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian
// calendar; a day past the end of its month counts on into the next.
int64_t _daysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

int64_t qxuf_parseHttpDate(const char *text) {
    static const char *const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
    static const char *const kMonths[] = {"January", "February", "March",     "April",
                                          "May",     "June",     "July",      "August",
                                          "September", "October", "November", "December"};
    const char *p = _skipSpace(text);
    if (_matchName(&p, kDays, 7) < 0 || !_literal(&p, ',')) return 0;
    int64_t day, year, hour, minute, second;
    if (!_number(&p, 2, 31, &day) || day < 1) return 0;
    p = _skipSpace(p);
    const int month = _matchName(&p, kMonths, 12);
    if (month < 0 || !_number(&p, 4, 9999, &year) || !_number(&p, 2, 23, &hour) ||
        !_literal(&p, ':') || !_number(&p, 2, 59, &minute) || !_literal(&p, ':') ||
        !_number(&p, 2, 61, &second)) {
        return 0;
    }
    // The zone name ("GMT", the only one HTTP dates use) and whatever
    // follows it are not looked at.
    return _daysFromCivil(year, month + 1, day) * 86400 + hour * 3600 + minute * 60 + second;
}
