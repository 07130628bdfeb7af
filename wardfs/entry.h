// Entries of the base: resolved beneath it without following a symbolic link, and opened
// through the descriptor of their directory.
#pragma once

#include "caller.h"
#include "path_errno.h"
#include "unique_fd.h"

#include <atomic>
#include <sys/stat.h>

// An entry of the base: the directory that holds it, reached beneath the base without
// following a symbolic link, and its last name ("." for the base itself). A hidden name (an
// open file whose name was removed) is its inode instead: `dir` is a copy of the descriptor
// held for it and `name` is empty, so the *at calls reach it with AT_EMPTY_PATH.
struct base_entry {
    // Closes the directory at once: a descriptor kept past its request would keep its
    // directory busy (a file system mounted below it could not be unmounted).
    void release_dir() noexcept
    {
        owned.reset();
        hidden = false;
    }

    unique_fd owned; // the directory, unless it is the base itself
    int dir = -1;
    const char *name = nullptr;
    const char *path = nullptr; // the FUSE path it was resolved from
    bool hidden = false;
    // The path to name in records and logs: none for a hidden name.
    const char *shown_path() const noexcept { return hidden ? nullptr : path; }
};

// Set once openat2 has answered ENOSYS (older kernels, qemu-user): directories are then
// reached by a walk of O_NOFOLLOW opens. Tests set it to try that walk.
extern std::atomic<bool> openat2_missing;

// A symbolic link met where the kernel saw none: the base changed beside the mount.
int stale_if_link(int err) noexcept;
// An O_PATH descriptor of the directory `rel` beneath the base; -1 with errno set.
int open_dir_beneath(const char *rel) noexcept;
// The entry a FUSE path names: 0, or a negated errno (ESTALE for a link on the way).
int resolve_entry(const char *path, base_entry &entry) noexcept;
// A request on one name: the caller, its identity taken first, and the entry the path names,
// resolved with the caller's rights.
struct request {
    caller who;
    base_entry entry;
    static or_errno<request> start(const char *path, identity how = identity::full) noexcept;
};
// openat of the entry itself, never through a final link (ESTALE); a hidden one is opened
// again through /proc. -1 with errno set.
int open_entry(const base_entry &entry, int flags, mode_t mode = 0) noexcept;

// The name by which path calls reach the inode a descriptor refers to (an O_PATH one too),
// for the calls that have no form taking a descriptor.
struct fd_path {
    explicit fd_path(int fd) noexcept;
    const char *c_str() const noexcept { return name; }
    char name[32];
};

// Closes `fd` (nothing for a negative one), keeping errno; a descriptor that was not open is
// a fault of the caller's and ends the daemon.
void dakt_close_fd(int fd) noexcept;
