/*
 * Supplies the default erase, built only on the board's own write_block.
 */
#include "hal/Storage.hpp"

namespace HK_HAL {

bool Storage::erase()
{
    static const uint8_t ZEROS[16] = {};
    const size_t size = STORAGE_SIZE;
    for (size_t offset = 0; offset < size; offset += sizeof(ZEROS)) {
        // Shortens the last block if the size is not a multiple of 16; 15360 gives 960 full
        // blocks.
        const size_t n = (size - offset) < sizeof(ZEROS) ? (size - offset) : sizeof(ZEROS);
        write_block(uint16_t(offset), ZEROS, n);
    }
    return true;
}

} // namespace HK_HAL
