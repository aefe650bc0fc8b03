// Writes a record straight into the parameter list, as an older firmware
// would have left it: for the tests of conversions from old layouts.
#pragma once

#include "core/param/HK_Param.hpp"
#include "storage/StorageManager.hpp"

#include <gtest/gtest.h>

namespace param_test {

// Appends the record (key, type, element) holding value behind the stored
// ones, moving the end marker after it.
inline void put_old_record(uint16_t key, hk_var_type type, uint32_t element, const void *value)
{
    StorageAccess access(StorageManager::StorageParam);
    uint16_t ofs = 0;
    (void)HK_Param::scan(HK_Param::Param_header{HK_Param::KEY_SENTINEL, 0, 0}, &ofs);
    const uint8_t n = HK_Param::type_size(type);
    ASSERT_TRUE(
        access.write_uint32(uint16_t(ofs + HK_Param::HEADER_SIZE + n), HK_Param::SENTINEL_WORD));
    ASSERT_TRUE(access.write_block(uint16_t(ofs + HK_Param::HEADER_SIZE), value, n));
    ASSERT_TRUE(access.write_uint32(ofs, HK_Param::Param_header{key, type, element}.encode()));
}

} // namespace param_test
