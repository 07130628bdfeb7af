// Open files whose name was removed. libfuse keeps the node of such a file under a hidden
// name (".fuse_hidden" and 16 hex digits, in the same directory) until its last close, so that
// every request of it still names a path and reaches a handler. That name lives only here: the
// base entry is removed for real, and the inode stays reachable under the hidden name through
// an O_PATH descriptor the daemon holds until the inode's last open in the daemon is closed.
#pragma once

#include "unique_fd.h"

#include <sys/stat.h>
#include <sys/types.h>

// Whether the last component of `path` has the form of libfuse's hidden names.
bool hidden_style(const char *path) noexcept;

// A copy of the descriptor held for the hidden name `path`, or -1 when the path names no
// hidden inode (a user's own name of that form included).
int hidden_inode(const char *path) noexcept;
// Whether `path` names a hidden inode (such names are never recorded or logged).
bool is_hidden_name(const char *path) noexcept;
// Whether the inode `st` is held under a hidden name.
bool inode_is_hidden(const struct stat &st) noexcept;

// libfuse takes one link off the count that getattr and statx give for a hidden node, which
// its hidden name no longer has in the base: what a handler answers for one, so that the
// caller sees the base's own count.
inline nlink_t links_for_libfuse(nlink_t base_links) noexcept
{
    return base_links > 0 ? base_links + 1 : 0;
}

// libfuse asks whether a name is free (a getattr that finds nothing) just before it renames an
// open file to it, within the same request. A getattr calls note_free_name when it found no
// entry for a hidden-style name; the rename asks hiding_rename, which is true only while the
// request that asked is still the current one, so a user's own rename to such a name (made
// by a later request, after the kernel's lookup found nothing) stays a rename.
void note_free_name(const char *path) noexcept;
bool hiding_rename(const char *to) noexcept;

// Keeps `inode` (an O_PATH descriptor of status `st`) under the hidden name `to`, for the
// rename by which libfuse hides an open file whose name was removed from the base.
void keep_hidden(const char *to, unique_fd inode, const struct stat &st) noexcept;
// Moves the hidden name `from` to `to` (libfuse hides a hidden name again when a user
// unlinks it); false when `from` names no hidden inode.
bool move_hidden(const char *from, const char *to) noexcept;
// The unlink libfuse sends for a hidden name at the last close of its node: lets the inode
// go, and never reaches the base. True when `path` was such a name (the unlink is done).
bool let_go_hidden(const char *path) noexcept;

// Open files in the daemon, counted by inode: an inode's hidden names go with its last close,
// also where libfuse has no path left to send their unlink (its directory was removed).
// `path` is the one libfuse names the closing file by.
void handle_opened(int fd) noexcept;
void handle_closing(const char *path, int fd) noexcept;

// How many hidden names the daemon holds (tests count descriptors by it).
size_t hidden_count() noexcept;
