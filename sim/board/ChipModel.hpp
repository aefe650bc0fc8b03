// ChipModel: the simulated STM32F405's reset and backup-domain logic behind
// the firmware's register calls (platform/stm32/BoardRegisters.hpp): the
// reset flags, the RTC backup registers with their write protection, the
// independent watchdog counting at the chip's rate on the virtual clock,
// the system reset request and the unique id.
//
// A reset (watchdog expiry or a reset request) sets the chip's reset flags
// (IWDGRSTF or SFTRSTF, with PINRSTF as on the chip), stops the watchdog,
// closes the backup domain and calls the reset handler. halvark-sim's
// handler saves the backup state and re-executes the process, which is the
// firmware starting again with its flash, SD card and backup registers
// kept; a test's handler ends the kernel's run and starts the next one.
//
// The backup state (reset flags, RTC control, the 20 backup registers)
// goes to a small file in the state directory between runs (save/load).
// All register calls come from kernel context.
#pragma once

#include "platform/stm32/host/BoardHardware.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace sim {

class ChipModel : public stm32::BoardHardware {
public:
    enum class ResetKind : uint8_t { SOFTWARE, WATCHDOG };
    using ResetHandler = std::function<void(ResetKind)>;

    ChipModel();

    // Power applied: power-on and pin reset flags, backup domain cleared,
    // watchdog stopped.
    void power_on();
    // The register state a restarted firmware finds after a reset: flags
    // and backup registers kept, watchdog stopped, no reset pending.
    void restart();

    // Called in kernel context when the chip resets (may not return).
    void set_reset_handler(ResetHandler handler) { _on_reset = std::move(handler); }

    // Writes / reads the backup state. load() returns false (state
    // unchanged) with a message when the file is missing or malformed.
    [[nodiscard]] bool save(const std::string &path, std::string &error) const;
    [[nodiscard]] bool load(const std::string &path, std::string &error);

    bool watchdog_running() const { return _iwdg_running; }
    // Virtual time (µs) the running watchdog expires at.
    uint64_t watchdog_expiry_us() const { return _iwdg_expiry_us; }
    // The watchdog's period for the current prescaler and reload, µs.
    uint64_t watchdog_period_us() const;
    uint32_t reset_flags() const { return _csr & stm32::RCC_CSR_RESET_FLAGS; }
    uint32_t backup_register(uint8_t index) const
    {
        return index < stm32::RTC_BKP_COUNT ? _bkp[index] : 0;
    }
    unsigned resets() const { return _resets; }

    // stm32::BoardHardware
    uint32_t reg_read(stm32::BoardReg reg) override;
    void reg_write(stm32::BoardReg reg, uint32_t value) override;
    uint32_t bkp_read(uint8_t index) override;
    void bkp_write(uint8_t index, uint32_t value) override;
    void unique_id(uint8_t id[stm32::UNIQUE_ID_BYTES]) override;
    bool reset_coming() override { return _reset_requested || _iwdg_running; }
    bool reset_taken() override { return _reset_taken; }

private:
    void iwdg_key(uint32_t key);
    void arm_watchdog();
    void reset(ResetKind kind);

    uint32_t _csr = 0;
    uint32_t _bdcr = 0;
    uint32_t _pwr_cr = 0;
    uint32_t _bkp[stm32::RTC_BKP_COUNT] = {};
    uint32_t _aircr_prigroup = 0;
    uint32_t _ahb1rstr = 0;
    uint32_t _ahb1enr = 0;
    uint32_t _ahb1lpenr = 0;

    bool _iwdg_unlocked = false;
    bool _iwdg_running = false;
    uint32_t _iwdg_pr = 0;
    uint32_t _iwdg_rlr = stm32::IWDG_RLR_MAX;
    uint64_t _iwdg_event = 0;
    bool _iwdg_event_armed = false;
    uint64_t _iwdg_expiry_us = 0;

    bool _reset_requested = false;
    bool _reset_taken = false;
    unsigned _resets = 0;
    ResetHandler _on_reset;
};

} // namespace sim
