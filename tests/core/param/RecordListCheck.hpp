// Checks a parameter area as a power cut may have left it: the header,
// then only records the system wrote, each value (piecewise, per 8-byte
// line, since lines reach flash one at a time) one it gave, then an end
// marker. Shared by the power-cut tests over the RAM model and over the
// board's store.
#pragma once

#include "core/param/HK_Param.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace param_test {

class RecordListCheck {
public:
    // Records that the variable at ap now holds its current value.
    void note(const HK_Param *ap)
    {
        HK_Param::VarRef ref;
        ASSERT_TRUE(HK_Param::find_var_info(ap, ref));
        const uint8_t n = HK_Param::type_size(ref.type);
        const uint8_t *raw = static_cast<const uint8_t *>(ref.base);
        _given[HK_Param::header_of(ref).encode()].insert(std::vector<uint8_t>(raw, raw + n));
    }

    // Fails the test (fatally) when area is not a sound list; `when` names
    // the moment for the message.
    void check(const std::vector<uint8_t> &area, const std::string &when) const
    {
        ASSERT_EQ(area[0], 'K') << when;
        ASSERT_EQ(area[1], 'H') << when;
        ASSERT_EQ(area[2], 6) << when;
        size_t ofs = 4;
        for (;;) {
            ASSERT_LE(ofs + 4, area.size()) << "no end marker, " << when;
            uint32_t w;
            memcpy(&w, &area[ofs], 4);
            const HK_Param::Param_header h = HK_Param::Param_header::decode(w);
            if (h.is_sentinel()) {
                return;
            }
            const uint8_t n = HK_Param::type_size(hk_var_type(h.type));
            ASSERT_LE(ofs + 4 + n, area.size()) << when;
            auto it = _given.find(w);
            ASSERT_TRUE(it != _given.end())
                << "record word 0x" << std::hex << w << std::dec << " never written, " << when;
            // A value overwritten in place may be caught half-way where it
            // crosses a line boundary; each line's piece must still come
            // from a value the system gave.
            for (size_t start = ofs + 4; start < ofs + 4 + n;) {
                const size_t end = std::min(ofs + 4 + n, (start / 8 + 1) * 8);
                bool seen = false;
                for (const auto &v : it->second) {
                    seen = seen || std::equal(area.begin() + long(start), area.begin() + long(end),
                                              v.begin() + long(start - ofs - 4));
                }
                ASSERT_TRUE(seen) << "value never given at " << start << ", " << when;
                start = end;
            }
            ofs += 4 + n;
        }
    }

private:
    std::map<uint32_t, std::set<std::vector<uint8_t>>> _given;
};

} // namespace param_test
