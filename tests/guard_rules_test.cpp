// The guard's decision checked against the kernel: each row makes a change as a caller (root,
// root with another group, nobody as owner or not, in the file's group or not) on a scratch
// file of a real directory, and `decide` must answer what the kernel did. A "lend" answer
// (made with the daemon's rights) must be one the kernel refuses the caller but makes itself
// when that caller writes the file.
#include "support.h"
#include "guard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

struct ids {
    const char *name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};
const ids root{"root", 0, 0, {}};
const ids root_other_group{"root of group 100", 0, 100, {100}};
const ids nobody{"nobody", 65534, 65534, {}};
const ids nobody_in_100{"nobody in group 100", 65534, 65534, {100}};

constexpr uid_t victim = 1234;
constexpr uid_t none = static_cast<uid_t>(-1);

struct scratch {
    bool link = false;
    uid_t uid = nobody.uid;
    gid_t gid = nobody.gid;
    mode_t mode = 0644;
    const char *preset = nullptr; // an attribute set as root first
};
scratch own(mode_t mode = 0644)
{
    return {.mode = mode};
}
scratch victims(mode_t mode, gid_t gid = victim)
{
    return {.uid = victim, .gid = gid, .mode = mode};
}
scratch with(scratch f, const char *preset)
{
    f.preset = preset;
    return f;
}
scratch own_link()
{
    return {.link = true};
}

guarded_change truncation()
{
    return {.kind = change_content, .operation = "truncate"};
}
guarded_change chmod_to(mode_t mode)
{
    return {.kind = change_mode, .operation = "chmod", .mode = mode};
}
guarded_change chown_to(uid_t uid, gid_t gid)
{
    return {.kind = change_owner, .operation = "chown", .uid = uid, .gid = gid};
}
guarded_change flags(bool immutable)
{
    return {.kind = change_flags, .operation = "flags", .immutable = immutable};
}
guarded_change set_xattr(const char *name)
{
    return {.kind = change_xattr, .operation = "setxattr", .xattr = name};
}
guarded_change remove_xattr(const char *name)
{
    return {.kind = change_xattr_removal, .operation = "removexattr", .xattr = name};
}

struct row {
    const ids &who;
    scratch file;
    guarded_change change;
};

// An ACL that only restates a 0644 mode, and a file capability (cap_net_raw, permitted).
std::string acl_value()
{
    std::string v;
    auto put32 = [&](uint32_t x) { v.append(reinterpret_cast<const char *>(&x), 4); };
    auto put16 = [&](uint16_t x) { v.append(reinterpret_cast<const char *>(&x), 2); };
    put32(2);
    for (auto [tag, perm] : {std::pair{0x01, 6}, {0x04, 4}, {0x20, 4}}) {
        put16(static_cast<uint16_t>(tag));
        put16(static_cast<uint16_t>(perm));
        put32(0xffffffffu);
    }
    return v;
}
std::string capability_value()
{
    vfs_cap_data caps = {};
    caps.magic_etc = VFS_CAP_REVISION_2;
    caps.data[0].permitted = 1u << CAP_NET_RAW;
    return {reinterpret_cast<const char *>(&caps), sizeof caps};
}
std::string value_for(const char *name)
{
    if (strcmp(name, "system.posix_acl_access") == 0)
        return acl_value();
    if (strcmp(name, "security.capability") == 0)
        return capability_value();
    return "v";
}

// Runs `fn` (0 or an errno) in a child with the identity `who`; its answer.
int as(const ids &who, const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(who.groups.size(), who.groups.data()) != 0 ||
            setresgid(who.gid, who.gid, who.gid) != 0 || setresuid(who.uid, who.uid, who.uid) != 0)
            _exit(255);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

int made(int res)
{
    return res == 0 ? 0 : errno;
}

// The change, by name, as the system call a program would make.
int make(const std::string &path, const guarded_change &c)
{
    switch (c.kind) {
    case change_content:
        return made(truncate(path.c_str(), 0));
    case change_mode:
        return made(fchmodat(AT_FDCWD, path.c_str(), c.mode, AT_SYMLINK_NOFOLLOW));
    case change_owner:
        return made(lchown(path.c_str(), c.uid, c.gid));
    case change_flags: {
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return errno;
        // As chattr does: the file's flags and one more (ext4 refuses to drop its extent
        // flag on some file systems).
        int value = 0;
        int res = made(ioctl(fd, FS_IOC_GETFLAGS, &value));
        value |= c.immutable ? FS_IMMUTABLE_FL : FS_NODUMP_FL;
        if (res == 0)
            res = made(ioctl(fd, FS_IOC_SETFLAGS, &value));
        close(fd);
        return res;
    }
    case change_xattr: {
        const std::string v = value_for(c.xattr);
        return made(lsetxattr(path.c_str(), c.xattr, v.data(), v.size(), 0));
    }
    case change_xattr_removal:
        return made(lremovexattr(path.c_str(), c.xattr));
    }
    return EINVAL;
}

