/*
 * Erases and programs the chip's flash by driving the controller's registers and waiting on its
 * busy bit. An erase or write unlocks the control register with the data cache off, works under
 * the kernel lock, then locks again and resets the cache; both judge success by reading the flash
 * back. One shared record holds the keep-unlocked mode, which turns those inner unlock and lock
 * steps into no-ops, and the time of the last erase.
 */
#include "board_port/stm32_flash.hpp"

#include "platform/kernel/HK_Kernel.hpp"
#include "platform/stm32/FlashRegisters.hpp"

#include <cstring>

using stm32::FlashReg;

namespace {

constexpr uint32_t FLASH_END = stm32::FLASH_BASE_ADDRESS + stm32::FLASH_SIZE_BYTES;
constexpr uint32_t RECENT_ERASE_MS = 3000;

// Controller state shared by the functions; only ever touched under the
// caller's serialisation (ChibiOS::Flash) or at start-up.
struct State {
    bool keep_unlocked = false;
    // Tells a last_erase_ms of 0 that means no erase yet from a real time; without it the first 3
    // seconds of a run would count as a recent erase.
    bool erased_once = false;
    uint32_t last_erase_ms = 0;
} g_flash;

void wait_idle()
{
    while (stm32::flash_reg_read(FlashReg::SR) & stm32::FLASH_SR_BSY) {
    }
}

void clear_status()
{
    stm32::flash_reg_write(FlashReg::SR, stm32::FLASH_SR_ERRORS | stm32::FLASH_SR_EOP);
}

void unlock()
{
    if (g_flash.keep_unlocked) {
        return;
    }
    // The keys are sent only while the register is locked, and in this order: a wrong key sequence
    // blocks the control register until the next reset.
    if (stm32::flash_reg_read(FlashReg::CR) & stm32::FLASH_CR_LOCK) {
        stm32::flash_reg_write(FlashReg::KEYR, stm32::FLASH_KEY1);
        stm32::flash_reg_write(FlashReg::KEYR, stm32::FLASH_KEY2);
    }
    // The data cache must not serve stale words of the sector being changed.
    stm32::flash_reg_write(FlashReg::ACR,
                           stm32::flash_reg_read(FlashReg::ACR) & ~stm32::FLASH_ACR_DCEN);
}

void lock()
{
    if (g_flash.keep_unlocked) {
        return;
    }
    stm32::flash_reg_write(FlashReg::CR,
                           stm32::flash_reg_read(FlashReg::CR) | stm32::FLASH_CR_LOCK);
    const uint32_t acr = stm32::flash_reg_read(FlashReg::ACR);
    // The data cache can be reset only while it is disabled, as unlock() left it, so the reset bit
    // is pulsed first and the cache enabled last.
    stm32::flash_reg_write(FlashReg::ACR, acr | stm32::FLASH_ACR_DCRST);
    stm32::flash_reg_write(FlashReg::ACR, (acr & ~stm32::FLASH_ACR_DCRST) | stm32::FLASH_ACR_DCEN);
}

uint32_t now_ms()
{
    const syssts_t sts = chSysGetStatusAndLockX();
    const uint32_t ms = uint32_t(chVTGetTimeStampI() / 1000);
    chSysRestoreStatusX(sts);
    return ms;
}

void record_erase_time()
{
    g_flash.erased_once = true;
    g_flash.last_erase_ms = now_ms();
}

// Programs one word or half-word and reads it back.
bool program_one(uint32_t addr, const uint8_t *src, uint8_t size)
{
    const uint32_t psize = size == 4 ? stm32::FLASH_CR_PSIZE_X32 : stm32::FLASH_CR_PSIZE_X16;
    const uint32_t cr = stm32::flash_reg_read(FlashReg::CR) &
                        ~(stm32::FLASH_CR_PSIZE_MASK | stm32::FLASH_CR_SER | stm32::FLASH_CR_LOCK);
    stm32::flash_reg_write(FlashReg::CR, cr | psize | stm32::FLASH_CR_PG);
    uint32_t value = 0;
    memcpy(&value, src, size); // little-endian, like the chip
    if (size == 4) {
        stm32::flash_program32(addr, value);
    } else {
        stm32::flash_program16(addr, uint16_t(value));
    }
    wait_idle();
    const bool ok = memcmp(stm32::flash_memory(addr), src, size) == 0;
    stm32::flash_reg_write(FlashReg::CR, stm32::flash_reg_read(FlashReg::CR) & ~stm32::FLASH_CR_PG &
                                             ~stm32::FLASH_CR_LOCK);
    return ok;
}

} // namespace

