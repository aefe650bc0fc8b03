/*
 * Keeps the whole tree in one flat map from normalised full path to node, with directories as
 * nodes of their own. open() ties a slot in a fixed table to a path, and read(), write() and
 * lseek() go through that slot to look the node up again, so descriptors share one copy of the
 * bytes. Directory listings are worked out from the map's keys by prefix. Failing calls set errno
 * and return -1, or null from opendir().
 */
#pragma once
// RamFiles: a file-system back end held in memory, for the file-transfer
// tests and fuzz target. Paths are '/'-separated ("" and "/" are the
// root, a leading '/' is ignored); directories must exist before their
// entries. It answers as the SD card back end does where it matters: ENOENT
// for a missing entry or parent, EEXIST for mkdir of an existing name,
// EISDIR for opening a directory, ENOTEMPTY for removing a full directory,
// EBUSY for unlink, rename or opening for write of a file open for
// writing, EBADF for a closed descriptor. Every path it is asked about is
// kept in `seen`, so a test can show that no refused path got through.
// Single thread; no limits beyond memory (max_files descriptors).

#include "filesystem/HK_Filesystem_Backend.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ram_files {

class RamFiles : public HK_Filesystem_Backend {
public:
    struct Node {
        bool dir;
        std::string bytes;
    };
    std::map<std::string, Node> nodes; // path without leading '/'
    // Holds the raw text as passed, before normalising, and includes calls that then failed. The
    // test-side helpers such as add_file() and exists() add nothing here.
    std::vector<std::string> seen;     // every path asked about
    unsigned writes = 0;               // successful write calls
    unsigned opens = 0;                // successful opens
    static constexpr int max_files = 8;

    // The root must be a node, because parent_is_dir() looks up "" for each top-level entry.
    RamFiles() { nodes[""] = Node{true, {}}; }

    // Replaces an existing node and does not check the parent; add the directories too if the file
    // is to be reached by listing them.
    void add_file(const std::string &path, const std::string &bytes)
    {
        nodes[norm(path)] = Node{false, bytes};
    }
    void add_dir(const std::string &path) { nodes[norm(path)] = Node{true, {}}; }
    bool exists(const std::string &path) const { return nodes.count(norm(path)) != 0; }
    // The map lookup inserts a missing path as an empty file, so check exists() first.
    const std::string &bytes(const std::string &path) { return nodes[norm(path)].bytes; }
    int open_count() const
    {
        int n = 0;
        for (const Slot &s : _slots) {
            n += s.used ? 1 : 0;
        }
        return n;
    }

