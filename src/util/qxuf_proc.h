// Process identity across the processes that share a context: a PID alone
// can be handed to a new process once its owner has died, so a process is
// known by its PID together with its start time (clock ticks after boot,
// as the kernel reports it in /proc/<pid>/stat).
#ifndef QXUF_PROC_H
#define QXUF_PROC_H

#include <sys/types.h>

#include <cstdint>

// Start time of `pid` in clock ticks after boot; 0 when it can not be read
// (no such process, a zombie, no /proc).
uint64_t qxuf_procStartTime(pid_t pid);

// The start time of the calling process, read once per process (a forked
// child reads its own).
uint64_t qxuf_selfStartTime();

// True while the process `pid` that started at `startTime` still runs. A
// zombie counts as ended, and so does a PID that now belongs to a process
// started at another time. Without /proc (or with a start time of 0) only
// the PID's existence is checked.
bool qxuf_isProcessAlive(pid_t pid, uint64_t startTime);

#endif  // QXUF_PROC_H
