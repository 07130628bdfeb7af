// Locks taken through the mount are taken on the base file, so that a process on the base and
// one through the mount exclude each other as two processes on the base do.
//
// flock(2) locks belong to an open file description: one open through the mount is one open
// file description of the caller's, so each gets one of the base file in the daemon, on which
// its flocks are taken.
//
// Record locks belong to a lock owner (a process, or the open file description of an OFD
// lock), which the kernel names in each request. The daemon is one process, and POSIX locks
// of its own would merge every caller's into one; so each owner gets an open file
// description of the base inode of its own, on which its locks are OFD locks. The base
// checks those against its processes' POSIX, OFD and other owners' locks alike, and an
// owner's own locks merge and split on its description as a process's do.
//
// Waiting (F_SETLKW, flock without LOCK_NB) never sleeps in the kernel: the lock is tried
// without waiting, then again after a pause that grows from 1 ms to 64 ms, until it is had
// or libfuse says the caller was interrupted (EINTR, nothing taken) or the mount is gone. A waiter
// holds a daemon thread, so at most lock_waiters_max wait at once; the next gets ENOLCK. The base
// has no deadlock detection for OFD locks, so neither has the mount: two owners waiting on each
// other wait until one is interrupted.
#include "locks.h"

#include "file_handle.h"
#include "unique_fd.h"
#include "entry.h"
#include "handlers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <tuple>

