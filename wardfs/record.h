// The record of what the mount changes (--record) and the log of the guard's refusals.
#pragma once

#include <sys/types.h>

// The record of what the mount changed and refused (--record). Each call writes one line,
// and only for a change that reached the base; nothing without --record.
int open_record_file(const char *file) noexcept; // the descriptor, or -1 after a message
void record_mark(bool start) noexcept;           // "start", or "end" (with "incomplete")
enum record_kind {
    record_created,
    record_removed,
    record_renamed,
    record_exchanged,
    record_changed,
    record_attributes,
    record_copied_up,
};
void record(record_kind what, const char *path, const char *path2 = nullptr,
            const char *tail = nullptr) noexcept;
// "changed", once per open file.
void record_content(const char *path, int fd) noexcept;
void record_release(int fd) noexcept;
void record_refusal(const char *operation, const char *path) noexcept;

// The log of the guard's refusals (EROFS for a shared file): a line each, on standard error in
// the foreground (-f, -d) and through syslog as "wardfs" once detached, at most 10 lines in 5
// seconds; -o quiet silences it. `name` is relative to the base (null for an open file whose
// name is gone), `links` the shared inode's link count; `reason` says, with --copyup, why no
// copy could help, and without it the line points to --copyup.
void log_refusal(const char *operation, const char *name, nlink_t links,
                 const char *reason) noexcept;
// Says how many refusals the limit held back; when the mount ends.
void log_refusals_end() noexcept;
// The process a request comes from: its pid, uid and program name.
struct requester {
    long pid = 0;
    long uid = -1;
    char comm[64] = "";
};
requester current_requester() noexcept;
