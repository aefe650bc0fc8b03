#pragma once
// Runs the host's FAT tools (dosfstools, mtools) against card images in
// tests. Each helper reports whether the tool is there, so a test can skip
// with a clear message on a machine without them.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace host_tools {

// The path of tool (searched in PATH, then /usr/sbin and /sbin), or "".
inline std::string find(const char *tool)
{
    const std::string probe = std::string("command -v ") + tool + " 2>/dev/null";
    if (FILE *p = popen(probe.c_str(), "r")) {
        char line[512] = {};
        const bool got = fgets(line, sizeof(line), p) != nullptr;
        pclose(p);
        if (got) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
                s.pop_back();
            }
            if (!s.empty()) {
                return s;
            }
        }
    }
    for (const char *dir : {"/usr/sbin/", "/sbin/"}) {
        const std::string path = std::string(dir) + tool;
        if (FILE *f = fopen(path.c_str(), "r")) {
            fclose(f);
            return path;
        }
    }
    return "";
}

// Runs cmd, capturing its standard output and error; returns the exit status.
inline int run(const std::string &cmd, std::string &output)
{
    output.clear();
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        output.append(buf, n);
    }
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// fsck.fat -n on image: 0 when clean. It exits 0 after mere warnings (a
// wrong free-cluster count, say), so any line besides its version line and
// the closing summary counts as a finding too (result 100). Sets skipped
// when the tool is missing.
inline int fsck(const std::string &image, std::string &output, bool &skipped)
{
    const std::string tool = find("fsck.fat");
    skipped = tool.empty();
    if (skipped) {
        return 0;
    }
    const int rc = run(tool + " -n '" + image + "'", output);
    if (rc != 0) {
        return rc;
    }
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string line = output.substr(start, end - start);
        const bool expected = line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                              line.find(" files, ") != std::string::npos;
        if (!expected) {
            return 100;
        }
        start = end + 1;
    }
    return 0;
}

// The mtools commands take an image with -i; they are quieter with the
// geometry check off (the images have no partition table).
inline std::string mtools(const char *tool)
{
    const std::string path = find(tool);
    return path.empty() ? "" : "MTOOLS_SKIP_CHECK=1 " + path;
}

} // namespace host_tools
