/*
 * Lets the back end unload the file while its fields are still readable.
 */
#include "filesystem/FileData.hpp"

#include "filesystem/HK_Filesystem_Backend.hpp"

FileData::~FileData()
{
    if (_backend != nullptr) {
        _backend->unload_file(this);
    }
}
