#pragma once
// HK_ROMFS: the files built into the firmware image (the bootloader image
// and the board description), each kept gzip-compressed with the CRC of
// its contents. The table is generated at build time
// (tools/romfs_generate.py). find_decompress hands out a checked copy on
// the heap; nothing is cached.
//
// Any thread; decompression allocates about the file size plus the
// inflater's state, freed before returning (the copy excepted).

#include <cstdint>

class HK_ROMFS {
public:
    struct embedded_file {
        const char *filename;
        uint32_t compressed_size; // bytes
        uint32_t crc;             // reflected CRC-32 from 0, no inversion, of the contents
        const uint8_t *contents;  // a gzip member
    };

    // The compressed contents of name (exact match), or null.
    static const uint8_t *find_file(const char *name, uint32_t &size, uint32_t &crc);

    // A new heap buffer with the decompressed file and one zero byte after
    // it; size is set to the length without the zero. Null when the file
    // is missing, memory runs out, or the data is damaged (bad header,
    // inflate error, CRC mismatch). Free with free().
    static const uint8_t *find_decompress(const char *name, uint32_t &size);
    static void free(const uint8_t *buf);

    // From row ofs on, the next file whose name is dirname followed by "/"
    // and more; ofs moves past every row looked at. Null at the end.
    static const char *dir_list(const char *dirname, uint16_t &ofs);

    static const embedded_file files[];
    static const uint32_t num_files;

#ifdef HK_TARGET_HOST
    // Host build only: one more file of the image, after the generated
    // table, as a build would have added it (the simulator's defaults file
    // becomes "defaults.parm"). file and what it points to are borrowed and
    // must outlive every use; a later call replaces it, nullptr removes it.
    // Before the firmware starts.
    static void set_host_file(const embedded_file *file);
#endif

private:
    // The rows of the image: the generated table, then (host build) the
    // host file.
    static uint32_t row_count();
    static const embedded_file &row(uint32_t i);
#ifdef HK_TARGET_HOST
    static const embedded_file *_host_file;
#endif
};