namespace {

struct owner_key {
    dev_t dev;
    ino_t ino;
    uint64_t owner;
    bool operator<(const owner_key &other) const noexcept
    {
        return std::tie(dev, ino, owner) < std::tie(other.dev, other.ino, other.owner);
    }
};

// An owner's description, shared with the requests using it: a flush that drops the owner's
// locks meanwhile cannot close it under a waiter. It remembers the open file its last lock
// came through: an OFD lock's owner is that open file, and the kernel tells the daemon of
// its end only by releasing it (the flush names the process), so the release of an open
// file lets go of every description whose locks came through it. A process's own locks are
// gone by then, dropped by the flush of the same close.
struct owner_description {
    unique_fd fd;
    std::atomic<uint64_t> handle{0};
    std::atomic<bool> taken{false}; // a lock was had on it
};
using description = std::shared_ptr<owner_description>;

std::mutex owners_mutex;
std::map<owner_key, description> owners;
std::atomic<int> owner_count{0};
std::atomic<int> waiters{0};

bool stop_waiting() noexcept
{
    return fuse_interrupted() != 0 || (session_over != nullptr && session_over());
}

or_errno<owner_key> key_of(int fd, uint64_t owner) noexcept
{
    struct stat st;
    if (fstat(fd, &st) == -1)
        return or_errno<owner_key>::failure(negated_errno());
    return owner_key{st.st_dev, st.st_ino, owner};
}

description held(const owner_key &key)
{
    std::lock_guard<std::mutex> guard(owners_mutex);
    auto found = owners.find(key);
    return found != owners.end() ? found->second : nullptr;
}

// The owner's description from now on: `d`, or the one another request of the owner kept
// first. Also puts back one that a flush took out of the table while a request of the
// owner was waiting on it.
description keep(const owner_key &key, description d)
{
    std::lock_guard<std::mutex> guard(owners_mutex);
    auto [at, added] = owners.emplace(key, std::move(d));
    if (added)
        owner_count.fetch_add(1);
    return at->second;
}

// Forgets the owner's description, if it is still `d` (any, when null).
void forget(const owner_key &key, const description &d = nullptr)
{
    std::lock_guard<std::mutex> guard(owners_mutex);
    auto found = owners.find(key);
    if (found != owners.end() && (!d || found->second == d)) {
        owners.erase(found);
        owner_count.fetch_sub(1);
    }
}

// A new open file description of the file open as `fd`, with that open's access mode (a
// write lock needs a description open for writing, as on the base). Through /proc, so it
// is the very inode, whatever its name holds now.
or_errno<description> open_description(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return or_errno<description>::failure(negated_errno());
    unique_fd fresh(
        open(fd_path(fd).c_str(), (flags & O_ACCMODE) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fresh)
        return or_errno<description>::failure(negated_errno());
    auto d = std::make_shared<owner_description>();
    d->fd = std::move(fresh);
    return d;
}

bool busy(int res) noexcept
{
    return res == -EAGAIN || res == -EACCES;
}

// Runs `attempt` (a try without waiting: 0 or a negated errno) until the lock is had, when
// `wait` asks for that; see the top of the file.
template <typename Attempt> int until_free(bool wait, Attempt attempt) noexcept
{
    int res = attempt();
    if (!wait || !busy(res))
        return res;
    if (waiters.fetch_add(1) >= lock_waiters_max) {
        waiters.fetch_sub(1);
        return -ENOLCK;
    }
    for (long ms = 1; busy(res); ms = std::min(ms * 2, 64L)) {
        if (stop_waiting()) {
            res = -EINTR;
            break;
        }
        struct timespec pause = {0, ms * 1000000L};
        nanosleep(&pause, nullptr);
        res = stop_waiting() ? -EINTR : attempt();
    }
    waiters.fetch_sub(1);
    return res;
}

int ofd_lock(const description &d, int cmd, struct flock *l) noexcept
{
    return fcntl(d->fd.get(), cmd, l) == -1 ? negated_errno() : 0;
}

int lock_record(int fd, uint64_t handle, uint64_t owner, int cmd, struct flock *lock)
{
    struct flock l = *lock;
    l.l_pid = 0; // OFD requests take none
    // The unlock of the whole file that libfuse sends at every flush finds, as a rule, no
    // owner at all.
    if (cmd != F_GETLK && lock->l_type == F_UNLCK && owner_count.load() == 0)
        return 0;
    auto key = key_of(fd, owner);
    if (!key)
        return key.error();
    description d = held(*key);

    if (cmd == F_GETLK) {
        // An owner without locks asks on a description of its own, which conflicts with all.
        if (!d) {
            auto fresh = open_description(fd);
            if (!fresh)
                return fresh.error();
            d = *fresh;
        }
        if (int res = ofd_lock(d, F_OFD_GETLK, &l); res != 0)
            return res;
        lock->l_type = l.l_type;
        if (l.l_type != F_UNLCK) {
            lock->l_whence = SEEK_SET;
            lock->l_start = l.l_start;
            lock->l_len = l.l_len;
            lock->l_pid = l.l_pid;
        }
        return 0;
    }

    if (lock->l_type == F_UNLCK) {
        if (!d)
            return 0;
        int res = ofd_lock(d, F_OFD_SETLK, &l);
        // After an unlock of the whole file the owner holds nothing on it.
        if (res == 0 && l.l_whence == SEEK_SET && l.l_start == 0 && l.l_len == 0)
            forget(*key);
        return res;
    }

    if (!d) {
        auto fresh = open_description(fd);
        if (!fresh)
            return fresh.error();
        d = keep(*key, std::move(*fresh));
    }
    d->handle = handle;
    int res = until_free(cmd == F_SETLKW, [&] { return ofd_lock(d, F_OFD_SETLK, &l); });
    if (res == 0) {
        d->taken = true;
        keep(*key, d);
    } else if (!d->taken) {
        forget(*key, d); // nothing was ever had on it
    }
    return res;
}

// A flock belongs to the open file: it is taken on a description of the open's own, made at
// the first flock and let go at the release. Not on the open's descriptor itself: with kernel
// passthrough that description can serve as the backing file of later opens of the name, and
// outlive this one.
int flock_open_file(int fd, uint64_t handle, int op)
{
    const owner_key key{0, 0, handle}; // no inode has number 0 on device 0
    description d = held(key);
    if ((op & LOCK_UN) != 0)
        return !d || flock(d->fd.get(), LOCK_UN) == 0 ? 0 : negated_errno();
    if (!d) {
        auto fresh = open_description(fd);
        if (!fresh)
            return fresh.error();
        (*fresh)->handle = handle;
        d = keep(key, std::move(*fresh));
    }
    return until_free((op & LOCK_NB) == 0, [&] {
        return flock(d->fd.get(), (op & ~LOCK_NB) | LOCK_NB) == -1 ? negated_errno() : 0;
    });
}

} // namespace

int base_locks = 0;
bool (*session_over)() noexcept = nullptr;

int op_lock(const char *, struct fuse_file_info *fi, int cmd, struct flock *lock) noexcept
{
    try {
        return lock_record(file_descriptor(fi), fi->fh, fi->lock_owner, cmd, lock);
    } catch (const std::bad_alloc &) {
        return -ENOLCK;
    }
}

int op_flock(const char *, struct fuse_file_info *fi, int op) noexcept
{
    try {
        return flock_open_file(file_descriptor(fi), fi->fh, op);
    } catch (const std::bad_alloc &) {
        return -ENOLCK;
    }
}

void locks_released(const struct fuse_file_info *fi) noexcept
{
    if (owner_count.load() == 0)
        return;
    std::lock_guard<std::mutex> guard(owners_mutex);
    for (auto at = owners.begin(); at != owners.end();) {
        if (at->second->handle == fi->fh) {
            at = owners.erase(at);
            owner_count.fetch_sub(1);
        } else {
            ++at;
        }
    }
}
