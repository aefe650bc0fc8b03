/*
 * Plays an SD card in SPI mode, backed by an image file. Each exchanged byte first takes its
 * answer from the output queue, then feeds either the six-byte command buffer or the block being
 * written. A complete command fills the queue with its response, and a write command also switches
 * the phase until the token, data and CRC have arrived. The host must send CMD0, then repeat CMD55
 * with ACMD41 until the card is ready, before blocks can be read or written.
 */
#include "sim/board/SDCardModel.hpp"

#include "platform/fat/HK_Fat.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr uint8_t R1_READY = 0x00;
constexpr uint8_t R1_IDLE = 0x01;
constexpr uint8_t R1_ILLEGAL = 0x04;
constexpr uint8_t R1_PARAMETER = 0x40;
constexpr uint8_t TOKEN_DATA = 0xFE;
constexpr uint8_t DATA_ACCEPTED = 0x05;
constexpr uint8_t DATA_WRITE_ERROR = 0x0D;
constexpr uint32_t INIT_POLLS = 3; // ACMD41 polls before the card is ready
constexpr uint32_t BUSY_BYTES = 4; // programming time after a block write
constexpr uint32_t READ_LATENCY_BYTES = 2;
constexpr uint32_t IMAGE_SERIAL = 0x48564B31; // volume serial of new images

// Sector callback for hk_fat_format(); ctx points to the image's file descriptor, and a short
// write counts as a failure.
bool write_sector(void *ctx, const BYTE *sector, LBA_t number)
{
    const int fd = *static_cast<int *>(ctx);
    return pwrite(fd, sector, SDCardModel::BLOCK_BYTES, off_t(number) * SDCardModel::BLOCK_BYTES) ==
           ssize_t(SDCardModel::BLOCK_BYTES);
}

} // namespace

SDCardModel::~SDCardModel()
{
    if (_fd >= 0) {
        close(_fd);
    }
}

bool SDCardModel::open_image(const std::string &path, uint32_t blocks_if_new, std::string &error)
{
    if (_fd >= 0) {
        close(_fd);
        _fd = -1;
    }
    struct stat st;
    // Looked up before open() can create the file, since only a new file is sized and formatted.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists && (blocks_if_new == 0 || blocks_if_new % 1024 != 0)) {
        error = "SD card image size must be a non-zero multiple of 1024 blocks";
        return false;
    }
    _fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (_fd < 0) {
        error = "cannot open SD card image " + path + ": " + strerror(errno);
        return false;
    }
    if (!exists) {
        BYTE scratch[BLOCK_BYTES];
        if (ftruncate(_fd, off_t(blocks_if_new) * BLOCK_BYTES) != 0 ||
            !hk_fat_format(blocks_if_new, nullptr, IMAGE_SERIAL, scratch, write_sector, &_fd)) {
            error = "cannot format SD card image " + path;
            close(_fd);
            _fd = -1;
            // A half-formatted file left behind would be taken for an existing image at the next
            // call.
            unlink(path.c_str());
            return false;
        }
        _blocks = blocks_if_new;
    } else {
        // An existing image sets its own size and blocks_if_new is ignored: a file of 1048576
        // bytes gives 2048 blocks.
        if (st.st_size < off_t(BLOCK_BYTES) * 1024 ||
            st.st_size % (off_t(BLOCK_BYTES) * 1024) != 0) {
            error = "SD card image " + path + " is not a whole number of 512 KiB units";
            close(_fd);
            _fd = -1;
            return false;
        }
        _blocks = uint32_t(st.st_size / BLOCK_BYTES);
    }
    _inserted = true;
    reset_card();
    return true;
}

// Inserting and removing both drop the card's protocol state, so the host has to initialise it
// again; the image file stays open.
void SDCardModel::set_inserted(bool inserted)
{
    _inserted = inserted;
    reset_card();
}

void SDCardModel::reset_card()
{
    _spi_mode = false;
    _initialised = false;
    _app_command = false;
    _init_polls = 0;
    _phase = Phase::COMMAND;
    _cmd_len = 0;
    _out.clear();
}

