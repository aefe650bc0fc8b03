// The emulated board's flash interface: the machine has flash memory but
// no flash controller, so the two storage sectors (1 and 2, 0x08004000 to
// 0x0800BFFF) are kept in RAM behind the controller's register calls,
// with the controller's rules: unlock by the key sequence, erase by
// sector, programming only clears bits. The rest of the flash reads as
// the machine holds it and refuses programming (write-protection error).
// The stored data does not outlive the emulator run.
#if defined(HK_BOARD_EMULATOR)

#include "platform/stm32/FlashRegisters.hpp"

#include <cstring>

namespace stm32 {

namespace {

constexpr uint32_t STORE_BASE = 0x08004000;
constexpr uint32_t STORE_BYTES = 2 * 16384;
constexpr uint8_t FIRST_SECTOR = 1;
constexpr uint8_t LAST_SECTOR = 2;

uint8_t g_store[STORE_BYTES];
bool g_store_ready = false;
uint32_t g_cr = FLASH_CR_LOCK;
uint32_t g_sr = 0;
uint32_t g_acr = 0;
uint8_t g_key_stage = 0;

uint8_t *store()
{
    if (!g_store_ready) {
        memset(g_store, 0xFF, sizeof g_store);
        g_store_ready = true;
    }
    return g_store;
}

bool in_store(uint32_t addr, uint32_t len)
{
    return addr >= STORE_BASE && addr - STORE_BASE <= STORE_BYTES - len;
}

template <typename T> void program(uint32_t addr, T value)
{
    if ((g_cr & FLASH_CR_LOCK) != 0 || (g_cr & FLASH_CR_PG) == 0) {
        g_sr |= FLASH_SR_PGSERR;
        return;
    }
    if (!in_store(addr, sizeof(T)) || (addr % sizeof(T)) != 0) {
        g_sr |= FLASH_SR_WRPERR;
        return;
    }
    uint8_t *p = store() + (addr - STORE_BASE);
    T old;
    memcpy(&old, p, sizeof old);
    old &= value;
    memcpy(p, &old, sizeof old);
    g_sr |= FLASH_SR_EOP;
}

} // namespace

uint32_t flash_reg_read(FlashReg r)
{
    switch (r) {
    case FlashReg::ACR:
        return g_acr;
    case FlashReg::SR:
        return g_sr;
    case FlashReg::CR:
        return g_cr;
    default:
        return 0;
    }
}

void flash_reg_write(FlashReg r, uint32_t value)
{
    switch (r) {
    case FlashReg::ACR:
        g_acr = value & ~FLASH_ACR_DCRST;
        break;
    case FlashReg::KEYR:
        if (value == FLASH_KEY1) {
            g_key_stage = 1;
        } else if (value == FLASH_KEY2 && g_key_stage == 1) {
            g_cr &= ~FLASH_CR_LOCK;
            g_key_stage = 0;
        } else {
            g_key_stage = 0;
        }
        break;
    case FlashReg::SR:
        g_sr &= ~(value & (FLASH_SR_EOP | FLASH_SR_ERRORS));
        break;
    case FlashReg::CR:
        if ((g_cr & FLASH_CR_LOCK) != 0) {
            break;
        }
        g_cr = value & ~FLASH_CR_STRT;
        if ((value & FLASH_CR_STRT) != 0 && (value & FLASH_CR_SER) != 0) {
            const uint8_t sector = uint8_t((value & FLASH_CR_SNB_MASK) >> FLASH_CR_SNB_SHIFT);
            if (sector >= FIRST_SECTOR && sector <= LAST_SECTOR) {
                memset(store() + (sector - FIRST_SECTOR) * 16384u, 0xFF, 16384);
                g_sr |= FLASH_SR_EOP;
            } else {
                g_sr |= FLASH_SR_WRPERR;
            }
        }
        break;
    default:
        break;
    }
}

void flash_program16(uint32_t addr, uint16_t value)
{
    program(addr, value);
}

void flash_program32(uint32_t addr, uint32_t value)
{
    program(addr, value);
}

const uint8_t *flash_memory(uint32_t addr)
{
    if (in_store(addr, 1)) {
        return store() + (addr - STORE_BASE);
    }
    return reinterpret_cast<const uint8_t *>(addr);
}

uint32_t rcc_cr_read()
{
    return RCC_CR_HSIRDY;
}

} // namespace stm32

#endif
