// A file built into the simulated firmware image at start: the simulator's
// counterpart of a build that adds a file to the image's built-in files
// ("@ROMFS/"). The text is kept as the image generator keeps each file (a
// gzip member and the reflected CRC-32 of the contents), so the firmware
// reads it through its own ROMFS code, as on the chip. halvark-sim puts
// the --defaults file there as "defaults.parm", the board's parameter
// defaults file (Util::get_custom_defaults_file).
//
// One at a time: installing replaces the file installed before, and the
// destructor removes it. Before the firmware starts (the kernel not
// running); the object must outlive every read of the file.
#pragma once

#include "filesystem/HK_ROMFS.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class ImageFile {
public:
    ImageFile() = default;
    ~ImageFile();
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;

    // Adds name (without "@ROMFS/") with the given contents. False when
    // the contents cannot be compressed (out of memory).
    [[nodiscard]] bool install(const char *name, const std::string &contents);

private:
    std::string _name;
    std::vector<uint8_t> _packed;
    HK_ROMFS::embedded_file _file{};
    bool _installed = false;
};

} // namespace sim