uint32_t stm32_flash_getpageaddr(uint32_t page)
{
    if (page >= stm32::FLASH_NUM_SECTORS) {
        return 0;
    }
    uint32_t addr = stm32::FLASH_BASE_ADDRESS;
    // Sectors differ in size, so the start is the sum of those before it: for page 5, four of 16
    // KB and one of 64 KB give 0x08020000.
    for (uint32_t p = 0; p < page; p++) {
        addr += stm32::FLASH_SECTOR_SIZES[p];
    }
    return addr;
}

uint32_t stm32_flash_getpagesize(uint32_t page)
{
    return page < stm32::FLASH_NUM_SECTORS ? stm32::FLASH_SECTOR_SIZES[page] : 0;
}

uint32_t stm32_flash_getnumpages()
{
    return stm32::FLASH_NUM_SECTORS;
}

bool stm32_flash_ispageerased(uint32_t page)
{
    // Checked first because stm32_flash_getpageaddr gives 0 for such a page, which must not be
    // read as flash.
    if (page >= stm32::FLASH_NUM_SECTORS) {
        return false;
    }
    const uint8_t *p = stm32::flash_memory(stm32_flash_getpageaddr(page));
    for (uint32_t i = 0; i < stm32::FLASH_SECTOR_SIZES[page]; i += 4) {
        uint32_t word;
        memcpy(&word, p + i, sizeof(word));
        if (word != 0xFFFFFFFFu) {
            return false;
        }
    }
    return true;
}

bool stm32_flash_erasepage(uint32_t page)
{
    if (page >= stm32::FLASH_NUM_SECTORS) {
        return false;
    }
    record_erase_time();
    chSysLock();
    wait_idle();
    unlock();
    clear_status();
    const uint32_t cr =
        stm32::FLASH_CR_SER | (page << stm32::FLASH_CR_SNB_SHIFT) | stm32::FLASH_CR_PSIZE_X32;
    stm32::flash_reg_write(FlashReg::CR, cr);
    stm32::flash_reg_write(FlashReg::CR, cr | stm32::FLASH_CR_STRT);
    wait_idle();
    stm32::flash_reg_write(FlashReg::CR, 0);
    lock();
    chSysUnlock();
    record_erase_time();
    return stm32_flash_ispageerased(page);
}

bool stm32_flash_write(uint32_t addr, const void *data, uint32_t count)
{
    // addr > FLASH_END is tested before the subtraction so that FLASH_END - addr cannot wrap;
    // comparing addr + count instead could overflow.
    if ((count & 1) || (addr & 1) || addr < stm32::FLASH_BASE_ADDRESS || addr > FLASH_END ||
        count > FLASH_END - addr) {
        return false;
    }
    if (!(stm32::rcc_cr_read() & stm32::RCC_CR_HSIRDY)) {
        return false; // programming needs the internal oscillator
    }
    const uint8_t *src = static_cast<const uint8_t *>(data);
    bool ok = true;
    chSysLock();
    unlock();
    clear_status();
    wait_idle();
    while (count > 0 && ok) {
        // A half-word first brings an unaligned start up to a word boundary: 8 bytes at 0x08000002
        // go out as 2, 4 and 2 bytes.
        const uint8_t size = (count >= 4 && addr % 4 == 0) ? 4 : 2;
        ok = program_one(addr, src, size);
        addr += size;
        src += size;
        count -= size;
    }
    lock();
    chSysUnlock();
    return ok;
}

void stm32_flash_keep_unlocked(bool set)
{
    // unlock() runs before the flag is set and lock() after it is cleared, because both return at
    // once while the flag is true.
    if (set && !g_flash.keep_unlocked) {
        unlock();
        g_flash.keep_unlocked = true;
    } else if (!set && g_flash.keep_unlocked) {
        g_flash.keep_unlocked = false;
        lock();
    }
}

bool stm32_flash_recent_erase()
{
    // Unsigned subtraction keeps the age right when the millisecond count wraps: from 0xFFFFFF00
    // to 0x100 is 512 ms.
    return g_flash.erased_once && now_ms() - g_flash.last_erase_ms < RECENT_ERASE_MS;
}
