// The handlers libfuse calls, one body each for both libfuse lines, and the libfuse edge
// that hands them to libfuse's loop.
#pragma once

#include <fuse.h>
#include <sys/stat.h>

extern const struct fuse_operations operation_table;

// The libfuse edge (one for each libfuse line): hands the remaining arguments and the
// operation record to libfuse's main loop; returns its result, 0 after a clean unmount.
int run_fuse(struct fuse_args *args) noexcept;

// Namespace handlers.
int op_getattr(const char *path, struct stat *stbuf) noexcept;
// getattr of an open file (libfuse 2's fgetattr, libfuse 3's getattr with a file-info).
int getattr_file(const char *path, struct stat *stbuf, struct fuse_file_info *fi) noexcept;
// statx, with the birth time (libfuse 3.18 and later hand it on).
int op_statx(const char *path, int flags, int mask, struct statx *stx,
             struct fuse_file_info *fi) noexcept;
int op_readlink(const char *path, char *buf, size_t size) noexcept;
int op_mknod(const char *path, mode_t mode, dev_t dev) noexcept;
int op_mkdir(const char *path, mode_t mode) noexcept;
int op_unlink(const char *path) noexcept;
int op_rmdir(const char *path) noexcept;
int op_symlink(const char *target, const char *linkpath) noexcept;
int op_rename(const char *from, const char *to) noexcept;
int rename_entry(const char *from, const char *to, unsigned int flags) noexcept;
int op_link(const char *from, const char *to) noexcept;
int op_statfs(const char *path, struct statvfs *buf) noexcept;
int op_setxattr(const char *path, const char *name, const char *value, size_t size,
                int flags) noexcept;
int op_getxattr(const char *path, const char *name, char *value, size_t size) noexcept;
int op_listxattr(const char *path, char *list, size_t size) noexcept;
int op_removexattr(const char *path, const char *name) noexcept;
// libfuse 2's directory filler; the libfuse 3 edge hands op_readdir one of this shape.
typedef int (*entry_filler)(void *buf, const char *name, const struct stat *st, off_t offset);
int op_readdir(const char *path, void *buf, entry_filler filler, off_t offset,
               struct fuse_file_info *fi) noexcept;
int op_opendir(const char *path, struct fuse_file_info *fi) noexcept;
int op_releasedir(const char *path, struct fuse_file_info *fi) noexcept;
int op_access(const char *path, int mask) noexcept;
int op_utimens(const char *path, const struct timespec ts[2]) noexcept;
int op_chmod(const char *path, mode_t mode) noexcept;
int op_chown(const char *path, uid_t uid, gid_t gid) noexcept;
int op_truncate(const char *path, off_t size) noexcept;
// libfuse 3 hands these a file-info for an open file: the change then goes to its descriptor.
int chmod_file(const char *path, mode_t mode, struct fuse_file_info *fi) noexcept;
int chown_file(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) noexcept;
int truncate_file(const char *path, off_t size, struct fuse_file_info *fi) noexcept;
int utimens_file(const char *path, const struct timespec ts[2], struct fuse_file_info *fi) noexcept;
// Inode flags through an open file or directory (FS_IOC_GETFLAGS, FS_IOC_SETFLAGS,
// FS_IOC_FSGETXATTR, FS_IOC_FSSETXATTR); every other command gives ENOTTY.
int op_ioctl(const char *path, unsigned int cmd, void *arg, struct fuse_file_info *fi,
             unsigned int flags, void *data) noexcept;

// Kernel passthrough (libfuse 3.17 and later, and the libfuse 3 edge only). The device
// descriptor is the session's; pass_through gives a decided open its mode (a backing file,
// cached, or direct I/O), or fails it where the kernel would; end_pass_through tells whether
// a closing passthrough open changed its file; the other calls follow the names.
extern int passthrough_device_fd;
int pass_through(const char *path, struct fuse_file_info *fi) noexcept;
bool end_pass_through(const char *path, const struct fuse_file_info *fi) noexcept;
void name_gone(const char *path) noexcept;
void name_moved(const char *from, const char *to, bool exchanged) noexcept;

// Open files and data transfer.
int open_file_common(const char *path, mode_t mode, struct fuse_file_info *fi) noexcept;
int op_open(const char *path, struct fuse_file_info *fi) noexcept;
int op_create(const char *path, mode_t mode, struct fuse_file_info *fi) noexcept;
int op_read(const char *path, char *buf, size_t size, off_t offset,
            struct fuse_file_info *fi) noexcept;
int op_write(const char *path, const char *buf, size_t size, off_t offset,
             struct fuse_file_info *fi) noexcept;
int op_read_buf(const char *path, struct fuse_bufvec **bufp, size_t size, off_t offset,
                struct fuse_file_info *fi) noexcept;
int op_write_buf(const char *path, struct fuse_bufvec *src, off_t offset,
                 struct fuse_file_info *fi) noexcept;
int op_fsync(const char *path, int datasync, struct fuse_file_info *fi) noexcept;
int op_release(const char *path, struct fuse_file_info *fi) noexcept;
int op_fallocate(const char *path, int mode, off_t offset, off_t length,
                 struct fuse_file_info *fi) noexcept;
ssize_t op_copy_file_range(const char *path_in, struct fuse_file_info *fi_in, off_t offset_in,
                           const char *path_out, struct fuse_file_info *fi_out, off_t offset_out,
                           size_t size, int flags) noexcept;
off_t op_lseek(const char *path, off_t offset, int whence, struct fuse_file_info *fi) noexcept;
