// Open files whose name was removed, kept under libfuse's hidden names inside the daemon only.
// libfuse moves an open file aside instead of removing it (unless hard_remove): it asks with
// getattr whether ".fuse_hidden" + 16 hex digits is free in the file's directory, then renames
// the file to that name, and unlinks that name when the last open of its node closes. The
// rename is taken over here: the base entry is removed at once, and the inode stays reachable
// under the hidden name through a descriptor held in this table, which every handler reaches
// through resolve_entry. The base's link count is the truth at once.
#include "hidden.h"

#include "caller.h"

#include <fuse.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr char hidden_prefix[] = ".fuse_hidden";
constexpr size_t hidden_prefix_length = sizeof hidden_prefix - 1;
constexpr size_t hidden_digits = 16; // libfuse's node id and counter, 8 hex digits each

const char *last_component(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

using inode_key = std::pair<dev_t, ino_t>;

inode_key key_of(const struct stat &st)
{
    return {st.st_dev, st.st_ino};
}

struct hidden_inode_entry {
    unique_fd fd; // O_PATH
    inode_key inode;
};

// The hidden names by their last component: libfuse makes each name from the node's id and a
// counter of its own, so it is unique in the mount whatever directory holds it, and a
// directory renamed or removed meanwhile does not change what the name means.
std::mutex table_lock;
std::unordered_map<std::string, hidden_inode_entry> hidden_names;
std::atomic<size_t> hidden_total{0};
// Open files of the daemon by inode.
std::map<inode_key, unsigned> open_handles;

// What a request noted for a later call of the same request. libfuse's context is the
// thread's and is filled afresh at the start of every request; the umask it carries, which
// nothing reads outside creation, is set to a value the kernel never sends while the note
// stands, so a later request on the same thread sees that the note is not its own.
constexpr mode_t request_mark = ~mode_t{0};
struct request_note {
    bool set = false;
    std::string path;
    mode_t umask = 0;
};
thread_local request_note note;

void note_for_request(const char *path)
{
    try {
        note.path = path;
    } catch (const std::bad_alloc &) {
        note.set = false;
        return;
    }
    note.set = true;
    if (struct fuse_context *ctx = serving_requests ? fuse_get_context() : nullptr) {
        note.umask = ctx->umask;
        ctx->umask = request_mark;
    }
}

// Whether the current request noted `path`; the note is used up. Outside libfuse's loop
// (handlers called directly) the thread's last note counts.
bool noted_by_request(const char *path)
{
    if (!note.set)
        return false;
    bool current = true;
    if (struct fuse_context *ctx = serving_requests ? fuse_get_context() : nullptr) {
        current = ctx->umask == request_mark;
        if (current)
            ctx->umask = note.umask;
    }
    note.set = false;
    return current && path != nullptr && note.path == path;
}

// Takes out every hidden name of `inode`; the caller closes them outside the lock.
void take_names_of(const inode_key &inode, std::vector<unique_fd> &out)
{
    for (auto it = hidden_names.begin(); it != hidden_names.end();) {
        if (it->second.inode == inode) {
            out.push_back(std::move(it->second.fd));
            it = hidden_names.erase(it);
            hidden_total.fetch_sub(1, std::memory_order_relaxed);
        } else {
            ++it;
        }
    }
}

} // namespace

bool hidden_style(const char *path) noexcept
{
    if (path == nullptr)
        return false;
    const char *leaf = last_component(path);
    if (strncmp(leaf, hidden_prefix, hidden_prefix_length) != 0 ||
        strlen(leaf) != hidden_prefix_length + hidden_digits)
        return false;
    return strspn(leaf + hidden_prefix_length, "0123456789abcdef") == hidden_digits;
}

