// The groups of recent callers. libfuse reads a caller's groups from /proc, one file read a
// request; they are kept for a second per process and ids: a process changes its groups when
// it drops rights, and that comes with a change of uid or gid, which misses the cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <sys/types.h>
#include <vector>

class groups_cache {
  public:
    static constexpr auto lifetime = std::chrono::seconds(1);
    static constexpr size_t size = 64; // processes kept; the oldest goes first

    struct key {
        pid_t pid;
        uid_t uid;
        gid_t gid;
    };
    // The groups kept for `who`, read less than `lifetime` before `now`; null for none.
    const std::vector<gid_t> *find(const key &who, std::chrono::steady_clock::time_point now) const;
    // Keeps `groups` for `who`, read at `now`, in place of what its process had and of what
    // has expired.
    void keep(const key &who, std::chrono::steady_clock::time_point now, std::vector<gid_t> groups);

  private:
    struct entry {
        key who;
        std::chrono::steady_clock::time_point read_at;
        std::vector<gid_t> groups;
    };
    std::vector<entry> entries_;
};
