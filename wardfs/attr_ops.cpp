// The attribute handlers (chmod, chown, truncate, extended attributes, inode flags): each
// change goes through the guard, by name or through the open file libfuse names.
#include "file_handle.h"
#include "guard.h"
#include "handlers.h"
#include "record.h"
#include "settings.h"

#include <cerrno>
#include <cstring>
#include <linux/fs.h>
#include <sys/ioctl.h>

// The guarded changes by name: each is made through the inode the door let through.
template <typename Change>
static int change_by_name(const char *path, const guarded_change &change, Change make)
{
    auto req = request::start(path);
    if (!req)
        return req.error();
    auto inode = guarded_inode::by_name(req->entry, change, req->who);
    if (!inode)
        return inode.error();
    int res = make(*inode);
    if (res == 0)
        record(change.kind == change_content ? record_changed : record_attributes, path);
    return res;
}

// The same through an open file (libfuse 3, and libfuse 2 for ftruncate and ioctl).
template <typename Change>
static int change_open_file(const char *path, struct fuse_file_info *fi,
                            const guarded_change &change, Change make)
{
    auto who = caller::take();
    if (!who)
        return who.error();
    const int fd = file_descriptor(fi);
    auto inode = guarded_inode::of_open_file(fd, path, change, *who);
    if (!inode)
        return inode.error();
    int res = make(*inode);
    if (res == 0 && change.kind == change_content)
        record_content(path, fd);
    else if (res == 0)
        record(record_attributes, path);
    return res;
}

// A change by name, or through the open file libfuse names.
template <typename Change>
static int change_guarded(const char *path, struct fuse_file_info *fi, const guarded_change &change,
                          Change make)
{
    return fi == nullptr ? change_by_name(path, change, make)
                         : change_open_file(path, fi, change, make);
}

int op_chmod(const char *path, mode_t mode) noexcept
{
    return chmod_file(path, mode, nullptr);
}

int op_chown(const char *path, uid_t uid, gid_t gid) noexcept
{
    return chown_file(path, uid, gid, nullptr);
}

int op_truncate(const char *path, off_t size) noexcept
{
    return truncate_file(path, size, nullptr);
}

int chmod_file(const char *path, mode_t mode, struct fuse_file_info *fi) noexcept
{
    return change_guarded(path, fi, {.kind = change_mode, .operation = "chmod", .mode = mode},
                          [&](guarded_inode &inode) { return inode.set_mode(mode); });
}

int chown_file(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) noexcept
{
    return change_guarded(path, fi,
                          {.kind = change_owner, .operation = "chown", .uid = uid, .gid = gid},
                          [&](guarded_inode &inode) { return inode.set_owner(uid, gid); });
}

int truncate_file(const char *path, off_t size, struct fuse_file_info *fi) noexcept
{
    return change_guarded(path, fi, {.kind = change_content, .operation = "truncate"},
                          [&](guarded_inode &inode) { return inode.set_size(size); });
}

// Setting or removing an extended attribute changes the inode, so a shared one is guarded.
// Without --xattr every attribute call answers ENOSYS: the kernel then tells the caller
// EOPNOTSUPP and stops asking (with EOPNOTSUPP it would go on asking for security.capability
// before every single write, a round trip each).
int op_setxattr(const char *path, const char *name, const char *value, size_t size,
                int flags) noexcept
{
    if (!xattr_enabled)
        return -ENOSYS;
    return change_by_name(
        path, {.kind = change_xattr, .operation = "setxattr", .xattr = name},
        [&](guarded_inode &inode) { return inode.set_attribute(name, value, size, flags); });
}

int op_removexattr(const char *path, const char *name) noexcept
{
    if (!xattr_enabled)
        return -ENOSYS;
    return change_by_name(path,
                          {.kind = change_xattr_removal, .operation = "removexattr", .xattr = name},
                          [&](guarded_inode &inode) { return inode.remove_attribute(name); });
}

// Inode flags (lsattr, chattr). The kernel opens the file or directory for the request and
// sends FS_IOC_GETFLAGS and FS_IOC_SETFLAGS with a 4-byte int, whatever size the command
// number gives (a long's), so commands are matched by type, number and direction only.
static bool is_command(unsigned int cmd, unsigned long known)
{
    return _IOC_TYPE(cmd) == _IOC_TYPE(known) && _IOC_NR(cmd) == _IOC_NR(known) &&
           _IOC_DIR(cmd) == _IOC_DIR(known);
}

int op_ioctl(const char *path, unsigned int cmd, void *, struct fuse_file_info *fi, unsigned int,
             void *data) noexcept
{
    const bool get_flags = is_command(cmd, FS_IOC_GETFLAGS);
    const bool get_fsx = is_command(cmd, FS_IOC_FSGETXATTR);
    const bool set_flags = is_command(cmd, FS_IOC_SETFLAGS);
    const bool set_fsx = is_command(cmd, FS_IOC_FSSETXATTR);
    if (!(get_flags || get_fsx || set_flags || set_fsx) || data == nullptr || fi == nullptr)
        return -ENOTTY; // the answer for a command a file does not know
    int flags = 0;
    struct fsxattr fsx = {};
    void *arg = get_flags || set_flags ? static_cast<void *>(&flags) : static_cast<void *>(&fsx);
    const size_t size = get_flags || set_flags ? sizeof flags : sizeof fsx;

    // Reading is never refused; the caller's rights are those it opened the file with.
    if (get_flags || get_fsx) {
        auto who = caller::take();
        if (!who)
            return who.error();
        if (ioctl(file_descriptor(fi), get_flags ? FS_IOC_GETFLAGS : FS_IOC_FSGETXATTR, arg) == -1)
            return negated_errno();
        memcpy(data, arg, size);
        return 0;
    }

    // Setting them changes the inode, as chmod does: as the caller (CAP_LINUX_IMMUTABLE only
    // for root), and a shared file is refused or copied up first.
    memcpy(arg, data, size);
    const unsigned long set = set_flags ? FS_IOC_SETFLAGS : FS_IOC_FSSETXATTR;
    const bool immutable = set_flags
                               ? (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0
                               : (fsx.fsx_xflags & (FS_XFLAG_IMMUTABLE | FS_XFLAG_APPEND)) != 0;
    return change_open_file(path, fi,
                            {.kind = change_flags, .operation = "flags", .immutable = immutable},
                            [&](guarded_inode &inode) { return inode.set_flags(set, arg); });
}