// Whether what a lent change does is what the kernel does when the caller writes the file:
// the set-ID bits go, or the file capability does.
bool done_by_a_write(const row &r, const std::string &path)
{
    int res = as(r.who, [&] {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        return fd >= 0 && write(fd, "x", 1) == 1 && close(fd) == 0 ? 0 : 1;
    });
    if (res != 0)
        return false;
    if (r.change.kind == change_mode)
        return (lstat_of(path).st_mode & 07777) == (r.change.mode & 07777);
    return lgetxattr(path.c_str(), r.change.xattr, nullptr, 0) == -1 && errno == ENODATA;
}

std::string describe(const row &r)
{
    char text[200];
    snprintf(text, sizeof text, "%s %s on a %s %u:%u %04o", r.who.name, r.change.operation,
             r.file.link ? "link" : "file", r.file.uid, r.file.gid, r.file.mode);
    std::string s = text;
    if (r.change.kind == change_mode) {
        snprintf(text, sizeof text, " to %04o", r.change.mode);
        s += text;
    }
    if (r.change.kind == change_owner)
        s += " to " + std::to_string(static_cast<int>(r.change.uid)) + ":" +
             std::to_string(static_cast<int>(r.change.gid));
    if (r.change.xattr[0] != '\0')
        s += std::string(" ") + r.change.xattr;
    if (r.change.kind == change_flags)
        s += r.change.immutable ? " immutable" : " nodump";
    return s;
}

const std::vector<row> rows = {
    // Content: write permission, root's without one.
    {root, victims(0644), truncation()},
    {root, victims(0000), truncation()},
    {nobody, own(), truncation()},
    {nobody, own(0444), truncation()},
    {nobody, victims(0644), truncation()},
    {nobody, victims(0666), truncation()},
    {nobody_in_100, victims(0664, 100), truncation()},
    {nobody, victims(0664, 100), truncation()},
    // Mode: the owner or root; a writer may only take set-ID bits a write takes.
    {root, victims(0644), chmod_to(0755)},
    {root_other_group, victims(0644), chmod_to(0600)},
    {nobody, own(), chmod_to(0600)},
    {nobody, own(), chmod_to(04755)},
    {nobody, own(), chmod_to(02755)},
    {nobody, victims(0666), chmod_to(0644)},
    {nobody, victims(04666), chmod_to(0666)},
    {nobody, victims(04644), chmod_to(0644)},
    {nobody, victims(02676), chmod_to(0676)},
    {nobody, victims(02666), chmod_to(0666)},
    {nobody_in_100, victims(02666, 100), chmod_to(0666)},
    {nobody, victims(06666), chmod_to(0666)},
    {nobody, victims(04666), chmod_to(0644)},
    {nobody, victims(0666), chmod_to(04666)},
    {nobody, own_link(), chmod_to(0600)},
    // Owner and group: root, or the owner giving one of its groups.
    {root, victims(0644), chown_to(nobody.uid, nobody.gid)},
    {root_other_group, victims(0644), chown_to(nobody.uid, none)},
    {nobody, own(), chown_to(none, 100)},
    {nobody_in_100, own(), chown_to(none, 100)},
    {nobody, own(), chown_to(victim, none)},
    {nobody, own(), chown_to(nobody.uid, none)},
    {nobody, victims(0666), chown_to(none, none)},
    {nobody, victims(0666), chown_to(none, nobody.gid)},
    {nobody, own_link(), chown_to(nobody.uid, nobody.gid)},
    // Inode flags: the owner or root; immutable and append-only root's alone.
    {root, victims(0644), flags(false)},
    {root_other_group, victims(0644), flags(true)},
    {nobody, own(), flags(false)},
    {nobody, victims(0666), flags(false)},
    {nobody, own(), flags(true)},
    // Attributes: user.* as content, ACLs as the mode, trusted.* and security.* root's.
    {nobody, own(), set_xattr("user.x")},
    {nobody, own(0444), set_xattr("user.x")},
    {nobody, victims(0644), set_xattr("user.x")},
    {nobody, victims(0666), set_xattr("user.x")},
    {root, victims(0000), set_xattr("user.x")},
    {nobody, own_link(), set_xattr("user.x")},
    {nobody, own(), set_xattr("trusted.x")},
    {root, victims(0644), set_xattr("trusted.x")},
    {nobody, own(), set_xattr("security.x")},
    {root, victims(0644), set_xattr("security.x")},
    {nobody, own(), set_xattr("security.capability")},
    {root, victims(0644), set_xattr("security.capability")},
    {nobody, own(), set_xattr("system.posix_acl_access")},
    {nobody, victims(0666), set_xattr("system.posix_acl_access")},
    {root_other_group, victims(0644), set_xattr("system.posix_acl_access")},
    {root, own_link(), set_xattr("system.posix_acl_access")},
    {nobody, with(own(), "user.x"), remove_xattr("user.x")},
    {nobody, with(victims(0644), "user.x"), remove_xattr("user.x")},
    {nobody, with(own(), "trusted.x"), remove_xattr("trusted.x")},
    {nobody, with(victims(0666), "security.capability"), remove_xattr("security.capability")},
    {nobody, with(victims(0644), "security.capability"), remove_xattr("security.capability")},
    {root, with(victims(0644), "security.capability"), remove_xattr("security.capability")},
};

