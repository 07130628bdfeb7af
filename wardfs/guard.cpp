// The write guard: a regular file or symbolic link with more than one hard link shares its
// inode with other names, so changing it through the mount is refused with EROFS, or, with
// --copyup, the name first gets a private copy. Also the guarded chmod, chown and truncate.
#include "file_handle.h"
#include "vaskel.h"
#include "guard.h"
#include "record.h"
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

int copy_up_error_to_errno(int code) noexcept
{
    // GIO's codes; the error domain is not looked at.
    switch (code) {
    case G_IO_ERROR_NOT_FOUND:
        return ENOENT;
    case G_IO_ERROR_IS_DIRECTORY:
        return EISDIR;
    case G_IO_ERROR_NO_SPACE:
        return ENOSPC;
    case G_IO_ERROR_PERMISSION_DENIED:
        return EPERM;
    default:
        return EIO;
    }
}

// A refusal of a shared file (`links` its link count), in the record and in the log; `reason`
// is why, with --copyup, no copy could help.
static int refuse_shared(const char *operation, const char *path, nlink_t links, const char *reason)
{
    record_refusal(operation, path);
    log_refusal(operation, path != nullptr ? to_relative_path(path) : nullptr, links,
                copyup_enabled ? reason : nullptr);
    return -EROFS;
}

static bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The one definition of shared: a regular file or symbolic link with another name.
bool shared_inode(const struct stat &st) noexcept
{
    return (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && st.st_nlink > 1;
}

// Whether `mode` only takes away set-ID bits that a write by `who` would take away (the
// kernel's rule for a write by one without CAP_FSETID): set-user-ID always, set-group-ID where
// the group may execute the file, or where the writer is not in the file's group. The kernel
// asks for that before a write or preallocation by another user (the daemon writes as root,
// so the kernel clears the bits itself), and any writer may have it done, as on the base,
// where writing clears them.
static bool write_clears_set_id(const struct stat &st, mode_t mode, const asker &who)
{
    const mode_t had = st.st_mode & 07777, wants = mode & 07777;
    mode_t clearable = S_ISUID;
    if ((had & S_IXGRP) != 0 || !who.in_group(st.st_gid))
        clearable |= S_ISGID;
    return S_ISREG(st.st_mode) && wants != had && (wants & ~clearable) == (had & ~clearable) &&
           (wants & clearable & ~had) == 0;
}

static bool has_prefix(const char *name, const char *prefix)
{
    return strncmp(name, prefix, strlen(prefix)) == 0;
}

decision decide(const struct stat &st, const guarded_change &change, const asker &who,
                int write_right) noexcept
{
    const bool link = S_ISLNK(st.st_mode);
    const bool xattr = change.kind == change_xattr || change.kind == change_xattr_removal;
    const bool user_xattr = xattr && has_prefix(change.xattr, "user.");
    const bool acl = xattr && has_prefix(change.xattr, "system.");
    if (link && change.kind == change_content)
        return {-ESTALE}; // the kernel follows links itself: the base changed beside the mount
    if (link && (change.kind == change_mode || change.kind == change_flags || acl))
        return {-EOPNOTSUPP}; // Linux keeps no mode or ACL of a link's own
    if (link && user_xattr)
        return {-EPERM}; // user.* attributes are for regular files and directories
    if (change.kind == change_content || user_xattr)
        return {write_right};
    if (who.privileged)
        return {};
    // The kernel asks for security.capability to go only before a write, through a file the
    // open for writing already made private: a shared file is not copied up for it.
    if (change.kind == change_xattr_removal && strcmp(change.xattr, "security.capability") == 0)
        return !shared_inode(st) && write_right == 0 ? decision{0, true} : decision{-EPERM};
    if (xattr && !acl)
        return {-EPERM}; // trusted.*, security.*: CAP_SYS_ADMIN or CAP_SETFCAP
    if (who.uid != st.st_uid) {
        // A chown that names neither owner nor group changes nothing and needs no right.
        if (change.kind == change_owner && change.uid == static_cast<uid_t>(-1) &&
            change.gid == static_cast<gid_t>(-1))
            return {};
        const bool clears = change.kind == change_mode && write_clears_set_id(st, change.mode, who);
        return clears && write_right == 0 ? decision{0, true} : decision{-EPERM};
    }
    // The immutable and append-only flags are CAP_LINUX_IMMUTABLE's, the owner's too.
    if (change.kind == change_flags)
        return {change.immutable ? -EPERM : 0};
    if (change.kind != change_owner)
        return {};
    // An owner without CAP_CHOWN keeps the owner and gives one of its own groups.
    const bool same_owner = change.uid == static_cast<uid_t>(-1) || change.uid == st.st_uid;
    const bool own_group =
        change.gid == static_cast<gid_t>(-1) || change.gid == st.st_gid || who.in_group(change.gid);
    return {same_owner && own_group ? 0 : -EPERM};
}

// Whether the caller may write the inode `fd` refers to, as the base answers it (mode, ACLs,
// the immutable flag, a read-only mount, LSMs): 0 or a negated errno.
static int write_right(int fd)
{
    return faccessat(fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0 ? 0 : negated_errno();
}

// The decision on a change of the inode `fd` refers to, for the caller (null: the daemon).
static decision decide_for(int fd, const struct stat &st, const guarded_change &change,
                           const caller &who)
{
    return decide(st, change, who.as_asker(), write_right(fd));
}

// Whether the daemon's rights are to be lent for the change: asked only where they can be.
static bool lends(int fd, const struct stat &st, const guarded_change &change, const caller &who)
{
    if (!who.switched() || (change.kind != change_mode && change.kind != change_xattr_removal))
        return false;
    const decision d = decide_for(fd, st, change, who);
    return d.res == 0 && d.lend;
}

static int break_hardlink(const base_entry &entry)
{
    GError *error = nullptr;
    if (vaskel_break_hardlink(entry.dir, entry.name, FALSE, nullptr, &error)) {
        if (error != nullptr)
            g_error_free(error);
        return 0;
    }
    int err = error != nullptr ? copy_up_error_to_errno(error->code) : EIO;
    if (error != nullptr)
        g_error_free(error);
    return -err;
}

// Gives the name a private copy of `seen` while the name still holds it; -EAGAIN when it
// holds another inode (or none), and the guard looks again.
static int copy_up(const base_entry &entry, const struct stat &seen)
{
    struct stat now;
    if (fstatat(entry.dir, entry.name, &now, AT_SYMLINK_NOFOLLOW) == -1)
        return errno == ENOENT ? -EAGAIN : negated_errno();
    if (!same_inode(now, seen))
        return -EAGAIN;
    // Two threads may both get here for the same name; the library then finds a single link
    // (or a name it already replaced) and succeeds without a second copy.
    int res = break_hardlink(entry);
    // The library fails when the name changed under it; that is a change of name as well.
    if (res != 0 &&
        (fstatat(entry.dir, entry.name, &now, AT_SYMLINK_NOFOLLOW) == -1 || !same_inode(now, seen)))
        return -EAGAIN;
    return res;
}

// Why a shared open file is refused with --copyup when its name no longer holds it.
constexpr const char *open_file_moved =
    "the open file is no longer the one its name holds, so no copy can be made for it";

// How often the guard looks again at a name that changed under a copy-up (or that appeared
// under an O_CREAT) before it refuses.
constexpr int guard_attempts = 4;

// The inode the name holds now, opened without opening it for anything (a write-open of a
// shared inode could be refused where EROFS or a copy-up is the answer, ETXTBSY while it runs
// under another name, and would wake watchers and break leases on every name of it), and its
// status. The name must still hold it: a copy-up for another request may have moved the name
// to a private copy, and the old inode's link count then counts only its other names, which
// this change must never reach. -EAGAIN when it moved (or is gone), and the guard looks again.
static int look(const base_entry &entry, unique_fd &inode, struct stat &st)
{
    inode.reset(open_entry(entry, O_PATH));
    if (!inode || fstat(inode.get(), &st) == -1)
        return negated_errno();
    struct stat named;
    if (fstatat(entry.dir, entry.name, &named, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH) == -1)
        return errno == ENOENT ? -EAGAIN : negated_errno();
    if (!same_inode(named, st))
        return -EAGAIN;
    st = named;
    return 0;
}

// Waits until no rename or unlink that holds the lock of the entry's directory is under way.
// The kernel's rename (do_renameat2) takes that lock (lock_rename) before it looks the names
// up; with RENAME_NOREPLACE and a target that exists it then fails with EEXIST before the
// file system is asked, so every base answers it alike, one whose file system refuses the
// flag (libfuse 2, some network file systems) included. Where renameat2 or the flag is
// unknown (ENOSYS, EINVAL) or a filter refuses it, a plain rename of the name onto itself is
// the barrier: vfs_rename returns 0 at once for one inode, under the same lock. 0 once
// waited; -ENOENT when the name is gone; another negated errno when neither rename could
// wait (a read-only base, which no rename changes, or a security module refusing renames).
static int wait_for_directory(const base_entry &entry)
{
    if (renameat2(entry.dir, entry.name, entry.dir, entry.name, RENAME_NOREPLACE) == -1 &&
        errno == EEXIST)
        return 0;
    if (errno == ENOENT)
        return -ENOENT;
    return renameat(entry.dir, entry.name, entry.dir, entry.name) == 0 ? 0 : negated_errno();
}

// Whether the private inode `st` is still what the name holds, with one link, once no
// rename or unlink in its directory is under way. Such a change drops the link count of the
// inode it takes the name from before the name shows the change: for that moment a shared
// inode that is losing this name looks private through it, and a change let through would
// reach its other names. The change holds the directory's lock throughout, so the guard
// waits for it and looks again: a change that starts after that is one the guard came
// before. Where no wait is possible, the look is all the guard has (the moment described
// above is then open).
static bool settled(const base_entry &entry, const struct stat &st)
{
    // A hidden name is no name of the base: nothing can take it from the inode.
    if ((!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) || entry.hidden)
        return true;
    if (wait_for_directory(entry) == -ENOENT)
        return false;
    struct stat named;
    return fstatat(entry.dir, entry.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_inode(named, st) && !shared_inode(named);
}

or_errno<guarded_inode> guarded_inode::door(const base_entry &entry, const guarded_change &change,
                                            caller &who, const struct stat *expected) noexcept
{
    using result = or_errno<guarded_inode>;
    guarded_inode inode(who);
    for (int attempt = 0;; attempt++) {
        int res = look(entry, inode.owned_, inode.st_);
        if (res == 0 && !shared_inode(inode.st_) && !settled(entry, inode.st_))
            res = -EAGAIN;
        if (expected != nullptr) {
            // An open file is changed through its name only while the name holds it.
            if (res == -EAGAIN || res == -ENOENT || (res == 0 && !same_inode(inode.st_, *expected)))
                return result::failure(refuse_shared(change.operation, entry.shown_path(),
                                                     expected->st_nlink, open_file_moved));
            expected = nullptr;
        }
        if (res == -EAGAIN && attempt + 1 < guard_attempts)
            continue;
        // ESTALE: the base keeps changing beside the mount.
        if (res != 0)
            return result::failure(res == -EAGAIN ? -ESTALE : res);
        if (!shared_inode(inode.st_)) {
            inode.fd_ = inode.owned_.get();
            inode.lend_ = lends(inode.fd_, inode.st_, change, who);
            return inode;
        }
        // A removed name that is still open has no name of the base to give a copy.
        if (entry.hidden)
            return result::failure(
                refuse_shared(change.operation, nullptr, inode.st_.st_nlink, open_file_moved));
        if (!copyup_enabled || attempt + 1 >= guard_attempts)
            return result::failure(refuse_shared(change.operation, entry.path, inode.st_.st_nlink,
                                                 "its name kept turning back into a shared file"));
        if (int verdict = decide_for(inode.owned_.get(), inode.st_, change, who).res; verdict != 0)
            return result::failure(verdict);
        auto step = [&] { return copy_up(entry, inode.st_); };
        res = who.with_daemon_rights(step);
        if (res == 0) {
            inode.copied_up_ = true;
            record(record_copied_up, entry.path);
        }
        // Whatever the name holds now is looked at afresh.
        if (res != 0 && res != -EAGAIN)
            return result::failure(res);
    }
}

or_errno<guarded_inode> guarded_inode::by_name(const base_entry &entry,
                                               const guarded_change &change, caller &who) noexcept
{
    return door(entry, change, who, nullptr);
}

or_errno<guarded_inode> guarded_inode::of_open_file(int fd, const char *path,
                                                    const guarded_change &change,
                                                    caller &who) noexcept
{
    guarded_inode inode(who);
    if (fstat(fd, &inode.st_) == -1)
        return or_errno<guarded_inode>::failure(negated_errno());
    if (!shared_inode(inode.st_)) {
        inode.fd_ = fd;
        inode.lend_ = lends(fd, inode.st_, change, who);
        return inode;
    }
    base_entry entry;
    if (resolve_entry(path, entry) != 0)
        return or_errno<guarded_inode>::failure(
            refuse_shared(change.operation, path, inode.st_.st_nlink, open_file_moved));
    return door(entry, change, who, &inode.st_);
}

or_errno<guarded_open> guarded_inode::open_for_writing(const base_entry &entry, int flags,
                                                       mode_t mode, caller &who) noexcept
{
    using result = or_errno<guarded_open>;
    guarded_open opened;
    // O_CREAT | O_EXCL never opens an existing entry, so what it opens is new, with one link.
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        opened.fd.reset(open_entry(entry, flags, mode));
        if (!opened.fd)
            return result::failure(negated_errno());
        opened.created = true;
        return opened;
    }
    for (int attempt = 0;; attempt++) {
        auto inode = door(entry, {.kind = change_content, .operation = "open"}, who, nullptr);
        if (inode) {
            if (int res = inode->reopen(flags, opened.fd); res != 0)
                return result::failure(res);
            return opened;
        }
        if (inode.error() != -ENOENT || (flags & O_CREAT) == 0)
            return result::failure(inode.error());
        // A new entry, unless another one appeared meanwhile: that one is looked at.
        opened.fd.reset(open_entry(entry, flags | O_EXCL, mode));
        if (opened.fd) {
            opened.created = true;
            return opened;
        }
        if (errno != EEXIST || attempt + 1 >= guard_attempts)
            return result::failure(negated_errno());
    }
}

or_errno<unique_fd> guarded_inode::open_to_run(const base_entry &entry, caller &who) noexcept
{
    using result = or_errno<unique_fd>;
    unique_fd inode;
    struct stat st;
    int res = look(entry, inode, st);
    if (res != 0)
        return result::failure(res == -EAGAIN ? -ESTALE : res);
    if (S_ISLNK(st.st_mode))
        return result::failure(-ESTALE);
    // Running a program needs execute permission only: a program the caller may run but not
    // read (mode 0711) is opened with the daemon's rights once the caller's right to run that
    // very inode is checked; read-only and nothing more (the caller's other flags mean nothing
    // for a program's image, and O_NOFOLLOW would refuse the /proc name).
    if (faccessat(inode.get(), "", X_OK, AT_EACCESS | AT_EMPTY_PATH) == -1)
        return result::failure(negated_errno());
    unique_fd fd;
    res = who.with_daemon_rights([&] {
        fd.reset(::open(fd_path(inode.get()).c_str(), O_RDONLY | O_CLOEXEC));
        return fd ? 0 : negated_errno();
    });
    if (res != 0)
        return result::failure(res);
    return fd;
}

// The same inode, opened for the change through the descriptor the guard decided on, as the
// caller: the base checks the caller's rights as for an open by name, and applies O_TRUNC to
// this inode only.
int guarded_inode::reopen(int flags, unique_fd &fd) const noexcept
{
    if (S_ISLNK(st_.st_mode))
        return -ESTALE;
    fd.reset(::open(fd_path(fd_).c_str(), (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC));
    return fd ? 0 : negated_errno();
}

template <typename Step> int guarded_inode::as_decided(Step step) noexcept
{
    auto made = [&] { return step() == -1 ? negated_errno() : 0; };
    return lend_ ? who_.with_daemon_rights(made) : made();
}

// chmod has no form that keeps to the inode a descriptor refers to (fchmod refuses an O_PATH
// one), so the inode is named through /proc.
int guarded_inode::set_mode(mode_t mode) noexcept
{
    if (S_ISLNK(st_.st_mode))
        return -EOPNOTSUPP; // Linux cannot change a symbolic link's mode
    return as_decided([&] { return chmod(fd_path(fd_).c_str(), mode); });
}

// On the inode itself, a symbolic link included, as lchown.
int guarded_inode::set_owner(uid_t uid, gid_t gid) noexcept
{
    return as_decided([&] { return fchownat(fd_, "", uid, gid, AT_EMPTY_PATH); });
}

// ftruncate where the descriptor was opened for writing; otherwise (O_PATH, or a read-only
// open with O_TRUNC, which the kernel truncates after the open without atomic_o_trunc) through
// /proc, as the caller, with the rights a truncate by name needs.
int guarded_inode::set_size(off_t size) noexcept
{
    if (S_ISLNK(st_.st_mode))
        return -ESTALE; // the kernel follows links itself: one here is a change beside the mount
    if (!owned_) {      // an open file's own descriptor
        const int flags = fcntl(fd_, F_GETFL);
        if (flags == -1)
            return negated_errno();
        if ((flags & O_ACCMODE) != O_RDONLY)
            return as_decided([&] { return ftruncate(fd_, size); });
    }
    return as_decided([&] { return ::truncate(fd_path(fd_).c_str(), size); });
}

int guarded_inode::set_attribute(const char *name, const char *value, size_t size,
                                 int flags) noexcept
{
    return as_decided([&] { return setxattr(fd_path(fd_).c_str(), name, value, size, flags); });
}

int guarded_inode::remove_attribute(const char *name) noexcept
{
    return as_decided([&] { return removexattr(fd_path(fd_).c_str(), name); });
}

int guarded_inode::set_flags(unsigned long command, void *arg) noexcept
{
    if (!owned_) // an open file's own descriptor
        return as_decided([&] { return ioctl(fd_, command, arg); });
    if (!S_ISREG(st_.st_mode))
        return -ENOTTY;
    // The inode the guard decided on, opened as the kernel opens a file for this request.
    unique_fd fd(::open(fd_path(fd_).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return negated_errno();
    return as_decided([&] { return ioctl(fd.get(), command, arg); });
}

int guard_write(const char *rel_path, const struct stat *stat_or_null,
                bool *did_copyup_or_null) noexcept
{
    if (did_copyup_or_null != nullptr)
        *did_copyup_or_null = false;
    // A given status decides without a look, as long as it needs no copy.
    if (stat_or_null != nullptr && (!shared_inode(*stat_or_null) || !copyup_enabled))
        return shared_inode(*stat_or_null) ? -EROFS : 0;
    base_entry entry;
    if (int res = resolve_entry(rel_path, entry); res != 0)
        return res == -ENOENT ? 0 : res;
    caller daemon = caller::daemon();
    auto inode = guarded_inode::by_name(entry, {.kind = change_owner, .operation = "open"}, daemon);
    if (!inode)
        return inode.error() == -ENOENT ? 0 : inode.error();
    if (did_copyup_or_null != nullptr)
        *did_copyup_or_null = inode->copied_up();
    return 0;
}
