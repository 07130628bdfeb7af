// wardfs under stress: many writers copying up one shared file at once, long runs of
// open/close, odd names, and a daemon killed in the middle of a copy-up.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using reliability = mount_fixture<>;

// Descriptors of a process other than pipes: libfuse keeps a splice pipe per worker
// thread, and starts threads as the load asks, so pipes are counted against threads.
size_t open_files(pid_t pid, size_t *pipes = nullptr)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    size_t files = 0, pipe_count = 0;
    for (const auto &name : names_in(dir)) {
        char target[64] = {};
        if (readlink((dir + name).c_str(), target, 63) < 0)
            continue;
        (strncmp(target, "pipe:", 5) == 0 ? pipe_count : files)++;
    }
    if (pipes != nullptr)
        *pipes = pipe_count;
    return files;
}

// Writers in threads and in child processes, truncaters and chmod-ers all change one
// shared file with --copyup while readers watch its other name. The other name never
// changes, every writer's range lands whole in the one private copy, nothing is left over.
TEST_F(reliability, concurrent_copyup_of_one_shared_file)
{
    const size_t chunk = 64 << 10, writers = 8, procs = 2, total = chunk * (writers + procs);
    const std::string original(256 << 10, 'o');
    wardfs_mount m(base, mnt, {"--copyup"});
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_file(base + "/f", original);
        ASSERT_EQ(link((base + "/f").c_str(), (base + "/other").c_str()), 0);
        // Everything a writer needs is made before any thread starts: a child forked from
        // this threaded process may only make system calls (malloc could be locked).
        const std::string path = m / "f";
        std::vector<std::string> data;
        for (size_t i = 0; i < writers + procs; i++)
            data.emplace_back(chunk, static_cast<char>('A' + i));
        auto write_range = [&](size_t i) {
            int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            bool ok = fd >= 0 && pwrite(fd, data[i].data(), chunk, static_cast<off_t>(i * chunk)) ==
                                     static_cast<ssize_t>(chunk);
            if (fd >= 0)
                close(fd);
            return ok;
        };
        std::atomic<bool> done{false};
        std::atomic<int> failures{0}, other_changed{0};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < writers; i++)
            threads.emplace_back([&, i] { failures += !write_range(i); });
        for (int i = 0; i < 2; i++)
            threads.emplace_back([&] { failures += truncate((m / "f").c_str(), total) != 0; });
        for (mode_t mode : {0644, 0600})
            threads.emplace_back([&, mode] { failures += chmod((m / "f").c_str(), mode) != 0; });
        for (int i = 0; i < 4; i++)
            threads.emplace_back([&] {
                while (!done)
                    other_changed += read_file(m / "other") != original;
            });
        std::vector<pid_t> children;
        for (size_t i = writers; i < writers + procs; i++)
            if (pid_t pid = fork(); pid == 0)
                _exit(write_range(i) ? 0 : 1);
            else
                children.push_back(pid);
        for (pid_t pid : children) {
            int status = -1;
            waitpid(pid, &status, 0);
            failures += status != 0;
        }
        for (size_t i = 0; i < writers + 4; i++)
            threads[i].join();
        done = true;
        for (size_t i = writers + 4; i < threads.size(); i++)
            threads[i].join();

        EXPECT_EQ(failures, 0);
        EXPECT_EQ(other_changed, 0);
        EXPECT_EQ(read_file(base + "/other"), original);
        EXPECT_EQ(lstat_of(base + "/other").st_nlink, 1u);
        std::string got = read_file(base + "/f");
        ASSERT_EQ(got.size(), std::max(total, original.size()));
        for (size_t i = 0; i < writers + procs; i++)
            EXPECT_EQ(got.compare(i * chunk, chunk, std::string(chunk, static_cast<char>('A' + i))),
                      0)
                << "range of writer " << i;
        EXPECT_EQ(names_in(base), (std::vector<std::string>{"f", "other"}));
        unlink((base + "/f").c_str());
        unlink((base + "/other").c_str());
    }
}

