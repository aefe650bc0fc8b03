#pragma once
// FileData: a whole file loaded into memory by a file-system back end
// (HK_Filesystem::load_file). It owns the data; deleting it hands the data
// back to the back end that produced it, which knows how it was allocated.

#include <cstdint>

class HK_Filesystem_Backend;

class FileData {
public:
    FileData(HK_Filesystem_Backend *backend) : _backend(backend) {}
    ~FileData();
    FileData(const FileData &) = delete;
    FileData &operator=(const FileData &) = delete;

    uint32_t length = 0;           // bytes
    const uint8_t *data = nullptr; // owned

private:
    HK_Filesystem_Backend *_backend;
};