// Makes the row's scratch file (or link) as root.
void prepare(const row &r, const std::string &path)
{
    if (r.file.link)
        ASSERT_EQ(symlink("target", path.c_str()), 0);
    else {
        write_file(path, "content");
        ASSERT_EQ(chmod(path.c_str(), r.file.mode), 0);
    }
    ASSERT_EQ(lchown(path.c_str(), r.file.uid, r.file.gid), 0);
    if (!r.file.link) {
        ASSERT_EQ(chmod(path.c_str(), r.file.mode), 0); // chown took the set-ID bits
    }
    if (r.file.preset != nullptr) {
        const std::string v = value_for(r.file.preset);
        ASSERT_EQ(lsetxattr(path.c_str(), r.file.preset, v.data(), v.size(), 0), 0)
            << strerror(errno);
    }
}

TEST(decide, agrees_with_the_kernel)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to act as other users";
    ASSERT_GE(rows.size(), 40u);
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    write_file(dir / "probe", "");
    if (setxattr((dir / "probe").c_str(), "user.probe", "v", 1, 0) != 0)
        GTEST_SKIP() << "the directory below " << dir.path << " keeps no user.* attributes";
    // Some kernels skip the capability checks of security.* attributes when a security
    // module answers the hook first (Debian's 6.1 with the BPF module among its defaults lets
    // any user set them on its own files, and remove a file capability from any file).
    ASSERT_EQ(lchown((dir / "probe").c_str(), nobody.uid, nobody.gid), 0);
    const bool lax =
        as(nobody, [&] {
            return made(lsetxattr((dir / "probe").c_str(), "security.wardfs-probe", "v", 1, 0));
        }) == 0;
    if (lax)
        std::cout << "*** NOTE: this kernel lets users other than root change security.* "
                     "attributes; for those rows decide is only checked never to allow what "
                     "the kernel refuses ***\n";
    int n = 0;
    for (const row &r : rows) {
        const std::string path = dir / ("f" + std::to_string(n++));
        SCOPED_TRACE(describe(r));
        prepare(r, path);
        const struct stat st = lstat_of(path);
        int right = as(r.who, [&] {
            return made(faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW));
        });
        int kernel = as(r.who, [&] { return make(path, r.change); });
        const decision d =
            decide(st, r.change, {r.who.uid, r.who.gid, r.who.groups, r.who.uid == 0}, -right);
        // On a lax kernel (above), a security.* row is only checked never to say yes where
        // the kernel said no; a no where it lets the change through is the capability rule.
        const bool lax_row = lax && strncmp(r.change.xattr, "security.", 9) == 0;
        if (d.lend) {
            EXPECT_EQ(d.res, 0);
            if (!lax_row) {
                EXPECT_EQ(kernel, EPERM) << "lent where the caller's own rights reach";
            }
            EXPECT_TRUE(done_by_a_write(r, path)) << "lent what a write does not do";
        } else if (lax_row) {
            if (kernel != 0) {
                EXPECT_NE(d.res, 0) << "the kernel: " << strerror(kernel);
            }
        } else {
            EXPECT_EQ(-d.res, kernel)
                << "decide: " << strerror(-d.res) << ", the kernel: " << strerror(kernel);
        }
        if (!r.file.link) { // an immutable file could not be removed
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC), value = 0;
            if (ioctl(fd, FS_IOC_GETFLAGS, &value) == 0 &&
                (value & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
                value &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
                EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &value), 0);
            }
            close(fd);
        }
    }
}

} // namespace