// 100,000 open/close cycles of every kind (plain, refused, created, directories) leave the
// daemon with the descriptors it started with.
TEST_F(reliability, no_descriptor_leaks)
{
    write_file(base + "/plain", "p");
    write_file(base + "/shared", "s");
    ASSERT_EQ(link((base + "/shared").c_str(), (base + "/shared2").c_str()), 0);
    wardfs_mount m(base, mnt);
    const std::string plain = m / "plain", shared = m / "shared", created = m / "new";
    // Over io_uring libfuse sets its rings up after the first requests: the count is taken
    // once it has settled.
    lstat_of(plain);
    size_t before = open_files(m.pid);
    for (int settle = 0; settle < 20; settle++) {
        usleep(50000);
        if (size_t now = open_files(m.pid); now != before)
            before = now;
        else if (settle >= 2)
            break;
    }
    // RELIABILITY_ROUNDS lowers the count where requests are slow (an emulated guest): a leak
    // of one descriptor a request still shows.
    const char *rounds_set = getenv("RELIABILITY_ROUNDS");
    const int rounds = rounds_set != nullptr ? atoi(rounds_set) : 25000;
    for (int i = 0; i < rounds; i++) {
        int fd = open(plain.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(open(shared.c_str(), O_WRONLY | O_CLOEXEC), -1);
        ASSERT_EQ(errno, EROFS);
        fd = open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(unlink(created.c_str()), 0);
        DIR *d = opendir(m.mnt.c_str());
        ASSERT_NE(d, nullptr);
        closedir(d);
    }
    // The kernel sends the last RELEASE and RELEASEDIR after close() has returned.
    size_t pipes = 0;
    for (int wait = 0; wait < 100 && open_files(m.pid, &pipes) != before; wait++)
        usleep(50000);
    EXPECT_EQ(open_files(m.pid, &pipes), before);
    size_t threads = names_in("/proc/" + std::to_string(m.pid) + "/task").size();
    EXPECT_LE(pipes, 2 * threads + 1) << "two per worker thread, one for standard input";
}

// Names at the limits pass through whole: NAME_MAX bytes, newlines, bytes that are not
// UTF-8, deep paths, and symbolic link targets of every length up to the limit.
TEST_F(reliability, odd_names_and_long_targets)
{
    wardfs_mount m(base, mnt);
    const std::string longest(NAME_MAX, 'n');
    const std::string names[] = {longest, "new\nline", "bad\xff\xfe utf8", " lead space", "-"};
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        write_file(m / name, name);
        EXPECT_EQ(read_file(base + "/" + name), name);
        EXPECT_EQ(rename((m / name).c_str(), (m / (name.substr(1) + "r")).c_str()), 0);
        const auto listed = names_in(m.mnt);
        EXPECT_NE(std::find(listed.begin(), listed.end(), name.substr(1) + "r"), listed.end());
        EXPECT_EQ(unlink((m / (name.substr(1) + "r")).c_str()), 0);
    }
    std::string too_long = m / std::string(NAME_MAX + 1, 'n');
    EXPECT_EQ(open(too_long.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    // A path through the mount close to PATH_MAX.
    std::string deep = m.mnt;
    while (deep.size() + NAME_MAX + 2 < PATH_MAX - 16) {
        deep += "/" + std::string(NAME_MAX, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
    }
    write_file(deep + "/f", "deep");
    EXPECT_EQ(read_file(deep + "/f"), "deep");

    std::vector<char> buf(PATH_MAX);
    for (size_t len = 1; len < PATH_MAX; len++) {
        std::string target(len, 't'), link = m / "l";
        target[0] = static_cast<char>('a' + len % 26);
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << len;
        ASSERT_EQ(readlink(link.c_str(), buf.data(), buf.size()), static_cast<ssize_t>(len));
        ASSERT_EQ(std::string(buf.data(), len), target);
        ASSERT_EQ(unlink(link.c_str()), 0);
    }
    std::string too_long_target(PATH_MAX, 't');
    EXPECT_EQ(symlink(too_long_target.c_str(), (m / "l").c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// The daemon killed in the middle of a large copy-up: the name holds the whole old content
// (or the whole copy), no temporary shows up as an entry, and the mount point can be
// unmounted and mounted again.
TEST_F(reliability, daemon_killed_during_copyup)
{
    const size_t mib = 1 << 20, count = 256;
    {
        std::string block(mib, '\0');
        int fd = open((base + "/big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        for (size_t i = 0; i < count; i++) {
            block.assign(mib, static_cast<char>(i));
            ASSERT_EQ(write(fd, block.data(), mib), static_cast<ssize_t>(mib));
        }
        close(fd);
        ASSERT_EQ(link((base + "/big").c_str(), (base + "/big2").c_str()), 0);
    }
    ASSERT_EQ(system("sync"), 0);
    {
        wardfs_mount m(base, mnt, {"--copyup"});
        ASSERT_GT(m.pid, 0) << "no daemon to kill"; // kill(-1) would end every process
        std::thread writer([&] {
            int fd = open((m / "big").c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0)
                close(fd);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        kill(m.pid, SIGKILL);
        writer.join();
    } // the fixture unmounts the dead connection
    for (const char *name : {"big", "big2"}) {
        std::string got = read_file(base + "/" + name);
        ASSERT_EQ(got.size(), mib * count) << name;
        for (size_t i = 0; i < count; i++)
            ASSERT_EQ(got.find_first_not_of(static_cast<char>(i), i * mib),
                      i + 1 < count ? (i + 1) * mib : std::string::npos)
                << name << " MiB " << i;
    }
    EXPECT_EQ(names_in(base), (std::vector<std::string>{"big", "big2"}));

    // The dead daemon's copy may still be written back; the next daemon is timed from here.
    ASSERT_EQ(system("sync"), 0);
    wardfs_mount again(base, mnt, {"--copyup"});
    EXPECT_EQ(read_file(again / "big2").size(), mib * count);
}

// A shared file rewritten page by page through its other name while copy-ups of this name
// run through the mount. Each generation writes its pages in one shuffled order, so a copy
// of one moment holds the new generation in a leading run of that order and the previous
// one elsewhere; a copy taken across changes almost never does. A copy-up either fails and
// leaves the name on the shared inode, or makes such a copy; no temporary is left behind.
TEST_F(reliability, copyup_of_a_file_that_changes_while_copied)
{
    const size_t page = 4096, pages = 4096;
    std::vector<size_t> order(pages);
    for (size_t i = 0; i < pages; i++)
        order[i] = i * 797 % pages; // 797 is odd, so this is a permutation
    write_file(base + "/f", std::string(page * pages, '\0'));
    ASSERT_EQ(link((base + "/f").c_str(), (base + "/other").c_str()), 0);
    wardfs_mount m(base, mnt, {"--copyup"});
    int other = open((base + "/other").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    auto generation = [&](size_t n) { return static_cast<char>(1 + n / pages % 255); };
    std::atomic<bool> done{false};
    std::thread writer;
    // Stops the writer on every way out of the test, failed assertions included.
    struct stop_writer {
        std::atomic<bool> &done;
        std::thread &thread;
        int fd;
        ~stop_writer()
        {
            done = true;
            if (thread.joinable())
                thread.join();
            close(fd);
        }
    } stop{done, writer, other};
    writer = std::thread([&] {
        // Bursts of page writes with pauses, so that some copies see no change.
        std::string block(page, '\0');
        for (size_t n = 0; !done; n++) {
            block.assign(page, generation(n));
            if (pwrite(other, block.data(), page, static_cast<off_t>(order[n % pages] * page)) < 0)
                break;
            if (n % 512 == 511)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int copied = 0, refused = 0;
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fd = open((m / "f").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            refused++;
            EXPECT_EQ(lstat_of(base + "/f").st_ino, lstat_of(base + "/other").st_ino);
        } else {
            close(fd);
            copied++;
            EXPECT_EQ(lstat_of(base + "/f").st_nlink, 1u);
            const std::string got = read_file(base + "/f");
            ASSERT_EQ(got.size(), page * pages);
            for (size_t i = 0; i < pages; i++)
                ASSERT_EQ(got.compare(i * page, page, std::string(page, got[i * page])), 0)
                    << "page " << i << " is torn";
            const char newest = got[order[0] * page];
            size_t run = 0;
            while (run < pages && got[order[run] * page] == newest)
                run++;
            for (size_t i = run; i < pages; i++)
                ASSERT_EQ(got[order[i] * page], got[order[run] * page])
                    << "page " << order[i] << " is of neither generation of one moment";
        }
        ASSERT_EQ(unlink((base + "/f").c_str()), 0);
        ASSERT_EQ(link((base + "/other").c_str(), (base + "/f").c_str()), 0);
        EXPECT_EQ(names_in(base), (std::vector<std::string>{"f", "other"}));
    }
    printf("%d copies made, %d refused while the file kept changing\n", copied, refused);
}

// A copy-up that cannot write its temporary (the directory is immutable) fails the call and
// leaves both names, their content and their link count as they were.
TEST_F(reliability, copyup_in_unwritable_directory)
{
    ASSERT_EQ(mkdir((base + "/dir").c_str(), 0755), 0);
    write_file(base + "/dir/f", "old");
    ASSERT_EQ(link((base + "/dir/f").c_str(), (base + "/g").c_str()), 0);
    if (system(("chattr +i " + base + "/dir 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "*** SKIP: this file system has no immutable flag ***";
    {
        wardfs_mount m(base, mnt, {"--copyup"});
        int fd = open((m / "dir/f").c_str(), O_WRONLY | O_CLOEXEC);
        int err = errno;
        EXPECT_EQ(fd, -1);
        EXPECT_NE(err, 0);
        if (fd >= 0)
            close(fd);
        EXPECT_EQ(truncate((m / "dir/f").c_str(), 0), -1);
    }
    EXPECT_EQ(system(("chattr -i " + base + "/dir").c_str()), 0);
    EXPECT_EQ(read_file(base + "/dir/f"), "old");
    EXPECT_EQ(read_file(base + "/g"), "old");
    EXPECT_EQ(lstat_of(base + "/g").st_nlink, 2u);
    EXPECT_EQ(names_in(base + "/dir"), (std::vector<std::string>{"f"}));
}

} // namespace

int main(int argc, char **argv)
{
    return run_privileged_tests(argc, argv, true);
}
