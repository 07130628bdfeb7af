// wardfs handlers called directly against a temporary base directory, for what the kernel
// never sends: odd paths, tiny buffers, error codes, an O_RDONLY | O_TRUNC open.
#include "support.h"
#include "hidden.h"
#include "record_format.h"
#include "entry.h"
#include "groups_cache.h"
#include "guard.h"
#include "handlers.h"
#include "mount_names.h"
#include "record.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <map>
#include <thread>
#include <unistd.h>

namespace {

// Fixture for calling the handlers directly. SetUp opens the base directory into the global
// base_dir_fd, which the handlers resolve names against. It turns copy-up off and makes "shared"
// and "other" as two names of one inode, plus a single-link file "plain". Every guard test relies
// on this starting state.
struct handlers : testing::Test {
    temp_dir base;
    void SetUp() override
    {
        // O_DIRECTORY makes the open fail unless the temporary path is a directory, and the ASSERT
        // stops the test before any handler runs against a bad descriptor.
        base_dir_fd = open(base.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(base_dir_fd, 0);
        // copyup_enabled is a process-wide global that some tests set to 1, so each test starts
        // again from 0.
        copyup_enabled = 0;
        write_file(base / "shared", "shared content");
        // After this link, "shared" and "other" name one inode with link count 2, the case the
        // guard refuses with -EROFS unless copy-up is on.
        ASSERT_EQ(link((base / "shared").c_str(), (base / "other").c_str()), 0);
        write_file(base / "plain", "plain content");
    }
    void TearDown() override
    {
        close(base_dir_fd);
        // Resetting to -1 keeps a later use from reaching whatever file reuses the closed
        // descriptor number.
        base_dir_fd = -1;
    }
};

TEST(to_relative_path, strips_leading_slashes)
{
    // An empty path or one made only of slashes becomes "."; otherwise only the leading slashes
    // go, and a trailing slash stays, as "//a/b/" gives "a/b/".
    const struct {
        const char *path, *expected;
    } cases[] = {{"/", "."}, {"///", "."}, {"", "."}, {"/a", "a"}, {"//a/b/", "a/b/"}};
    for (const auto &c : cases)
        EXPECT_STREQ(to_relative_path(c.path), c.expected) << c.path;
    const char *path = "//x";
    // The result points into the argument itself: for "//x" it is the address two bytes in, not a
    // new string.
    EXPECT_EQ(to_relative_path(path), path + 2) << "the result is the same string";
}

TEST_F(handlers, readlink_cuts_to_buffer_and_refuses_size_zero)
{
    ASSERT_EQ(symlink("abcdefgh", (base / "link").c_str()), 0);
    // Filled with 'x' so that a missing terminator would make EXPECT_STREQ fail rather than pass
    // by chance.
    char buf[5] = {'x', 'x', 'x', 'x', 'x'};
    // The target has 8 bytes and the buffer 5, so the handler keeps the first 4 and ends them with
    // a NUL, giving "abcd".
    EXPECT_EQ(op_readlink("/link", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(op_readlink("/link", buf, 1), -EINVAL) << "the system's answer for 0 bytes";
    EXPECT_EQ(op_readlink("/link", buf, 0), -EINVAL);
    EXPECT_EQ(op_readlink("/missing", buf, sizeof buf), -ENOENT);
}

TEST_F(handlers, readdir_reports_bare_type_and_inode)
{
    ASSERT_EQ(mkdir((base / "dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("plain", (base / "sym").c_str()), 0);
    // Each entry with the base's offset of the entry after it (st_size carries it here).
    std::map<std::string, struct stat> seen;
    // Stores each entry's stat under its name and overwrites st_size with the offset argument, so
    // that one map keeps both values for the checks below.
    auto filler = [](void *buf, const char *name, const struct stat *st, off_t off) {
        struct stat &kept = (*static_cast<std::map<std::string, struct stat> *>(buf))[name];
        kept = *st;
        kept.st_size = off;
        return 0;
    };
    // Offset 0 and no file info: the listing is read by name from the start.
    ASSERT_EQ(op_readdir("/", &seen, filler, 0, nullptr), 0);
    EXPECT_EQ(seen.size(), 7u); // . .. shared other plain dir sym

    // The expected type is what the base's own listing says, DT_UNKNOWN (0) included.
    DIR *d = opendir(base.path.c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d)) {
        ASSERT_TRUE(seen.count(e->d_name)) << e->d_name;
        const struct stat &st = seen[e->d_name];
        EXPECT_EQ(st.st_ino, e->d_ino) << e->d_name;
        // The handler sets only the type bits, taken from d_type shifted left by 12. For example
        // DT_DIR (4) becomes 4 << 12 = 040000, which is S_IFDIR.
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(e->d_type) << 12) << e->d_name;
        // Each offset is the base's d_off, the position after that entry, so a listing resumed at
        // it continues with the next name.
        EXPECT_EQ(st.st_size, e->d_off) << e->d_name;
        // No link count is filled in: only the inode number and the type come from the listing.
        EXPECT_EQ(st.st_nlink, 0u);
    }
    closedir(d);
    EXPECT_EQ(seen["dir"].st_mode, S_IFDIR) << "no permission bits";
    EXPECT_EQ(seen["sym"].st_mode, S_IFLNK);

    int calls = 0;
    // A filler that returns nonzero means the buffer is full. op_readdir then stops after that one
    // call and still returns 0.
    auto stop_at_once = [](void *buf, const char *, const struct stat *, off_t) {
        ++*static_cast<int *>(buf);
        return 1;
    };
    EXPECT_EQ(op_readdir("/", &calls, stop_at_once, 0, nullptr), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(op_readdir("/missing", &calls, stop_at_once, 0, nullptr), -ENOENT);
    // A name that is a file gives -ENOTDIR, and a name that is missing gives -ENOENT.
    EXPECT_EQ(op_readdir("/plain", &calls, stop_at_once, 0, nullptr), -ENOTDIR);
}

TEST(copy_up_error_to_errno, maps_gio_codes)
{
    const struct {
        int code, expected;
    } cases[] = {{1, ENOENT}, {3, EISDIR}, {12, ENOSPC}, {14, EPERM}, {0, EIO},
                 {2, EIO},    {13, EIO},   {15, EIO},    {-1, EIO},   {1 << 30, EIO}};
    // Only the four listed codes have their own errno. Their neighbours, negative values and very
    // large values all map to EIO.
    for (const auto &c : cases)
        EXPECT_EQ(copy_up_error_to_errno(c.code), c.expected) << c.code;
}

TEST_F(handlers, guard_lookup)
{
    // Set to true first, so the check below shows that the handler itself cleared it.
    bool did_copyup = true;
    // A name the base does not have is not guarded and needs no copy.
    EXPECT_EQ(guard_write("missing", nullptr, &did_copyup), 0) << "a new name is not protected";
    EXPECT_FALSE(did_copyup);
    // A path that goes through the regular file "plain" fails with -ENOTDIR.
    EXPECT_EQ(guard_write("plain/x", nullptr, nullptr), -ENOTDIR);
    EXPECT_EQ(guard_write("shared", nullptr, nullptr), -EROFS);
    EXPECT_EQ(guard_write(".", nullptr, nullptr), 0);

    // With copy-up on, the two-link name gets a private copy. That leaves it with one link and
    // sets did_copyup, and a second call finds nothing to copy.
    copyup_enabled = 1;
    EXPECT_EQ(guard_write("shared", nullptr, &did_copyup), 0);
    EXPECT_TRUE(did_copyup);
    EXPECT_EQ(lstat_of(base / "shared").st_nlink, 1u);
    EXPECT_EQ(guard_write("shared", nullptr, &did_copyup), 0);
    EXPECT_FALSE(did_copyup) << "a single link needs no copy";
}

TEST_F(handlers, truncate_of_symlink_is_estale)
{
    ASSERT_EQ(symlink("plain", (base / "sym").c_str()), 0);
    // Truncate by name does not follow the link: -ESTALE, and the file the link points to keeps
    // its content.
    EXPECT_EQ(op_truncate("/sym", 0), -ESTALE);
    EXPECT_EQ(read_file(base / "plain"), "plain content");
}

// The resolver, with openat2 and with the walk that stands in for it, reaches directories
// beneath the base only, and a symbolic link anywhere on the way is ESTALE.
TEST_F(handlers, resolver_never_follows_a_link)
{
    // A directory outside the base whose file must never be read, changed or removed through any
    // handler.
    temp_dir outside;
    write_file(outside / "secret", "secret");
    ASSERT_EQ(mkdir((base / "d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base / "d/e").c_str(), 0755), 0);
    write_file(base / "d/e/f", "f");
    ASSERT_EQ(symlink(outside.path.c_str(), (base / "out").c_str()), 0);
    // A relative link to a directory inside the base is refused as well. Any link on the path
    // fails, wherever it points.
    ASSERT_EQ(symlink("d", (base / "in").c_str()), 0);
    ASSERT_EQ(symlink(outside.path.c_str(), (base / "d/out").c_str()), 0);
    const struct {
        const char *path;
        // "/f" resolves, since a missing last component is still an entry, but getattr then finds
        // nothing. "/out" as the last component is the link itself and is not followed. ".." that
        // climbs above the base gives -EACCES.
        int expected; // of resolve_entry, then of getattr
        int getattr;
    } cases[] = {
        {"/d/e/f", 0, 0},
        {"/f", 0, -ENOENT},
        {"/", 0, 0},
        {"/out/secret", -ESTALE, -ESTALE},
        {"/in/e/f", -ESTALE, -ESTALE},
        {"/d/out/secret", -ESTALE, -ESTALE},
        {"/out", 0, 0},
        {"/plain/x", -ENOTDIR, -ENOTDIR},
        {"/missing/x", -ENOENT, -ENOENT},
        {"/d/../../x", -EACCES, -EACCES},
    };
    for (bool walk : {false, true}) {
        // openat2_missing forces the step-by-step walk in place of openat2, so both resolvers must
        // give the same answers for every case.
        openat2_missing = walk;
        for (const auto &c : cases) {
            base_entry entry;
            EXPECT_EQ(resolve_entry(c.path, entry), c.expected) << c.path << " walk " << walk;
            struct stat st;
            EXPECT_EQ(op_getattr(c.path, &st), c.getattr) << c.path << " walk " << walk;
        }
        // Changes through a link in place of a directory or a file reach nothing outside.
        struct fuse_file_info fi = {};
        fi.flags = O_RDONLY;
        EXPECT_EQ(op_unlink("/out/secret"), -ESTALE);
        EXPECT_EQ(op_open("/out/secret", &fi), -ESTALE);
        // A link at the top of the base that points at the outside file, so that open, chmod and
        // truncate of a final-component link can be checked.
        ASSERT_EQ(symlink((outside / "secret").c_str(), (base / "f").c_str()), 0);
        EXPECT_EQ(op_open("/f", &fi), -ESTALE);
        EXPECT_EQ(op_chmod("/f", 0666), -EOPNOTSUPP);
        EXPECT_EQ(op_truncate("/f", 0), -ESTALE);
        EXPECT_EQ(op_readdir("/out", nullptr, nullptr, 0, nullptr), -ESTALE);
        EXPECT_EQ(op_rename("/d/e/f", "/out/f"), -ESTALE);
        EXPECT_EQ(op_link("/d/e/f", "/out/f"), -ESTALE);
        // Removed at the end of each round so that the symlink call in the second round does not
        // fail with EEXIST.
        EXPECT_EQ(unlink((base / "f").c_str()), 0);
        // After both rounds the outside file still has its content, its 0644 mode and no new
        // neighbours.
        EXPECT_EQ(read_file(outside / "secret"), "secret");
        EXPECT_EQ(lstat_of(outside / "secret").st_mode & 07777, 0644u);
        EXPECT_EQ(names_in(outside.path), std::vector<std::string>{"secret"});
    }
    openat2_missing = false;
}

// The directory descriptor of a resolved entry closes with the entry (or when the entry is
// resolved again), so no descriptor outlives its request.
TEST_F(handlers, resolved_directories_close_with_their_entry)
{
    ASSERT_EQ(mkdir((base / "d").c_str(), 0755), 0);
    // Counts the entries of /proc/self/fd. Any extra descriptor that names_in uses while listing
    // is the same on every call, so the differences are exact.
    auto open_fds = [] { return names_in("/proc/self/fd").size(); };
    const size_t before = open_fds();
    {
        base_entry entry;
        for (const char *path : {"/d/x", "/d/y", "/d/z"}) {
            ASSERT_EQ(resolve_entry(path, entry), 0);
            // F_GETFD succeeds only on an open descriptor, so this shows the entry holds its
            // directory open while it is in use.
            EXPECT_NE(fcntl(entry.owned.get(), F_GETFD), -1) << path << ": open while in use";
            // Resolving the same entry again closes the directory it held before, so the count
            // stays at one above the starting value.
            EXPECT_EQ(open_fds(), before + 1) << path << ": the one before outlived its use";
        }
    }
    // Leaving the scope destroys the entry, which closes its last descriptor.
    EXPECT_EQ(open_fds(), before) << "outlived its entry";
}

// Linux truncates on O_RDONLY | O_TRUNC, so that open is guarded like a write.
TEST_F(handlers, read_only_open_with_trunc_is_guarded)
{
    struct fuse_file_info fi = {};
    fi.flags = O_RDONLY | O_TRUNC;
    // O_RDONLY | O_TRUNC on the two-link name is refused before anything is truncated, so the
    // other name still reads the full content.
    EXPECT_EQ(op_open("/shared", &fi), -EROFS);
    EXPECT_EQ(read_file(base / "other"), "shared content");

    ASSERT_EQ(op_open("/plain", &fi), 0);
    op_release("/plain", &fi);
    // A single-link file opened this way is truncated to empty.
    EXPECT_EQ(read_file(base / "plain"), "") << "an unshared file is truncated as asked";

    copyup_enabled = 1;
    // With copy-up on, the name gets an empty private copy. A read at offset 0 returns 0 bytes,
    // and "other" keeps the old content with its link count down to 1.
    ASSERT_EQ(op_open("/shared", &fi), 0);
    char c;
    EXPECT_EQ(op_read("/shared", &c, 1, 0, &fi), 0);
    op_release("/shared", &fi);
    EXPECT_EQ(read_file(base / "shared"), "");
    EXPECT_EQ(read_file(base / "other"), "shared content");
    EXPECT_EQ(lstat_of(base / "other").st_nlink, 1u);
}

// The record's quoting: C escapes, valid UTF-8 as it is, everything else in octal; every
// name reads back exactly, and malformed quoting is refused.
// libfuse hands an open file's requests no path once its name is gone, and a request by
// name none for a node whose name is gone: every handler answers with an errno, never a
// crash, and one with a file goes to its descriptor, a shared one refused.
TEST_F(handlers, null_paths)
{
    ASSERT_EQ(mkdir((base / "dir").c_str(), 0755), 0);
    struct stat st;
    struct statx stx;
    char buf[16];
    // UTIME_NOW for both times means a utimens call can succeed without any particular time value.
    const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    const struct {
        const char *what;
        std::function<int()> call;
    } by_name[] = {
        {"getattr", [&] { return op_getattr(nullptr, &st); }},
        {"getattr_file", [&] { return getattr_file(nullptr, &st, nullptr); }},
        {"statx", [&] { return op_statx(nullptr, 0, STATX_BTIME, &stx, nullptr); }},
        {"readlink", [&] { return op_readlink(nullptr, buf, sizeof buf); }},
        {"mkdir", [] { return op_mkdir(nullptr, 0755); }},
        {"unlink", [] { return op_unlink(nullptr); }},
        {"rmdir", [] { return op_rmdir(nullptr); }},
        {"symlink", [] { return op_symlink("plain", nullptr); }},
        {"rename from", [] { return op_rename(nullptr, "/x"); }},
        {"rename to", [] { return op_rename("/plain", nullptr); }},
        {"link", [] { return op_link("/plain", nullptr); }},
        {"chmod", [] { return op_chmod(nullptr, 0600); }},
        {"chown", [] { return op_chown(nullptr, 0, 0); }},
        {"truncate", [] { return op_truncate(nullptr, 0); }},
        {"chmod_file", [] { return chmod_file(nullptr, 0600, nullptr); }},
        {"chown_file", [] { return chown_file(nullptr, 0, 0, nullptr); }},
        {"truncate_file", [] { return truncate_file(nullptr, 0, nullptr); }},
        {"utimens", [&] { return op_utimens(nullptr, now); }},
        {"utimens_file", [&] { return utimens_file(nullptr, now, nullptr); }},
        {"access", [] { return op_access(nullptr, R_OK); }},
        {"getxattr", [&] { return op_getxattr(nullptr, "user.a", buf, sizeof buf); }},
        {"listxattr", [&] { return op_listxattr(nullptr, buf, sizeof buf); }},
        {"setxattr", [] { return op_setxattr(nullptr, "user.a", "v", 1, 0); }},
        {"removexattr", [] { return op_removexattr(nullptr, "user.a"); }},
        {"open",
         [] {
             struct fuse_file_info fi = {};
             fi.flags = O_RDONLY;
             return op_open(nullptr, &fi);
         }},
        {"create",
         [] {
             struct fuse_file_info fi = {};
             fi.flags = O_WRONLY | O_CREAT;
             return op_create(nullptr, 0644, &fi);
         }},
        {"opendir",
         [] {
             struct fuse_file_info fi = {};
             return op_opendir(nullptr, &fi);
         }},
        {"readdir",
         [] {
             return op_readdir(
                 nullptr, nullptr,
                 [](void *, const char *, const struct stat *, off_t) { return 0; }, 0, nullptr);
         }},
    };
    for (int xattrs : {0, 1}) {
        // With xattr_enabled at 0 a handler may also answer -ENOSYS. With it at 1, every by-name
        // handler must answer -ENOENT when given a null path.
        xattr_enabled = xattrs;
        for (const auto &c : by_name) {
            const int res = c.call();
            EXPECT_TRUE(res == -ENOENT || (!xattrs && res == -ENOSYS)) << c.what << ": " << res;
        }
    }
    // Restored because xattr_enabled is a global shared by the tests that follow.
    xattr_enabled = 0;

    // With a file: the descriptor serves, a shared inode is never changed.
    for (const char *name : {"plain", "shared"}) {
        SCOPED_TRACE(name);
        const bool shared = strcmp(name, "shared") == 0;
        struct fuse_file_info fi = {};
        // fi.fh holds a descriptor opened directly on the base file. Handlers given a null path
        // work through it alone.
        fi.fh = static_cast<uint64_t>(open((base / name).c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(static_cast<int>(fi.fh), 0);
        EXPECT_EQ(getattr_file(nullptr, &st, &fi), 0);
        EXPECT_EQ(op_statx(nullptr, AT_EMPTY_PATH, STATX_BASIC_STATS, &stx, &fi), 0);
        EXPECT_EQ(stx.stx_ino, st.st_ino);
        EXPECT_EQ(op_read(nullptr, buf, 5, 0, &fi), 5);
        EXPECT_EQ(op_lseek(nullptr, 0, SEEK_DATA, &fi), 0);
        EXPECT_EQ(op_fsync(nullptr, 1, &fi), 0);
        EXPECT_EQ(utimens_file(nullptr, now, &fi), 0);
        // "shared" still has two links, so changes through its descriptor are refused. Its size
        // stays 14 ("shared content"), while "plain" is cut to 5 bytes.
        EXPECT_EQ(truncate_file(nullptr, 5, &fi), shared ? -EROFS : 0);
        EXPECT_EQ(chmod_file(nullptr, 0600, &fi), shared ? -EROFS : 0);
        EXPECT_EQ(chown_file(nullptr, getuid(), getgid(), &fi), shared ? -EROFS : 0);
        EXPECT_EQ(lstat_of(base / name).st_size, shared ? 14 : 5);
        // Only the single-link file takes writes. "w" goes at offset 0 and the one-buffer vector
        // puts 'b' at offset 1, which gives "wb".
        if (!shared) { // a write-open passed the guard
            EXPECT_EQ(op_write(nullptr, "w", 1, 0, &fi), 1);
            char w = 'b';
            struct fuse_bufvec src = FUSE_BUFVEC_INIT(1);
            src.buf[0].mem = &w;
            EXPECT_EQ(op_write_buf(nullptr, &src, 1, &fi), 1);
            EXPECT_EQ(op_fallocate(nullptr, 0, 0, 64, &fi), 0);
            // Copies 2 bytes from offset 0 to offset 100 within the same descriptor, past the
            // current end of the file.
            EXPECT_EQ(op_copy_file_range(nullptr, &fi, 0, nullptr, &fi, 100, 2, 0), 2);
            EXPECT_EQ(read_file(base / name).substr(0, 2), "wb");
        }
        int flags = 0;
        // FS_IOC_GETFLAGS reaches the file's descriptor. The base's file system may lack flags, so
        // only -EFAULT, a bad buffer, is ruled out.
        EXPECT_NE(op_ioctl(nullptr, FS_IOC_GETFLAGS, nullptr, &fi, 0, &flags), -EFAULT);
        // A request the handler does not handle is answered with -ENOTTY.
        EXPECT_EQ(op_ioctl(nullptr, FS_IOC_GETVERSION, nullptr, &fi, 0, &flags), -ENOTTY);
        EXPECT_EQ(op_release(nullptr, &fi), 0);
    }
    // A directory opened by name, then served with no path through its handle by getattr and
    // readdir.
    struct fuse_file_info dir = {};
    ASSERT_EQ(op_opendir("/dir", &dir), 0);
    EXPECT_EQ(getattr_file(nullptr, &st, &dir), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(op_readdir(
                  nullptr, nullptr,
                  [](void *, const char *, const struct stat *, off_t) { return 0; }, 0, &dir),
              0);
    EXPECT_EQ(op_releasedir(nullptr, &dir), 0);
}

// libfuse's own calls around an open file whose name is removed, made as libfuse makes them:
// a getattr finds the hidden name free, a rename moves the file to it, requests name it, and
// the last release is followed by an unlink of it. The name never reaches the base.
constexpr const char *hidden = "/.fuse_hidden0000000a00000001";

int open_handle(const char *path, int flags, struct fuse_file_info &fi)
{
    // Clears the whole struct so that no fh or flags from an earlier use of it reach op_open.
    fi = {};
    fi.flags = flags;
    return op_open(path, &fi);
}

// Does what libfuse does before hiding a file: look up the new name, and rename only if it is
// free. The daemon pairs this lookup and rename to recognise a hide.
int hide(const char *from, const char *to)
{
    struct stat st;
    if (op_getattr(to, &st) != -ENOENT)
        return -EEXIST;
    return op_rename(from, to);
}

TEST_F(handlers, hidden_names_live_in_the_daemon)
{
    struct fuse_file_info a, b;
    // Two opens of one inode, so the hidden name must outlive the first release.
    ASSERT_EQ(open_handle("/plain", O_RDWR, a), 0);
    ASSERT_EQ(open_handle("/plain", O_RDONLY, b), 0);
    ASSERT_EQ(hide("/plain", hidden), 0);
    // The hidden name never reaches the base: "plain" is simply gone from it.
    EXPECT_EQ(names_in(base.path), (std::vector<std::string>{"other", "shared"}));
    EXPECT_EQ(hidden_count(), 1u);

    // Every request of it reaches the held inode, with the base's link count as libfuse
    // will show it (libfuse takes one off a hidden node's count).
    struct stat st;
    ASSERT_EQ(op_getattr(hidden, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    // The held inode still has its 13 bytes, the length of "plain content".
    EXPECT_EQ(st.st_size, 13);
    EXPECT_EQ(op_chmod(hidden, 0600), 0);
    EXPECT_EQ(op_truncate(hidden, 5), 0);
    // The access time is left as it is (UTIME_OMIT) and the modification time is set to 1000
    // seconds.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
    EXPECT_EQ(op_utimens(hidden, times), 0);
    EXPECT_EQ(getattr_file(hidden, &st, &a), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(st.st_mtime, 1000);
    EXPECT_EQ(op_access(hidden, R_OK), 0);
    struct fuse_file_info again;
    // A new open by the hidden name reaches the held inode. It reads the 5 bytes left after the
    // truncate, although the buffer has room for 8.
    ASSERT_EQ(open_handle(hidden, O_RDONLY, again), 0);
    char buf[8] = {};
    EXPECT_EQ(op_read(hidden, buf, sizeof buf, 0, &again), 5);
    EXPECT_STREQ(buf, "plain");
    EXPECT_EQ(op_release(hidden, &again), 0);

    // A name the base has only beside it, and an unlink of the hidden name that is not
    // libfuse's at the last close, are the base's.
    EXPECT_EQ(op_release(hidden, &a), 0);
    // The first release leaves the read-only open, so the hidden entry stays.
    EXPECT_EQ(hidden_count(), 1u) << "still open";
    EXPECT_EQ(op_release(hidden, &b), 0);
    EXPECT_EQ(hidden_count(), 0u) << "let go at the last close";
    // A file the user makes under the same name, directly in the base, after the daemon has let
    // the hidden name go.
    write_file(base.path + hidden, "a user's file");
    // The first unlink after the last release is taken as libfuse's own and is answered with 0
    // without touching the base. The next unlink of that name does reach the base.
    EXPECT_EQ(op_unlink(hidden), 0) << "libfuse's unlink after the last release";
    EXPECT_EQ(read_file(base.path + hidden), "a user's file");
    EXPECT_EQ(op_unlink(hidden), 0);
    EXPECT_FALSE(exists(base.path + hidden));
}

TEST_F(handlers, only_libfuses_rename_hides)
{
    struct fuse_file_info fi;
    ASSERT_EQ(open_handle("/plain", O_RDONLY, fi), 0);
    struct stat st;
    const struct {
        const char *what;
        std::function<int()> rename;
    } cases[] = {
        {"no look first", [] { return op_rename("/plain", hidden); }},
        {"another name looked at",
         [&] {
             // The lookup was of a different hidden-style name, so it does not pair with a rename
             // to the name below.
             op_getattr("/.fuse_hidden0000000b00000002", &st);
             return op_rename("/plain", hidden);
         }},
        {"a name of another form", [] { return hide("/plain", "/.fuse_hidden0000000A00000001"); }},
        {"rename with flags",
         [&] {
             op_getattr(hidden, &st);
             // A rename with flags is never treated as a hide, even right after a lookup of the
             // target name.
             return rename_entry("/plain", hidden, RENAME_NOREPLACE);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The "form" case renames to a name that differs from the hidden name in the case of one
        // letter, so the base file is checked under that name.
        const std::string to =
            base.path + (strstr(c.what, "form") ? "/.fuse_hidden0000000A00000001" : hidden);
        EXPECT_EQ(c.rename(), 0);
        EXPECT_TRUE(exists(to)) << "an ordinary rename";
        EXPECT_EQ(hidden_count(), 0u);
        // Moved back directly on the base, so that each case starts with "plain" in place.
        ASSERT_EQ(rename(to.c_str(), (base / "plain").c_str()), 0);
    }
    EXPECT_EQ(op_release("/plain", &fi), 0);
}

// A shared inode that loses a name while open is still shared through the hidden name, and
// no copy can be made for a name the base no longer has.
TEST_F(handlers, hidden_shared_inodes_are_guarded)
{
    // A third name, so that after "shared" is hidden two names of the inode are left in the base.
    ASSERT_EQ(link((base / "shared").c_str(), (base / "third").c_str()), 0);
    for (int copyup : {0, 1}) {
        copyup_enabled = copyup;
        struct fuse_file_info fi;
        ASSERT_EQ(open_handle("/shared", O_RDONLY, fi), 0);
        ASSERT_EQ(hide("/shared", hidden), 0);
        struct stat st;
        ASSERT_EQ(op_getattr(hidden, &st), 0);
        EXPECT_EQ(st.st_nlink, 3u) << "2 links, plus the one libfuse takes off";
        // The inode is still shared, so the change is refused in both copy-up settings. No copy
        // can be made for a name the base no longer has.
        EXPECT_EQ(op_chmod(hidden, 0600), -EROFS);
        EXPECT_EQ(op_truncate(hidden, 0), -EROFS);
        EXPECT_EQ(lstat_of(base / "other").st_mode & 0777, 0644u);
        EXPECT_EQ(read_file(base / "other"), "shared content");
        EXPECT_EQ(op_release(hidden, &fi), 0);
        // The unlink after the last release is libfuse's own and succeeds without reaching the
        // base.
        EXPECT_EQ(op_unlink(hidden), 0);
        // The hide took "shared" out of the base, so it is linked again for the next round.
        ASSERT_EQ(link((base / "other").c_str(), (base / "shared").c_str()), 0);
    }
}

// Threads that open, hide and release one inode at once neither lose a held descriptor nor
// close one twice.
TEST_F(handlers, hiding_and_releasing_at_once)
{
    const size_t before = names_in("/proc/self/fd").size();
    for (int round = 0; round < 50; round++) {
        // Written again each round, because the round before removed it.
        write_file(base / "f", "f");
        std::vector<struct fuse_file_info> opens(8);
        for (auto &fi : opens)
            ASSERT_EQ(open_handle("/f", O_RDONLY, fi), 0);
        std::vector<std::thread> threads;
        // One thread hides the file while eight release their opens by the hidden name. The
        // releases can come before or after the rename, so they are called without checking their
        // result.
        threads.emplace_back([] { EXPECT_EQ(hide("/f", hidden), 0); });
        for (auto &fi : opens)
            threads.emplace_back([&fi] { op_release(hidden, &fi); });
        for (auto &t : threads)
            t.join();
        // Which names are left depends on how the threads ran, so both are removed and their
        // results ignored.
        op_unlink(hidden);
        unlink((base / "f").c_str());
        EXPECT_EQ(hidden_count(), 0u);
    }
    // Fifty rounds, and no descriptor is left held or closed twice, since the count matches the
    // start.
    EXPECT_EQ(names_in("/proc/self/fd").size(), before);
}

// Where a rename takes the names the passthrough table keeps.
TEST(mount_names, name_after_rename)
{
    const struct {
        const char *name, *from, *to;
        bool exchanged;
        const char *after;
    } rows[] = {
        {"/a", "/a", "/b", false, "/b"},
        {"/a/x/y", "/a", "/b", false, "/b/x/y"},
        {"/ab", "/a", "/b", false, "/ab"},
        {"/a", "/a/x", "/b", false, "/a"},
        {"/b", "/a", "/b", false, ""},
        {"/b/x", "/a", "/b", false, ""},
        {"/b", "/a", "/b", true, "/a"},
        {"/b/x", "/a", "/b", true, "/a/x"},
        {"/c", "/a", "/b", true, "/c"},
        {"/d/a", "/a", "/d/a/b", false, "/d/a"},
        {"/a/b", "/a", "/a/b/c", false, "/a/b/c/b"},
    };
    // Only whole path components match: "/ab" is untouched by "/a" -> "/b". A name at or below the
    // target of a plain rename becomes "" because it was replaced. An exchange maps the target's
    // names back to the source. Worked example: "/a/b" lies under "/a", keeps its suffix "/b", and
    // with "/a" moved to "/a/b/c" becomes "/a/b/c/b".
    for (const auto &r : rows)
        EXPECT_EQ(name_after_rename(r.name, r.from, r.to, r.exchanged), r.after)
            << r.name << ": " << r.from << (r.exchanged ? " <-> " : " -> ") << r.to;
}

TEST(groups_cache, keeps_a_process_groups_for_a_second)
{
    using namespace std::chrono;
    groups_cache cache;
    const auto t0 = steady_clock::now();
    // The key is the process and the ids it had when its groups were read; a change in any one of
    // them misses the cache.
    const groups_cache::key who{100, 1000, 1000};
    cache.keep(who, t0, {1, 2});
    const std::vector<gid_t> *kept = cache.find(who, t0 + milliseconds(999));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(*kept, (std::vector<gid_t>{1, 2}));
    // An entry counts for less than one second: it is found at 999 ms and gone at exactly 1 s.
    EXPECT_EQ(cache.find(who, t0 + seconds(1)), nullptr) << "expired";
    EXPECT_EQ(cache.find({100, 1000, 65534}, t0), nullptr) << "the process changed its gid";
    EXPECT_EQ(cache.find({100, 0, 1000}, t0), nullptr) << "the process changed its uid";
    EXPECT_EQ(cache.find({101, 1000, 1000}, t0), nullptr) << "another process";

    // Read again with other ids, a process has one entry; the oldest goes when it is full.
    cache.keep({100, 1000, 65534}, t0, {3});
    // Keeping new ids for pid 100 replaced its old entry rather than adding a second one.
    EXPECT_EQ(cache.find(who, t0), nullptr);
    // Fills the cache to exactly groups_cache::size entries, with the pid-100 entry the first of
    // them kept.
    for (pid_t pid = 200; pid < 200 + static_cast<pid_t>(groups_cache::size) - 1; pid++)
        cache.keep({pid, 1, 1}, t0, {});
    ASSERT_NE(cache.find({100, 1000, 65534}, t0), nullptr) << "full, nothing dropped yet";
    // One entry more than the size, so the entry kept first is dropped.
    cache.keep({999, 1, 1}, t0, {});
    EXPECT_EQ(cache.find({100, 1000, 65534}, t0), nullptr) << "the oldest dropped";
    EXPECT_NE(cache.find({999, 1, 1}, t0), nullptr);
}

TEST(record_names, quote_and_read_back)
{
    const struct {
        std::string name, quoted;
    } cases[] = {
        {"plain/name", "\"plain/name\""},
        {"tab\tnew\nline", "\"tab\\tnew\\nline\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"bad\xff", "\"bad\\377\""},
        {"\xc3", "\"\\303\""},                   // a cut sequence
        {"\xc0\xaf", "\"\\300\\257\""},          // an overlong slash
        {"\xed\xa0\x80", "\"\\355\\240\\200\""}, // a surrogate
        {std::string("\0\x7f", 2), "\"\\000\\177\""},
    };
    for (const auto &c : cases) {
        std::string quoted;
        // Names are wrapped in double quotes. Tab, newline, quote and backslash become C escapes
        // and valid UTF-8 stays as it is. Other bytes become three octal digits; for example 0xff
        // = 3*64 + 7*8 + 7 becomes \377.
        quote_name(quoted, c.name);
        EXPECT_EQ(quoted, c.quoted);
    }
    for (int a = 0; a < 256; a++)
        for (int b : {0, int{'x'}, 0x80, 0xa9, 0xff}) {
            // Every first byte paired with a NUL, an ASCII letter, two continuation bytes and
            // 0xff, which covers cut, overlong and invalid sequences.
            const std::string name = {static_cast<char>(a), static_cast<char>(b)};
            std::string quoted, back;
            quote_name(quoted, name);
            const char *p = quoted.c_str();
            // unquote_name must give back the same bytes and move p to the end of the string, not
            // stop partway.
            EXPECT_TRUE(unquote_name(p, back) && back == name && *p == '\0') << a << " " << b;
        }
    // Refused: no quotes, no closing quote, an unknown escape, an octal escape with only two
    // digits, and a raw newline inside the quotes.
    for (const char *bad : {"", "plain", "\"open", "\"\\q\"", "\"\\47\"", "\"a\nb\""}) {
        std::string back;
        const char *p = bad;
        EXPECT_FALSE(unquote_name(p, back)) << bad;
    }
}

TEST(dakt_close_fd, keeps_errno_and_asserts_on_ebadf)
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    errno = ENOSPC;
    // The descriptor is closed, and errno keeps the value it had before the call.
    dakt_close_fd(fd);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed";
    errno = ENOSPC;
    // -1 is passed over, and errno is left as it was.
    dakt_close_fd(-1);
    EXPECT_EQ(errno, ENOSPC);
    // The threadsafe style runs this program again, which an emulator's child cannot.
    GTEST_FLAG_SET(death_test_style, emulated() ? "fast" : "threadsafe");
    // Closing the same descriptor again fails with EBADF, which ends the process through an
    // assertion whose message the pattern matches.
    EXPECT_DEATH(dakt_close_fd(fd), "Vaskel.*dakt-local-alloc.h:73:dakt_close_fd.*errno != EBADF");
}

} // namespace
