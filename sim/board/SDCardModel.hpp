// sim::SDCardModel: the board's microSD card as its SPI bus sees it. It
// answers the SPI-mode card protocol byte by byte (power-up into SPI mode
// with CMD0, voltage check, the initialisation loop, OCR, CSD, single-block
// reads and writes with data tokens, data responses and busy time) from an
// image file in the state directory, created and formatted FAT32 when
// missing, so `mdir -i` and `mcopy -i` get the logs out after a run.
//
// Faults for tests and scenarios: the card absent, pulled (every byte reads
// 0xFF and the card forgets its state, as on a power loss) and reinserted
// (a fresh card that must be brought up again), and block writes refused
// with a write-error data response. Before initialisation the card only
// answers at 400 kHz or less, as real cards need.
//
// It sits on the SPI3 bus model (SpiBuses, chip select PC13) like the
// sensor chips, or behind the direct adapter SDCardSPIDevice.
//
// Host only. Not thread safe: the bus serialises access.
#pragma once

#include "sim/board/SpiDeviceModel.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sim {

class SDCardModel : public SpiDeviceModel {
public:
    static constexpr uint32_t BLOCK_BYTES = 512;
    static constexpr uint32_t DEFAULT_BLOCKS = 2097152; // 1 GiB
    static constexpr uint32_t INIT_CLOCK_MAX_HZ = 400000;

    SDCardModel() = default;
    virtual ~SDCardModel();
    SDCardModel(const SDCardModel &) = delete;
    SDCardModel &operator=(const SDCardModel &) = delete;

    // Opens the card image at path. A missing file is created with
    // blocks_if_new blocks (a multiple of 1024) and formatted FAT32. False
    // with a message in error when the file cannot be made or used.
    [[nodiscard]] bool open_image(const std::string &path, uint32_t blocks_if_new,
                                  std::string &error);

    // Card in the slot (default true once an image is open). Pulling it
    // resets the card; reinserting gives a card that needs bringing up.
    void set_inserted(bool inserted);
    bool inserted() const { return _inserted && _fd >= 0; }

    // The next n block writes are refused with a write-error response.
    void fail_next_writes(uint32_t n) { _failing_writes = n; }
    // The next n block reads are answered with a data-error token (bit 0,
    // "error", of the SD physical layer's data error token) in place of the
    // start-block token, as a card that cannot read the block does.
    void fail_next_reads(uint32_t n) { _failing_reads = n; }

    // Bus clock of the following bytes.
    void set_clock_hz(uint32_t hz) { _clock_hz = hz; }

    // Chip select (true = asserted) and one byte each way.
    void select(bool asserted);
    uint8_t exchange(uint8_t mosi) override;

    // On an SPI bus model (SPI mode 0). The bus does not pass its clock on,
    // so there the low-speed start is not checked.
    void select() override { select(true); }
    void deselect() override { select(false); }
    uint8_t spi_mode() const override { return 0; }

    uint32_t blocks() const { return _blocks; }
    uint32_t blocks_read() const { return _blocks_read; }
    uint32_t blocks_written() const { return _blocks_written; }
    // Commands received while the clock was above INIT_CLOCK_MAX_HZ before
    // initialisation (and so ignored).
    uint32_t commands_too_fast() const { return _commands_too_fast; }

private:
    enum class Phase { COMMAND, WRITE_TOKEN, WRITE_DATA };

    void reset_card();
    void process_command();
    void respond(std::initializer_list<uint8_t> bytes);
    void queue_read(uint32_t block);
    void finish_write();
    void queue_csd();

    int _fd = -1;
    uint32_t _blocks = 0;
    bool _inserted = false;
    bool _selected = false;
    uint32_t _clock_hz = INIT_CLOCK_MAX_HZ;
    bool _spi_mode = false;
    bool _initialised = false;
    bool _app_command = false;
    uint32_t _init_polls = 0;
    Phase _phase = Phase::COMMAND;
    uint8_t _cmd[6] = {};
    uint32_t _cmd_len = 0;
    std::deque<uint8_t> _out;
    std::vector<uint8_t> _write_buf;
    uint32_t _write_block = 0;
    uint32_t _failing_writes = 0;
    uint32_t _failing_reads = 0;
    uint32_t _blocks_read = 0;
    uint32_t _blocks_written = 0;
    uint32_t _commands_too_fast = 0;
};

} // namespace sim
