/*
 * Models a chip whose state falls in two groups: the reset flags, RTC control and backup registers
 * survive restart(), while the other registers and the watchdog return to their defaults there.
 * Register writes drive it: the prescaler and reload values set the watchdog period, the start and
 * reload keys schedule an expiry event on the kernel's clock, and either that expiry or a keyed
 * AIRCR write ends in reset(). A reset latches, so no second one is taken until restart() clears
 * the latch, directly or through power_on() or load().
 */
#include "sim/board/ChipModel.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t STATE_MAGIC = 0x4B42484Bu; // "HKBK"
constexpr uint32_t STATE_VERSION = 1;
constexpr uint32_t AIRCR_VECTKEYSTAT = 0xFA05u << 16;
// The simulated chip's id: fixed, so every run reports the same board.
constexpr uint8_t SIM_UNIQUE_ID[stm32::UNIQUE_ID_BYTES] = {
    0x48, 0x4B, 0x53, 0x49, 0x4D, 0x30, 0x34, 0x30, 0x35, 0x00, 0x01, 0x02,
};

// Written to disk as raw memory, so field order and sizes are the file format. A layout change
// needs a new STATE_VERSION, or load() could take old files of the same size for current ones.
struct StateFile {
    uint32_t magic;
    uint32_t version;
    uint32_t csr;
    uint32_t bdcr;
    uint32_t bkp[stm32::RTC_BKP_COUNT];
};

} // namespace

ChipModel::ChipModel()
{
    power_on();
}

void ChipModel::power_on()
{
    _csr = stm32::RCC_CSR_PORRSTF | stm32::RCC_CSR_PINRSTF;
    _bdcr = 0;
    memset(_bkp, 0, sizeof(_bkp));
    restart();
}

// Leaves _csr, _bdcr, _bkp and the reset count alone; power_on() and load() set the first three
// before calling this.
void ChipModel::restart()
{
    _pwr_cr = 0;
    _aircr_prigroup = 0;
    _ahb1rstr = 0;
    _ahb1enr = 0;
    _ahb1lpenr = 0;
    _iwdg_unlocked = false;
    _iwdg_running = false;
    _iwdg_pr = 0;
    _iwdg_rlr = stm32::IWDG_RLR_MAX;
    _iwdg_event_armed = false;
    _reset_requested = false;
    _reset_taken = false;
}

uint64_t ChipModel::watchdog_period_us() const
{
    // Prescaler 0 divides by 4, and each step up doubles that. With a 32000 Hz LSI and reload
    // 4095, the period is 4096 * 4 * 1000000 / 32000 = 512000 µs. The product before the division
    // exceeds 32 bits, hence the 64-bit operands.
    const uint64_t divider = uint64_t(4) << (_iwdg_pr & 7u);
    return (uint64_t(_iwdg_rlr) + 1u) * divider * 1000000u / stm32::LSI_FREQUENCY_HZ;
}

uint32_t ChipModel::reg_read(stm32::BoardReg reg)
{
    switch (reg) {
    case stm32::BoardReg::RCC_CSR:
        return _csr;
    case stm32::BoardReg::RCC_BDCR:
        return _bdcr;
    case stm32::BoardReg::PWR_CR:
        return _pwr_cr;
    case stm32::BoardReg::IWDG_PR:
        return _iwdg_pr;
    case stm32::BoardReg::IWDG_RLR:
        return _iwdg_rlr;
    case stm32::BoardReg::SCB_AIRCR:
        return AIRCR_VECTKEYSTAT | _aircr_prigroup;
    case stm32::BoardReg::RCC_AHB1RSTR:
        return _ahb1rstr;
    case stm32::BoardReg::RCC_AHB1ENR:
        return _ahb1enr;
    case stm32::BoardReg::RCC_AHB1LPENR:
        return _ahb1lpenr;
    case stm32::BoardReg::IWDG_KR:
    case stm32::BoardReg::IWDG_SR:
    case stm32::BoardReg::SCB_ICSR:
        // A zero IWDG_SR means no prescaler or reload update is pending, so firmware that polls it
        // goes on at once.
        return 0;
    }
    return 0;
}

void ChipModel::reg_write(stm32::BoardReg reg, uint32_t value)
{
    switch (reg) {
    case stm32::BoardReg::RCC_CSR:
        if ((value & stm32::RCC_CSR_RMVF) != 0) {
            _csr &= ~stm32::RCC_CSR_RESET_FLAGS;
        }
        break;
    case stm32::BoardReg::RCC_BDCR:
        // The backup domain is write-protected unless DBP is set, except
        // for the first RTC clock selection, which the chip allows once.
        if ((_pwr_cr & stm32::PWR_CR_DBP) != 0 || (_bdcr & stm32::RCC_BDCR_RTCEN) == 0) {
            _bdcr = value;
        }
        break;
    case stm32::BoardReg::PWR_CR:
        _pwr_cr = value;
        break;
    case stm32::BoardReg::IWDG_KR:
        iwdg_key(value & 0xFFFFu);
        break;
    case stm32::BoardReg::IWDG_PR:
        // A new prescaler or reload does not move an expiry already scheduled; it counts from the
        // next start or reload key.
        if (_iwdg_unlocked) {
            _iwdg_pr = value & 7u;
        }
        break;
    case stm32::BoardReg::IWDG_RLR:
        if (_iwdg_unlocked) {
            _iwdg_rlr = value & stm32::IWDG_RLR_MAX;
        }
        break;
    case stm32::BoardReg::SCB_AIRCR:
        if ((value & stm32::SCB_AIRCR_VECTKEY_MASK) != stm32::SCB_AIRCR_VECTKEY) {
            break; // writes without the key are ignored
        }
        _aircr_prigroup = value & stm32::SCB_AIRCR_PRIGROUP_MASK;
        if ((value & stm32::SCB_AIRCR_SYSRESETREQ) != 0) {
            // Set before reset() because the handler may not return, and reset_coming() must
            // already be true while it runs.
            _reset_requested = true;
            reset(ResetKind::SOFTWARE);
        }
        break;
    case stm32::BoardReg::RCC_AHB1RSTR:
        _ahb1rstr = value;
        break;
    case stm32::BoardReg::RCC_AHB1ENR:
        _ahb1enr = value;
        break;
    case stm32::BoardReg::RCC_AHB1LPENR:
        _ahb1lpenr = value;
        break;
    case stm32::BoardReg::IWDG_SR:
    case stm32::BoardReg::SCB_ICSR:
        break;
    }
}

