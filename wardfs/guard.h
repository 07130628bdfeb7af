// The write guard: a regular file or symbolic link with more than one hard link shares its
// inode with other names, so changing it through the mount is refused with EROFS, or, with
// --copyup, the name first gets a private copy.
#pragma once

#include "caller.h"
#include "entry.h"
#include "unique_fd.h"

#include <sys/stat.h>

// Write guard and guarded changes. A guarded change is made through a descriptor of the very
// inode the guard examined, never by the name again: the base can give the name another
// inode between any two calls. A copy-up runs with the daemon's rights, to keep the owner;
// it happens only after the caller was found, on that very inode, to be allowed the change.
enum change_kind {
    change_content,       // writing or truncating: write permission
    change_mode,          // chmod: the owner (a symbolic link has no mode of its own)
    change_owner,         // chown: the owner, and a group of its own
    change_flags,         // inode flags (chattr): the owner
    change_xattr,         // setting an extended attribute, by namespace: user.* as content,
                          // system.* (ACLs) as the mode, the rest for root
    change_xattr_removal, // removing one, by the same rules
};
struct guarded_change {
    change_kind kind;
    const char *operation;              // its name in the record and log of a refusal
    mode_t mode = 0;                    // chmod's new mode
    uid_t uid = static_cast<uid_t>(-1); // chown's new owner and group, -1 for none
    gid_t gid = static_cast<gid_t>(-1);
    const char *xattr = ""; // the attribute's name
    bool immutable = false; // inode flags: the request holds the immutable or append-only flag
};

// The decision on a change, by the rules the base applies to it, made without a system call:
// `res` 0 or a negated errno; `lend`: a change the caller may have made although its own
// rights do not reach it, so it is made with the daemon's (the clearing of set-ID bits and the
// removal of security.capability by a writer, which the kernel asks for before a write and
// which the base does itself on a write).
struct decision {
    int res = 0;
    bool lend = false;
};
// The rules: what no inode of its type takes; write permission (`write_right`, what the base
// answered for the caller: 0 or a negated errno) for content and user.* attributes; the
// owner, or a privileged caller, for mode, owner, inode flags and ACLs; a privileged caller
// for the other attribute namespaces. The copy-up that lets a shared file take the change
// runs with the daemon's rights, so a "yes" here where the base would say no is a privilege
// gained through the mount.
decision decide(const struct stat &st, const guarded_change &change, const asker &who,
                int write_right) noexcept;

// A descriptor opened for writing by the guard, and what it did on the way.
struct guarded_open {
    unique_fd fd;
    bool created = false; // O_CREAT made a new file
};

// An inode the guard let a change through to: not shared, or the private copy made for the
// change. Getting one is the door (`by_name`, `of_open_file`, `open_for_writing`); its members
// are the only way the handlers change an inode that may be shared. It lives within one
// request and refers to that request's caller, which the handler holds for the whole request
// and which so outlives it.
class guarded_inode {
  public:
    // The inode `entry` names now: opened O_PATH | O_NOFOLLOW, its status read from that
    // descriptor, checked to be what the name still holds; a shared one is refused (EROFS), or
    // with --copyup given a private copy where the base's rules allow `change`. `who` is
    // caller::daemon() for a change of the daemon's own. Also EROFS when the name kept turning back
    // into a shared file after each copy-up, ESTALE when it kept changing.
    static or_errno<guarded_inode> by_name(const base_entry &entry, const guarded_change &change,
                                           caller &who) noexcept;
    // An open file's inode (`fd`): changed through that descriptor while it is not shared; a
    // shared one only through its name (`path`, null once gone), and only while the name
    // still holds it.
    static or_errno<guarded_inode> of_open_file(int fd, const char *path,
                                                const guarded_change &change, caller &who) noexcept;
    // Opens `entry` for writing or truncating with the caller's `flags` (O_CREAT creating a
    // missing entry with `mode`): a new file, or the inode the door let through, reopened.
    static or_errno<guarded_open> open_for_writing(const base_entry &entry, int flags, mode_t mode,
                                                   caller &who) noexcept;
    // Opens `entry` to run it: execute permission of that inode is enough.
    static or_errno<unique_fd> open_to_run(const base_entry &entry, caller &who) noexcept;

    const struct stat &status() const noexcept { return st_; }
    bool copied_up() const noexcept { return copied_up_; }

    int set_mode(mode_t mode) noexcept;
    int set_owner(uid_t uid, gid_t gid) noexcept;
    int set_size(off_t size) noexcept;
    int set_attribute(const char *name, const char *value, size_t size, int flags) noexcept;
    int remove_attribute(const char *name) noexcept;
    // FS_IOC_SETFLAGS or FS_IOC_FSSETXATTR with `arg`.
    int set_flags(unsigned long command, void *arg) noexcept;

  private:
    explicit guarded_inode(caller &who) noexcept : who_(who) {}
    // The door by name; `expected`, when given, is the inode the name must hold at first.
    static or_errno<guarded_inode> door(const base_entry &entry, const guarded_change &change,
                                        caller &who, const struct stat *expected) noexcept;
    // Runs `step` with the daemon's rights where the decision lent them, else as the caller.
    template <typename Step> int as_decided(Step step) noexcept;
    int reopen(int flags, unique_fd &fd) const noexcept;

    unique_fd owned_; // the O_PATH descriptor the door opened; none for an open file's own
    int fd_ = -1;
    struct stat st_ = {};
    caller &who_;
    bool copied_up_ = false;
    bool lend_ = false; // the base's rules allow the change only with the daemon's rights
};

// Whether the inode is shared: a regular file or symbolic link with another name.
bool shared_inode(const struct stat &st) noexcept;
int guard_write(const char *rel_path, const struct stat *stat_or_null,
                bool *did_copyup_or_null) noexcept;
int copy_up_error_to_errno(int code) noexcept;
