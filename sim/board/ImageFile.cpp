/*
 * Compresses a text into one gzip member in memory and registers it with HK_ROMFS as the host
 * file. The registered entry holds bare pointers into this object's name and packed buffer, so
 * both are filled before the entry is set, and the destructor withdraws the entry.
 */
#include "sim/board/ImageFile.hpp"

#include "core/math/HK_CRC.hpp"

#include <cstring>
#include <zlib.h>

namespace sim {

namespace {

// 15 selects the largest window, 32 KiB; adding 16 makes zlib write a gzip header and trailer
// instead of its own wrapper.
constexpr int GZIP_WINDOW_BITS = 15 + 16; // a gzip wrapper around DEFLATE
constexpr int MEMORY_LEVEL = 8;           // zlib's default

// contents as one gzip member; false when zlib fails.
bool gzip(const std::string &contents, std::vector<uint8_t> &packed)
{
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, GZIP_WINDOW_BITS, MEMORY_LEVEL,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    // The bound leaves room for the gzip header and trailer.
    packed.resize(deflateBound(&zs, uLong(contents.size())) + 32);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(contents.data()));
    zs.avail_in = uInt(contents.size());
    zs.next_out = packed.data();
    zs.avail_out = uInt(packed.size());
    // All the input and a bound-sized output are there, so one Z_FINISH call must reach the end of
    // the stream; any other result counts as failure.
    const bool done = deflate(&zs, Z_FINISH) == Z_STREAM_END;
    packed.resize(zs.total_out);
    deflateEnd(&zs);
    return done;
}

} // namespace

ImageFile::~ImageFile()
{
    if (_installed) {
        HK_ROMFS::set_host_file(nullptr);
    }
}

bool ImageFile::install(const char *name, const std::string &contents)
{
    if (!gzip(contents, _packed)) {
        return false;
    }
    _name = name;
    _file.filename = _name.c_str();
    _file.compressed_size = uint32_t(_packed.size());
    _file.crc =
        crc_crc32(0, reinterpret_cast<const uint8_t *>(contents.data()), uint32_t(contents.size()));
    _file.contents = _packed.data();
    HK_ROMFS::set_host_file(&_file);
    _installed = true;
    return true;
}

} // namespace sim