// Only the unlock key opens the prescaler and reload registers; any other value locks them again.
// A reload key before the start key therefore locks but schedules nothing.
void ChipModel::iwdg_key(uint32_t key)
{
    switch (key) {
    case stm32::IWDG_KEY_UNLOCK:
        _iwdg_unlocked = true;
        break;
    case stm32::IWDG_KEY_START:
        _iwdg_unlocked = false;
        _iwdg_running = true;
        arm_watchdog();
        break;
    case stm32::IWDG_KEY_RELOAD:
        _iwdg_unlocked = false;
        if (_iwdg_running) {
            arm_watchdog();
        }
        break;
    default:
        _iwdg_unlocked = false;
        break;
    }
}

void ChipModel::arm_watchdog()
{
    // Dropping the earlier event keeps a single expiry pending; otherwise a watchdog fed in time
    // would still fire at its old deadline.
    if (_iwdg_event_armed) {
        (void)HK_HostKernel::cancel_event(_iwdg_event);
    }
    _iwdg_expiry_us = HK_HostKernel::now_us() + watchdog_period_us();
    _iwdg_event = HK_HostKernel::schedule_event(_iwdg_expiry_us, "iwdg expiry", [this] {
        // This event has already fired, so the flag is cleared first to keep reset() from
        // cancelling it.
        _iwdg_event_armed = false;
        reset(ResetKind::WATCHDOG);
    });
    _iwdg_event_armed = true;
}

void ChipModel::reset(ResetKind kind)
{
    if (_reset_taken) {
        return;
    }
    // Flags are added to those already set, so causes pile up over several resets until the
    // firmware writes RMVF.
    _csr |= stm32::RCC_CSR_PINRSTF |
            (kind == ResetKind::WATCHDOG ? stm32::RCC_CSR_IWDGRSTF : stm32::RCC_CSR_SFTRSTF);
    if (_iwdg_event_armed) {
        (void)HK_HostKernel::cancel_event(_iwdg_event);
        _iwdg_event_armed = false;
    }
    _iwdg_running = false;
    _pwr_cr = 0;
    _resets++;
    // The latch and all other state are settled before the handler runs, since it may save the
    // chip or never return.
    _reset_taken = true;
    if (_on_reset) {
        _on_reset(kind);
    }
}

uint32_t ChipModel::bkp_read(uint8_t index)
{
    return index < stm32::RTC_BKP_COUNT ? _bkp[index] : 0;
}

void ChipModel::bkp_write(uint8_t index, uint32_t value)
{
    // Without DBP the write is dropped silently, as is one to an index past the last register.
    if (index < stm32::RTC_BKP_COUNT && (_pwr_cr & stm32::PWR_CR_DBP) != 0) {
        _bkp[index] = value;
    }
}

void ChipModel::unique_id(uint8_t id[stm32::UNIQUE_ID_BYTES])
{
    memcpy(id, SIM_UNIQUE_ID, stm32::UNIQUE_ID_BYTES);
}

bool ChipModel::save(const std::string &path, std::string &error) const
{
    StateFile f{};
    f.magic = STATE_MAGIC;
    f.version = STATE_VERSION;
    f.csr = _csr;
    f.bdcr = _bdcr;
    memcpy(f.bkp, _bkp, sizeof(f.bkp));
    // The data goes to a temporary file that is renamed over the old one, so a failed write leaves
    // the previous state file in place.
    const std::string tmp = path + ".tmp";
    FILE *fp = fopen(tmp.c_str(), "wb");
    if (fp == nullptr) {
        error = "cannot write '" + tmp + "'";
        return false;
    }
    const bool ok = fwrite(&f, sizeof(f), 1, fp) == 1;
    // Buffered data may only reach the disk here, so a failed close counts as a failed write.
    const bool closed = fclose(fp) == 0;
    if (!ok || !closed || rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot write '" + path + "'";
        (void)remove(tmp.c_str());
        return false;
    }
    return true;
}

bool ChipModel::load(const std::string &path, std::string &error)
{
    FILE *fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        error = "no backup state in '" + path + "'";
        return false;
    }
    StateFile f{};
    // The read must be followed by end of file, so a longer file is refused as well as a short
    // one.
    const bool ok = fread(&f, sizeof(f), 1, fp) == 1 && fgetc(fp) == EOF;
    fclose(fp);
    if (!ok || f.magic != STATE_MAGIC || f.version != STATE_VERSION) {
        error = "'" + path + "' is not a backup state file";
        return false;
    }
    // Members are assigned only after the checks above, which is how a failed load leaves the chip
    // unchanged. Only the reset flags are taken from the saved CSR.
    _csr = f.csr & stm32::RCC_CSR_RESET_FLAGS;
    _bdcr = f.bdcr;
    memcpy(_bkp, f.bkp, sizeof(_bkp));
    restart();
    return true;
}

} // namespace sim