    int open(const char *path, int flags, bool) override
    {
        const std::string p = note(path);
        // O_RDWR counts as writing, and read() refuses such a descriptor with EBADF.
        const bool write = (flags & O_ACCMODE) != O_RDONLY;
        auto it = nodes.find(p);
        if (it == nodes.end()) {
            if ((flags & O_CREAT) == 0) {
                return fail(ENOENT);
            }
            if (!parent_is_dir(p)) {
                return fail(ENOENT);
            }
            nodes[p] = Node{false, {}};
            it = nodes.find(p);
        } else if (it->second.dir) {
            return fail(EISDIR);
        } else if (write && open_for_write(p)) {
            return fail(EBUSY);
        }
        if (write && (flags & O_TRUNC) != 0) {
            it->second.bytes.clear();
        }
        // The lowest free slot is the descriptor, so numbers start at 0 and are reused after
        // close().
        for (int fd = 0; fd < max_files; fd++) {
            if (!_slots[fd].used) {
                _slots[fd] = Slot{true, write, p, 0};
                opens++;
                return fd;
            }
        }
        return fail(ENFILE);
    }
    int close(int fd) override
    {
        if (!valid(fd)) {
            return fail(EBADF);
        }
        _slots[fd].used = false;
        return 0;
    }
    int32_t read(int fd, void *buf, uint32_t count) override
    {
        if (!valid(fd) || _slots[fd].write) {
            return fail(EBADF);
        }
        const std::string &b = nodes[_slots[fd].path].bytes;
        uint32_t n = 0;
        // Stops at the end of the file: with 5 bytes, position 3 and count 10 it returns 2, and
        // the next call returns 0.
        while (n < count && _slots[fd].pos < b.size()) {
            static_cast<char *>(buf)[n++] = b[_slots[fd].pos++];
        }
        return int32_t(n);
    }
    int32_t write(int fd, const void *buf, uint32_t count) override
    {
        if (!valid(fd) || !_slots[fd].write) {
            return fail(EBADF);
        }
        std::string &b = nodes[_slots[fd].path].bytes;
        // A seek may have gone past the end. The gap is filled with zeros first, since replace()
        // throws when its position is beyond the string. With 3 bytes, a seek to 5 and a write of
        // 2, the file becomes 7 bytes long.
        if (b.size() < _slots[fd].pos) {
            b.resize(_slots[fd].pos, '\0');
        }
        // Overwrites what is there and extends the file when the data runs past its end.
        b.replace(_slots[fd].pos, count, static_cast<const char *>(buf), count);
        _slots[fd].pos += count;
        writes++;
        return int32_t(count);
    }
    int32_t lseek(int fd, int32_t offset, int whence) override
    {
        if (!valid(fd)) {
            return fail(EBADF);
        }
        // Only absolute positions are supported. Going past the end is allowed and does not change
        // the size until a write.
        if (whence != SEEK_SET || offset < 0) {
            return fail(EINVAL);
        }
        _slots[fd].pos = uint32_t(offset);
        return offset;
    }
    int stat(const char *path, struct stat *st) override
    {
        auto it = nodes.find(note(path));
        if (it == nodes.end()) {
            return fail(ENOENT);
        }
        *st = {};
        st->st_size = off_t(it->second.bytes.size());
        st->st_mode = it->second.dir ? S_IFDIR : S_IFREG;
        return 0;
    }
    int unlink(const char *path) override
    {
        const std::string p = note(path);
        auto it = nodes.find(p);
        // An empty normalised path is the root, which must never be removed.
        if (it == nodes.end() || p.empty()) {
            return fail(ENOENT);
        }
        if (it->second.dir && !children(p).empty()) {
            return fail(ENOTEMPTY);
        }
        if (open_for_write(p)) {
            return fail(EBUSY);
        }
        nodes.erase(it);
        return 0;
    }
    int mkdir(const char *path) override
    {
        const std::string p = note(path);
        if (nodes.count(p) != 0) {
            return fail(EEXIST);
        }
        if (!parent_is_dir(p)) {
            return fail(ENOENT);
        }
        nodes[p] = Node{true, {}};
        return 0;
    }
    int rename(const char *from, const char *to) override
    {
        const std::string a = note(from);
        const std::string b = note(to);
        auto it = nodes.find(a);
        if (it == nodes.end() || a.empty()) {
            return fail(ENOENT);
        }
        // Directories are refused as well: their entries are keyed by full path and would stay
        // under the old name. An existing target is never overwritten.
        if (it->second.dir || nodes.count(b) != 0) {
            return fail(EEXIST);
        }
        if (!parent_is_dir(b)) {
            return fail(ENOENT);
        }
        if (open_for_write(a)) {
            return fail(EBUSY);
        }
        // The two paths differ here, as an existing target was refused above, so the erase cannot
        // drop the new node.
        nodes[b] = it->second;
        nodes.erase(a);
        return 0;
    }
    void *opendir(const char *path) override
    {
        const std::string p = note(path);
        auto it = nodes.find(p);
        if (it == nodes.end()) {
            errno = ENOENT;
            return nullptr;
        }
        if (!it->second.dir) {
            errno = ENOTDIR;
            return nullptr;
        }
        Dir *d = new Dir;
        // The names are a snapshot: entries added later do not appear in this listing. The caller
        // frees it with closedir().
        d->names = children(p);
        d->prefix = p;
        return d;
    }
    dirent *readdir(void *dirp) override
    {
        Dir *d = static_cast<Dir *>(dirp);
        if (d->next >= d->names.size()) {
            return nullptr;
        }
        const std::string &name = d->names[d->next++];
        const std::string full = d->prefix.empty() ? name : d->prefix + "/" + name;
        d->entry = {};
        // The entry was zeroed and one byte is held back, so the name is always terminated; a
        // longer one is cut. The returned entry lives in the Dir and is overwritten by the next
        // call.
        name.copy(d->entry.d_name, sizeof(d->entry.d_name) - 1);
        d->entry.d_type = nodes[full].dir ? DT_DIR : DT_REG;
        return &d->entry;
    }
    int closedir(void *dirp) override
    {
        delete static_cast<Dir *>(dirp);
        return 0;
    }

    // Strips slashes at both ends only: "//a/b/" becomes "a/b", while ".." and doubled slashes
    // inside stay as they are.
    static std::string norm(const std::string &path)
    {
        std::string p = path;
        while (!p.empty() && p[0] == '/') {
            p.erase(0, 1);
        }
        while (!p.empty() && p.back() == '/') {
            p.pop_back();
        }
        return p;
    }

private:
    struct Slot {
        bool used;
        bool write;
        std::string path;
        uint32_t pos;
    };
    struct Dir {
        std::vector<std::string> names;
        std::string prefix;
        size_t next = 0;
        dirent entry;
    };
    Slot _slots[max_files] = {};

    std::string note(const char *path)
    {
        seen.push_back(path);
        return norm(path);
    }
    static int fail(int err)
    {
        errno = err;
        return -1;
    }
    bool valid(int fd) const { return fd >= 0 && fd < max_files && _slots[fd].used; }
    // Readers do not count, so a file open only for reading can still be opened for writing.
    bool open_for_write(const std::string &p) const
    {
        for (const Slot &s : _slots) {
            if (s.used && s.write && s.path == p) {
                return true;
            }
        }
        return false;
    }
    bool parent_is_dir(const std::string &p) const
    {
        // "a/b/c" gives the parent "a/b"; a name with no slash gives "", the root.
        const size_t slash = p.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : p.substr(0, slash);
        auto it = nodes.find(parent);
        return it != nodes.end() && it->second.dir;
    }
    std::vector<std::string> children(const std::string &p) const
    {
        std::vector<std::string> out;
        // The trailing slash keeps "ab/c" from counting as an entry of "a".
        const std::string prefix = p.empty() ? "" : p + "/";
        for (const auto &kv : nodes) {
            const std::string &k = kv.first;
            if (k.empty() || k.compare(0, prefix.size(), prefix) != 0) {
                continue;
            }
            const std::string rest = k.substr(prefix.size());
            // Keeps direct entries only: for "a", the key "a/b" gives "b" and "a/b/c" is passed
            // over. Names come out in the map's sorted order.
            if (!rest.empty() && rest.find('/') == std::string::npos) {
                out.push_back(rest);
            }
        }
        return out;
    }
};

} // namespace ram_files
