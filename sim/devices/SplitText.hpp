// split: the fields of an option's text between separators, empty ones
// kept ("a::b" on ':' is "a", "", "b"; "" is one empty field).
#pragma once

#include <string>
#include <vector>

namespace sim {

inline std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) {
            return out;
        }
        start = at + 1;
    }
}

} // namespace sim
