// Dates as HTTP carries them, read in 64 bits so that dates after 2038
// count also where time_t is 32 bits.
#ifndef QXUF_TIME_H
#define QXUF_TIME_H

#include <cstdint>

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT": weekday and month names
// in full or of three letters in any case, day, four-digit year, time;
// white space before each field and after the date is allowed, the zone
// name and what follows it are not looked at) as seconds since the epoch
// in UTC; 0 when the text does not parse. Pure, any thread.
int64_t qxuf_parseHttpDate(const char *text);

#endif  // QXUF_TIME_H
