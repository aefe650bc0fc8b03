// Parameter storage that holds nothing, for the fuzz targets that build
// the parameter system: reads give zeros and report no stored value,
// writes fail (saves stay queued).
#include "storage/StorageManager.hpp"

#include <string.h>

StorageAccess::StorageAccess(StorageManager::StorageType type) : _type(type) {}
bool StorageAccess::read_block(void *dst, uint16_t, uint16_t n) const
{
    memset(dst, 0, n);
    return false;
}
bool StorageAccess::write_block(uint16_t, const void *, uint16_t) const
{
    return false;
}
bool StorageAccess::on_flash(uint16_t, uint16_t) const
{
    return false;
}
uint32_t StorageAccess::read_uint32(uint16_t) const
{
    return 0;
}
bool StorageAccess::write_uint32(uint16_t, uint32_t) const
{
    return false;
}
bool StorageAccess::write_byte(uint16_t, uint8_t) const
{
    return false;
}
