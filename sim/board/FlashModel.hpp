// The simulated board's 1 MB flash and its controller.
//
// The array has the chip's 12 sectors (4 x 16 KB, 64 KB, 7 x 128 KB) from
// 0x08000000 and is read directly. An erase sets a sector to 0xFF; a
// program ANDs the new value into the old one, and never refuses a
// location that is already programmed (the storage log clears further bits
// of its headers; the driver's read-back catches an attempt to set a bit).
// The controller has the lock and the key sequence, the busy flag, the
// status error flags and the data-cache bits, and HSIRDY in RCC_CR.
//
// Time: an operation started by the controller takes the chip's typical
// duration (see PROGRAM_US and erase_us()). It passes when the driver
// polls the busy flag, through the Clock given to the constructor, which is
// expected to advance virtual time with every thread stopped, as the chip
// does with interrupts masked.
//
// Fault injection, counted in flash operations (one erase or one program
// access each, numbered from 0 since the model was made):
//   - cut_power_at(n) (or cut_power_at_erase(n), counting erases only):
//     operation n is torn (a program clears only some of
//     its bits; an erase has only reached part of the sector, lowest
//     addresses first) and the model then ignores everything until
//     restart(), as a board without power would;
//   - fail_operations(n, count): those operations do nothing, so the
//     driver's read-back or erase check fails.
//
// Persistence: open() maps an image file (created erased when missing), so
// every program and erase reaches the file at once and a killed process
// leaves exactly what the flash held.
#pragma once

#include "platform/stm32/host/FlashHardware.hpp"

#include <cstdint>
#include <string>

namespace sim {

class FlashModel : public stm32::FlashHardware {
public:
    class Clock {
    public:
        // Lets us pass with everything else stopped.
        virtual void pass_us(uint32_t us) = 0;

    protected:
        ~Clock() = default;
    };

    static constexpr uint32_t BASE_ADDRESS = stm32::FLASH_BASE_ADDRESS;
    static constexpr uint32_t SIZE_BYTES = stm32::FLASH_SIZE_BYTES;
    static constexpr uint8_t NUM_SECTORS = stm32::FLASH_NUM_SECTORS;
    static constexpr uint32_t PROGRAM_US = 16; // one 16- or 32-bit program, typical

    static uint32_t sector_address(uint8_t sector); // absolute; 0 past the last sector
    static uint32_t sector_size(uint8_t sector);    // bytes; 0 past the last sector
    static uint32_t erase_us(uint8_t sector);       // typical erase time at x32

    // clock: borrowed, may be nullptr (time does not pass). The array starts
    // erased and in RAM. seed drives the torn bits of a power cut.
    explicit FlashModel(Clock *clock, uint32_t seed = 1);
    ~FlashModel();
    FlashModel(const FlashModel &) = delete;
    FlashModel &operator=(const FlashModel &) = delete;

    // Maps the image file at path (1 MB; created erased when missing) as the
    // array, replacing its current content. False with a message in error
    // when the file cannot be made, has another size or cannot be mapped;
    // the model then keeps its current array.
    [[nodiscard]] bool open(const std::string &path, std::string &error);

    // Power returns: the controller resets (locked, idle, flags clear) and
    // the array keeps its content.
    void restart();

    void cut_power_at(uint32_t operation);
    // The same for the erase-th erase since the model was made (erase_count()
    // counts them), whatever operations come between.
    void cut_power_at_erase(uint32_t erase);
    void fail_operations(uint32_t first_operation, uint32_t count);
    void set_hsi_ready(bool ready) { _hsi_ready = ready; }

    bool powered() const { return _powered; }
    uint32_t operation_count() const { return _operations; }
    uint32_t erase_count() const { return _erases; }
    const uint8_t *array() const { return _array; }

    // stm32::FlashHardware
    uint32_t reg_read(stm32::FlashReg reg) override;
    void reg_write(stm32::FlashReg reg, uint32_t value) override;
    void program(uint32_t addr, uint32_t value, uint8_t size_bytes) override;
    const uint8_t *memory(uint32_t addr) override;
    uint32_t rcc_cr() override;

private:
    enum class Pending : uint8_t { NONE, PROGRAM, ERASE };

    // Numbers the operation and says how it goes.
    enum class Fate : uint8_t { NORMAL, FAIL, CUT };
    Fate next_operation();
    void finish_pending();
    void start_erase(uint8_t sector);
    void write_cr(uint32_t value);
    uint32_t random_bits();
    void release_array();

    Clock *const _clock;
    uint8_t *_array;
    bool _mapped = false;

    // controller
    bool _locked = true;
    uint8_t _key_step = 0; // 1 after KEY1 was written while locked
    uint32_t _acr = stm32::FLASH_ACR_DCEN;
    uint32_t _sr = 0;
    uint32_t _cr = 0; // without LOCK, which _locked holds
    Pending _pending = Pending::NONE;
    uint32_t _pending_us = 0;
    bool _hsi_ready = true;

    // injection
    bool _powered = true;
    uint32_t _operations = 0;
    uint32_t _erases = 0;
    bool _cut_armed = false;
    uint32_t _cut_at = 0;
    bool _cut_erase_armed = false;
    uint32_t _cut_at_erase = 0;
    uint32_t _fail_first = 0;
    uint32_t _fail_count = 0;
    uint32_t _random;
};

} // namespace sim