int hidden_inode(const char *path) noexcept
{
    if (hidden_total.load(std::memory_order_relaxed) == 0 || !hidden_style(path))
        return -1;
    try {
        std::lock_guard<std::mutex> hold(table_lock);
        auto it = hidden_names.find(last_component(path));
        return it == hidden_names.end() ? -1 : fcntl(it->second.fd.get(), F_DUPFD_CLOEXEC, 0);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

bool is_hidden_name(const char *path) noexcept
{
    if (hidden_total.load(std::memory_order_relaxed) == 0 || !hidden_style(path))
        return false;
    try {
        std::lock_guard<std::mutex> hold(table_lock);
        return hidden_names.count(last_component(path)) != 0;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool inode_is_hidden(const struct stat &st) noexcept
{
    if (hidden_total.load(std::memory_order_relaxed) == 0)
        return false;
    std::lock_guard<std::mutex> hold(table_lock);
    for (const auto &[name, entry] : hidden_names)
        if (entry.inode == key_of(st))
            return true;
    return false;
}

void note_free_name(const char *path) noexcept
{
    if (hidden_style(path))
        note_for_request(path);
}

bool hiding_rename(const char *to) noexcept
{
    return hidden_style(to) && noted_by_request(to);
}

void keep_hidden(const char *to, unique_fd inode, const struct stat &st) noexcept
{
    try {
        std::lock_guard<std::mutex> hold(table_lock);
        // No open of it in the daemon (the base gave the name another inode since the opens):
        // nothing would let it go.
        if (open_handles.count(key_of(st)) == 0)
            return;
        hidden_names[last_component(to)] = hidden_inode_entry{std::move(inode), key_of(st)};
        hidden_total.store(hidden_names.size(), std::memory_order_relaxed);
    } catch (const std::bad_alloc &) {
        // The open file then answers only through its descriptor.
    }
}

bool move_hidden(const char *from, const char *to) noexcept
{
    try {
        std::lock_guard<std::mutex> hold(table_lock);
        auto node = hidden_names.extract(last_component(from));
        if (node.empty())
            return false;
        node.key() = last_component(to);
        hidden_names.insert(std::move(node));
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool let_go_hidden(const char *path) noexcept
{
    if (!hidden_style(path))
        return false;
    unique_fd held;
    try {
        std::lock_guard<std::mutex> hold(table_lock);
        if (hidden_total.load(std::memory_order_relaxed) != 0) {
            auto it = hidden_names.find(last_component(path));
            if (it != hidden_names.end()) {
                held = std::move(it->second.fd);
                hidden_names.erase(it);
                hidden_total.fetch_sub(1, std::memory_order_relaxed);
            }
        }
    } catch (const std::bad_alloc &) {
        // Kept until the inode's last close.
    }
    // A name let go at its inode's last close is still libfuse's to unlink.
    const bool noted = noted_by_request(path);
    return held || noted;
}

void handle_opened(int fd) noexcept
{
    struct stat st;
    if (fstat(fd, &st) == -1)
        return;
    try {
        std::lock_guard<std::mutex> hold(table_lock);
        open_handles[key_of(st)]++;
    } catch (const std::bad_alloc &) {
        // Uncounted: its hidden names then go with libfuse's unlink only.
    }
}

void handle_closing(const char *path, int fd) noexcept
{
    struct stat st;
    if (fstat(fd, &st) == -1)
        return;
    // libfuse's unlink of the hidden name follows in this request when this is its node's
    // last close; the name may be let go here first.
    if (hidden_total.load(std::memory_order_relaxed) != 0 && is_hidden_name(path))
        note_for_request(path);
    std::vector<unique_fd> closing;
    try {
        std::lock_guard<std::mutex> hold(table_lock);
        auto it = open_handles.find(key_of(st));
        if (it == open_handles.end() || --it->second > 0)
            return;
        open_handles.erase(it);
        if (!hidden_names.empty())
            take_names_of(key_of(st), closing);
    } catch (const std::bad_alloc &) {
        // The names stay until libfuse unlinks them.
    }
}

size_t hidden_count() noexcept
{
    return hidden_total.load(std::memory_order_relaxed);
}
