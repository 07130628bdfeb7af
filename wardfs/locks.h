// Locks of files opened through the mount, taken on the base file: a process on the base and
// one through the mount exclude each other as two processes on the base do.
#pragma once

#include <fcntl.h>
#include <fuse.h>

// -o base_locks: locks through the mount are taken on the base file (this file). Without it the
// edges hand libfuse no lock operations and the kernel keeps locks local to the mount: with
// them it sends a FLUSH at every close, a round trip that costs a lock-free workload about a
// fifth of its creates.
extern int base_locks;

// The operation table as the edges hand it to libfuse: without -o base_locks no lock
// operations, so that the kernel keeps locks local.
inline struct fuse_operations lock_choice(struct fuse_operations ops) noexcept
{
    if (!base_locks) {
        ops.lock = nullptr;
        ops.flock = nullptr;
    }
    return ops;
}

// How many requests may wait for a lock at once (F_SETLKW, flock without LOCK_NB); the next
// one fails with ENOLCK. Each waits on a daemon thread, so the libfuse 3 edge lets libfuse
// start this many threads more than it keeps for other requests.
inline constexpr int lock_waiters_max = 16;

// Whether the mount has ended, so that a waiter stops: libfuse waits for its threads before
// it returns, and a lock held through a gone mount is never let go. Set by the libfuse edge.
extern bool (*session_over)() noexcept;

// Record locks (F_GETLK, F_SETLK, F_SETLKW; OFD locks reach the daemon as these), per lock
// owner. libfuse sends an unlock of the whole file with the owner at every flush.
int op_lock(const char *path, struct fuse_file_info *fi, int cmd, struct flock *lock) noexcept;
// flock(2) locks, on an open file description of the open file's own.
int op_flock(const char *path, struct fuse_file_info *fi, int op) noexcept;
// An open file is released: the lock owners whose locks came through it last let go.
void locks_released(const struct fuse_file_info *fi) noexcept;
