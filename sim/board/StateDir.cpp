/*
 * Readies the directory before a run: it creates each level of the path, checks that the result
 * can be used, and on a wipe removes the three named state files, leaving anything else there
 * alone. The first failure ends the work, and steps already done are not undone.
 */
#include "sim/board/StateDir.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

std::string state_path(const std::string &dir, const char *file)
{
    return dir + "/" + file;
}

namespace {

bool make_dirs(const std::string &dir, std::string &error)
{
    std::string partial;
    size_t pos = 0;
    while (pos <= dir.size()) {
        const size_t next = dir.find('/', pos);
        const size_t end = next == std::string::npos ? dir.size() : next;
        partial = dir.substr(0, end);
        // For "a/b" the loop makes "a", then "a/b". A leading slash gives an empty prefix, which
        // is skipped.
        if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "cannot create state directory '" + partial + "': " + strerror(errno);
            return false;
        }
        if (next == std::string::npos) {
            break;
        }
        pos = next + 1;
    }
    struct stat st;
    // mkdir also reports EEXIST for a plain file, so the type is checked here.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "state directory '" + dir + "' is not a directory";
        return false;
    }
    if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
        error = "state directory '" + dir + "' is not writable";
        return false;
    }
    return true;
}

} // namespace

bool prepare_state_dir(const std::string &dir, bool wipe, std::string &error)
{
    if (!make_dirs(dir, error)) {
        return false;
    }
    if (wipe) {
        for (const char *f : {STATE_FLASH_FILE, STATE_SDCARD_FILE, STATE_BACKUP_FILE}) {
            const std::string path = state_path(dir, f);
            // A file that is already missing counts as wiped.
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                error = "cannot remove '" + path + "': " + strerror(errno);
                return false;
            }
        }
    }
    return true;
}

} // namespace sim