void SDCardModel::select(bool asserted)
{
    if (_selected && !asserted) {
        // A released chip select ends whatever was going on but a write
        // already accepted (its data is on the card).
        _cmd_len = 0;
        _out.clear();
        if (_phase != Phase::COMMAND) {
            _phase = Phase::COMMAND;
        }
    }
    _selected = asserted;
}

uint8_t SDCardModel::exchange(uint8_t mosi)
{
    if (!inserted() || !_selected) {
        return 0xFF;
    }
    uint8_t miso = 0xFF;
    // The answer is taken before mosi is looked at, so a response can start no earlier than the
    // exchange after the command's last byte.
    if (!_out.empty()) {
        miso = _out.front();
        _out.pop_front();
    }
    switch (_phase) {
    case Phase::WRITE_TOKEN:
        // Other bytes are passed over, so the host may send filler before the data token.
        if (mosi == TOKEN_DATA) {
            _write_buf.clear();
            _phase = Phase::WRITE_DATA;
        }
        return miso;
    case Phase::WRITE_DATA:
        _write_buf.push_back(mosi);
        // The two bytes after the data are the CRC, which is collected but not checked.
        if (_write_buf.size() == BLOCK_BYTES + 2) {
            finish_write();
        }
        return miso;
    case Phase::COMMAND:
        break;
    }
    // A command's first byte has 01 in its top bits, as 0x51 for CMD17; idle 0xFF bytes between
    // commands are skipped. Later bytes of the command are taken whatever their value.
    if (_cmd_len == 0 && (mosi & 0xC0) != 0x40) {
        return miso;
    }
    _cmd[_cmd_len++] = mosi;
    if (_cmd_len == sizeof(_cmd)) {
        _cmd_len = 0;
        // Before initialisation, a command clocked too fast is counted and gets no response at
        // all.
        if (!_initialised && _clock_hz > INIT_CLOCK_MAX_HZ) {
            _commands_too_fast++;
        } else {
            process_command();
        }
    }
    return miso;
}

void SDCardModel::respond(std::initializer_list<uint8_t> bytes)
{
    // A new response replaces whatever the host has not yet read of the last one.
    _out.clear();
    _out.push_back(0xFF); // one byte of command response time
    for (uint8_t b : bytes) {
        _out.push_back(b);
    }
}

void SDCardModel::process_command()
{
    const uint8_t index = _cmd[0] & 0x3F;
    const uint32_t arg =
        (uint32_t(_cmd[1]) << 24) | (uint32_t(_cmd[2]) << 16) | (uint32_t(_cmd[3]) << 8) | _cmd[4];
    // The CMD55 prefix holds for the very next command only, so it is cleared before that command
    // is decoded.
    const bool app = _app_command;
    _app_command = false;
    if (!_spi_mode) {
        if (index == 0) {
            _spi_mode = true;
            respond({R1_IDLE});
        }
        return; // in SD mode the card ignores the SPI commands
    }
    const uint8_t state = _initialised ? R1_READY : R1_IDLE;
    if (app && index == 41) {
        // Ready needs the third poll or a later one and the high-capacity bit in the argument.
        // Polls without the bit still count, but the card stays idle until one carries it.
        if (++_init_polls >= INIT_POLLS && (arg & 0x40000000) != 0) {
            _initialised = true;
        }
        respond({_initialised ? R1_READY : R1_IDLE});
        return;
    }
    switch (index) {
    case 0:
        reset_card();
        // reset_card() has just cleared SPI mode, and without this the card would ignore the
        // commands that follow.
        _spi_mode = true;
        respond({R1_IDLE});
        break;
    case 8:
        // Echoes the voltage field and check pattern: an argument of 0x1AA ends the response with
        // 0x01 0xAA.
        respond({state, 0x00, 0x00, uint8_t((arg >> 8) & 0x0F), uint8_t(arg)});
        break;
    case 55:
        _app_command = true;
        respond({state});
        break;
    case 58:
        // Powered up, high capacity, 2.7-3.6 V.
        respond({state, uint8_t(_initialised ? 0xC0 : 0x00), 0xFF, 0x80, 0x00});
        break;
    case 9:
        if (!_initialised) {
            respond({R1_IDLE | R1_ILLEGAL});
        } else {
            queue_csd();
        }
        break;
    case 16:
        respond({arg == BLOCK_BYTES ? state : uint8_t(state | R1_PARAMETER)});
        break;
    case 17:
        // The argument is a block number, not a byte offset: with 2048 blocks, 2047 is the last
        // one accepted.
        if (!_initialised || arg >= _blocks) {
            respond({uint8_t(state | (_initialised ? R1_PARAMETER : R1_ILLEGAL))});
        } else {
            queue_read(arg);
        }
        break;
    case 24:
        if (!_initialised || arg >= _blocks) {
            respond({uint8_t(state | (_initialised ? R1_PARAMETER : R1_ILLEGAL))});
        } else {
            respond({R1_READY});
            // Kept until finish_write(), as the file is not touched before the whole block has
            // arrived.
            _write_block = arg;
            _phase = Phase::WRITE_TOKEN;
        }
        break;
    case 12:
    case 13:
        respond({state, 0x00});
        break;
    default:
        respond({uint8_t(state | R1_ILLEGAL)});
        break;
    }
}

