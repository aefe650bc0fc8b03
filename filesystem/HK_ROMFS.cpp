/*
 * Finds built-in files by exact name and unpacks them into heap copies. Lookup and listing both
 * walk the table through row_count() and row(), so a host build's extra file shows up in both.
 * find_decompress gets the packed bytes and expected CRC from find_file, and the caller owns the
 * buffer it returns.
 */
#include "filesystem/HK_ROMFS.hpp"

#include "hal/HK_CRC.hpp"

#include <cstdlib>
#include <cstring>
#include <zlib.h>

namespace {

constexpr int GZIP_WINDOW_BITS = 15 + 16; // a gzip wrapper around DEFLATE

} // namespace

#ifdef HK_TARGET_HOST
const HK_ROMFS::embedded_file *HK_ROMFS::_host_file = nullptr;

void HK_ROMFS::set_host_file(const embedded_file *file)
{
    _host_file = file;
}

uint32_t HK_ROMFS::row_count()
{
    return num_files + (_host_file != nullptr ? 1u : 0u);
}

const HK_ROMFS::embedded_file &HK_ROMFS::row(uint32_t i)
{
    // Index num_files is the host file, which row_count() admits only while one is set, so callers
    // must stay below row_count().
    return i < num_files ? files[i] : *_host_file;
}
#else
uint32_t HK_ROMFS::row_count()
{
    return num_files;
}

const HK_ROMFS::embedded_file &HK_ROMFS::row(uint32_t i)
{
    return files[i];
}
#endif

const uint8_t *HK_ROMFS::find_file(const char *name, uint32_t &size, uint32_t &crc)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < row_count(); i++) {
        const embedded_file &f = row(i);
        if (strcmp(f.filename, name) == 0) {
            size = f.compressed_size;
            crc = f.crc;
            return f.contents;
        }
    }
    return nullptr;
}

const uint8_t *HK_ROMFS::find_decompress(const char *name, uint32_t &size)
{
    uint32_t packed_size, crc;
    const uint8_t *packed = find_file(name, packed_size, crc);
    // A gzip member has at least a 10-byte header and an 8-byte trailer; the check also keeps the
    // tail read below inside the data.
    if (packed == nullptr || packed_size < 18) {
        return nullptr;
    }
    // The last four bytes of a gzip member give the length.
    const uint8_t *tail = packed + packed_size - 4;
    // Little-endian: bytes 10 27 00 00 (hex) give 10000.
    const uint32_t length = uint32_t(tail[0]) | (uint32_t(tail[1]) << 8) |
                            (uint32_t(tail[2]) << 16) | (uint32_t(tail[3]) << 24);
    uint8_t *out = static_cast<uint8_t *>(calloc(1, size_t(length) + 1));
    if (out == nullptr) {
        return nullptr;
    }
    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    if (inflateInit2(&zs, GZIP_WINDOW_BITS) != Z_OK) {
        ::free(out);
        return nullptr;
    }
    zs.next_in = const_cast<Bytef *>(packed);
    zs.avail_in = uInt(packed_size);
    zs.next_out = out;
    zs.avail_out = uInt(length);
    const int res = inflate(&zs, Z_FINISH);
    // Output is capped at length, so a longer stream never reaches Z_STREAM_END and a shorter one
    // fails the total_out comparison.
    const bool whole = res == Z_STREAM_END && zs.total_out == length;
    inflateEnd(&zs);
    if (!whole || crc_crc32(0, out, length) != crc) {
        ::free(out);
        return nullptr;
    }
    out[length] = 0;
    size = length;
    return out;
}

void HK_ROMFS::free(const uint8_t *buf)
{
    ::free(const_cast<uint8_t *>(buf));
}

const char *HK_ROMFS::dir_list(const char *dirname, uint16_t &ofs)
{
    const size_t dlen = strlen(dirname);
    while (ofs < row_count()) {
        const char *name = row(ofs++).filename;
        // The slash test keeps "ab/c" out of a listing of "a".
        if (strncmp(name, dirname, dlen) == 0 && name[dlen] == '/') {
            return name;
        }
    }
    return nullptr;
}
