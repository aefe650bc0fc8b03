#pragma once
// The disk under the FAT tests: an image file in the test's temporary
// directory (sparse, so a 64 MiB card costs little), with fault injection.
// The test program defines the FAT layer's disk callbacks over the one
// FileDisk that is current.

#include <cstdint>
#include <string>

class FileDisk {
public:
    static constexpr uint32_t SECTOR_BYTES = 512;

    // Makes (or empties) the image at path with sectors sectors and makes
    // it the current disk.
    FileDisk(const std::string &path, uint32_t sectors);
    ~FileDisk();

    const std::string &path() const { return _path; }
    uint32_t sectors() const { return _sectors; }

    // Faults: a failed read or write of any sector from the counts on.
    int fail_reads_after = -1; // -1 never; n: the (n+1)-th read fails and every later one
    int fail_writes_after = -1;
    bool write_protected = false;
    bool absent = false; // disk_initialize reports not initialised
    uint32_t reads = 0;
    uint32_t writes = 0;

    bool read(uint8_t *buf, uint32_t sector, uint32_t count);
    bool write(const uint8_t *buf, uint32_t sector, uint32_t count);

    static FileDisk *current;

private:
    std::string _path;
    uint32_t _sectors;
    int _fd;
};