void SDCardModel::queue_read(uint32_t block)
{
    uint8_t data[BLOCK_BYTES];
    const bool ok =
        pread(_fd, data, BLOCK_BYTES, off_t(block) * BLOCK_BYTES) == ssize_t(BLOCK_BYTES);
    if (!ok) {
        respond({R1_READY, 0xFF, 0x08}); // error token: out of range
        return;
    }
    // Checked after the file read, so a block that could not be read does not use up a requested
    // failure.
    if (_failing_reads > 0) {
        _failing_reads--;
        respond({R1_READY, 0xFF, 0x01}); // error token: error
        return;
    }
    respond({R1_READY});
    for (uint32_t i = 0; i < READ_LATENCY_BYTES; i++) {
        _out.push_back(0xFF);
    }
    _out.push_back(TOKEN_DATA);
    _out.insert(_out.end(), data, data + BLOCK_BYTES);
    _out.push_back(0x00); // CRC, not checked in SPI mode
    _out.push_back(0x00);
    _blocks_read++;
}

void SDCardModel::finish_write()
{
    // Set ahead of the early returns, so the card takes commands again after a failed write too.
    _phase = Phase::COMMAND;
    _out.clear();
    if (_failing_writes > 0) {
        _failing_writes--;
        // Queued directly, because respond() would put a 0xFF ahead of the data response.
        _out.push_back(DATA_WRITE_ERROR);
        return;
    }
    if (pwrite(_fd, _write_buf.data(), BLOCK_BYTES, off_t(_write_block) * BLOCK_BYTES) !=
        ssize_t(BLOCK_BYTES)) {
        _out.push_back(DATA_WRITE_ERROR);
        return;
    }
    _blocks_written++;
    _out.push_back(DATA_ACCEPTED);
    // Zero bytes read as busy; once they are used up, exchange() answers 0xFF again and the host
    // sees the card ready.
    for (uint32_t i = 0; i < BUSY_BYTES; i++) {
        _out.push_back(0x00);
    }
}

void SDCardModel::queue_csd()
{
    // CSD version 2: C_SIZE (bits 69..48) counts 512 KiB units, less one.
    const uint32_t c_size = _blocks / 1024 - 1;
    uint8_t csd[16] = {0x40, 0x0E, 0x00, 0x32, 0x5B, 0x59, 0x00, 0x00,
                       0x00, 0x00, 0x7F, 0x80, 0x0A, 0x40, 0x00, 0x01};
    // C_SIZE has 22 bits, high byte first: 8388608 blocks give 8191 (0x1FFF), stored as 00 1F FF.
    csd[7] = uint8_t((c_size >> 16) & 0x3F);
    csd[8] = uint8_t(c_size >> 8);
    csd[9] = uint8_t(c_size);
    // The register travels like a data block, with a start token before its 16 bytes and two CRC
    // bytes after them.
    respond({R1_READY, 0xFF, TOKEN_DATA});
    _out.insert(_out.end(), csd, csd + sizeof(csd));
    _out.push_back(0x00);
    _out.push_back(0x00);
}

} // namespace sim
