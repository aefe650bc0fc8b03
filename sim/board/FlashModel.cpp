/*
 * Emulates the flash controller's registers over a byte array held on the heap or mapped from an
 * image file. The driver unlocks through KEYR and sets up CR, then erases through CR or programs
 * through program(). Each accepted operation takes a number and a fate from next_operation(),
 * changes the array at once and stays pending; the next read of SR passes its duration and
 * completes it. A power cut clears _powered, after which register accesses and programs do nothing
 * until restart().
 */
#include "sim/board/FlashModel.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

using stm32::FlashReg;

constexpr uint32_t KB = 1024;

// Typical sector erase times with 32-bit parallelism, by sector size.
constexpr struct {
    uint32_t size;
    uint32_t us;
} ERASE_TIMES[] = {
    {16 * KB, 250000},
    {64 * KB, 550000},
    {128 * KB, 1000000},
};

} // namespace

uint32_t FlashModel::sector_address(uint8_t sector)
{
    if (sector >= NUM_SECTORS) {
        return 0;
    }
    // Sums the sizes of the sectors before this one: sector 5 follows 4 x 16 KB and 64 KB, so it
    // starts at 0x08000000 + 0x20000 = 0x08020000.
    uint32_t addr = BASE_ADDRESS;
    for (uint8_t s = 0; s < sector; s++) {
        addr += stm32::FLASH_SECTOR_SIZES[s];
    }
    return addr;
}

uint32_t FlashModel::sector_size(uint8_t sector)
{
    return sector < NUM_SECTORS ? stm32::FLASH_SECTOR_SIZES[sector] : 0;
}

uint32_t FlashModel::erase_us(uint8_t sector)
{
    // A sector past the end has size 0, which matches no entry, so its erase time is 0.
    for (const auto &e : ERASE_TIMES) {
        if (e.size == sector_size(sector)) {
            return e.us;
        }
    }
    return 0;
}

// Seed 0 becomes 1 because xorshift never leaves the state 0, and the torn bits would then all be
// 0.
FlashModel::FlashModel(Clock *clock, uint32_t seed)
    : _clock(clock), _array(new uint8_t[SIZE_BYTES]), _random(seed ? seed : 1)
{
    memset(_array, 0xFF, SIZE_BYTES);
}

FlashModel::~FlashModel()
{
    release_array();
}

void FlashModel::release_array()
{
    if (_mapped) {
        munmap(_array, SIZE_BYTES);
    } else {
        delete[] _array;
    }
    _array = nullptr;
    _mapped = false;
}

bool FlashModel::open(const std::string &path, std::string &error)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        error = "cannot open flash image '" + path + "': " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = "cannot read flash image '" + path + "': " + strerror(errno);
        close(fd);
        return false;
    }
    const bool fresh = st.st_size == 0;
    if (!fresh && st.st_size != off_t(SIZE_BYTES)) {
        error = "flash image '" + path + "' is not " + std::to_string(SIZE_BYTES) + " bytes";
        close(fd);
        return false;
    }
    if (fresh && ftruncate(fd, SIZE_BYTES) != 0) {
        error = "cannot size flash image '" + path + "': " + strerror(errno);
        close(fd);
        return false;
    }
    void *map = mmap(nullptr, SIZE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor, so the file need not stay open.
    close(fd);
    if (map == MAP_FAILED) {
        error = "cannot map flash image '" + path + "': " + strerror(errno);
        return false;
    }
    // The old array goes only once the new mapping exists, so a failure above leaves the model's
    // content as it was.
    release_array();
    _array = static_cast<uint8_t *>(map);
    _mapped = true;
    // ftruncate fills a new file with zeros, whereas erased flash reads 0xFF.
    if (fresh) {
        memset(_array, 0xFF, SIZE_BYTES);
    }
    return true;
}

// The operation and erase counters, the fail window and the HSI state survive, so operation
// numbers keep counting across power cycles. Armed cuts are dropped.
void FlashModel::restart()
{
    _powered = true;
    _cut_armed = false;
    _cut_erase_armed = false;
    _locked = true;
    _key_step = 0;
    _acr = stm32::FLASH_ACR_DCEN;
    _sr = 0;
    _cr = 0;
    _pending = Pending::NONE;
    _pending_us = 0;
}

void FlashModel::cut_power_at(uint32_t operation)
{
    _cut_armed = true;
    _cut_at = operation;
}

void FlashModel::cut_power_at_erase(uint32_t erase)
{
    _cut_erase_armed = true;
    _cut_at_erase = erase;
}

void FlashModel::fail_operations(uint32_t first_operation, uint32_t count)
{
    _fail_first = first_operation;
    _fail_count = count;
}

uint32_t FlashModel::random_bits()
{
    // xorshift32: deterministic torn bits for a given seed
    _random ^= _random << 13;
    _random ^= _random >> 17;
    _random ^= _random << 5;
    return _random;
}

FlashModel::Fate FlashModel::next_operation()
{
    const uint32_t n = _operations++;
    // The cut is tested first, so it wins when the same operation also lies in the fail window.
    if (_cut_armed && n == _cut_at) {
        return Fate::CUT;
    }
    // Unsigned wrap makes this one range test: with first 5 and count 3, n = 5..7 gives 0..2 and
    // fails, while n = 4 wraps to 0xFFFFFFFF and does not. A count of 0 matches nothing.
    if (n - _fail_first < _fail_count) {
        return Fate::FAIL;
    }
    return Fate::NORMAL;
}

// ---------------------------------------------------------------- registers

uint32_t FlashModel::reg_read(FlashReg reg)
{
    if (!_powered) {
        return 0;
    }
    switch (reg) {
    case FlashReg::ACR:
        return _acr;
    case FlashReg::SR:
        // BSY is cleared before the value is returned, so the first poll already sees the
        // operation finished, with its time passed on the clock.
        if (_pending != Pending::NONE) {
            // The driver polls while the operation runs: let it finish.
            finish_pending();
        }
        return _sr;
    case FlashReg::CR:
        return _cr | (_locked ? stm32::FLASH_CR_LOCK : 0);
    default:
        return 0;
    }
}

void FlashModel::finish_pending()
{
    if (_clock && _pending_us) {
        _clock->pass_us(_pending_us);
    }
    _pending = Pending::NONE;
    _pending_us = 0;
    _sr &= ~stm32::FLASH_SR_BSY;
    // EOP reports success only: any error flag still set, even from an earlier operation,
    // suppresses it.
    if (!(_sr & stm32::FLASH_SR_ERRORS)) {
        _sr |= stm32::FLASH_SR_EOP;
    }
}

void FlashModel::reg_write(FlashReg reg, uint32_t value)
{
    if (!_powered) {
        return;
    }
    switch (reg) {
    case FlashReg::ACR:
        // The reset bits act and read back as 0.
        _acr = value & ~stm32::FLASH_ACR_DCRST & ~(1u << 11);
        break;
    case FlashReg::KEYR:
        if (!_locked) {
            break;
        }
        if (_key_step == 0 && value == stm32::FLASH_KEY1) {
            _key_step = 1;
        } else if (_key_step == 1 && value == stm32::FLASH_KEY2) {
            _locked = false;
            _key_step = 0;
        } else {
            // A wrong key locks the controller until the next reset.
            _key_step = 2;
        }
        break;
    case FlashReg::SR:
        _sr &= ~(value & (stm32::FLASH_SR_ERRORS | stm32::FLASH_SR_EOP)); // write 1 to clear
        break;
    case FlashReg::CR:
        write_cr(value);
        break;
    default:
        break;
    }
}

void FlashModel::write_cr(uint32_t value)
{
    if (value & stm32::FLASH_CR_LOCK) {
        _locked = true;
        _key_step = 0;
        _cr = 0;
        return;
    }
    // While locked or busy the whole write is dropped, so CR keeps its former bits.
    if (_locked || _pending != Pending::NONE) {
        return;
    }
    // STRT is acted on but not stored, so it reads back as 0.
    _cr = value & ~stm32::FLASH_CR_STRT;
    if ((value & stm32::FLASH_CR_STRT) && (value & stm32::FLASH_CR_SER)) {
        start_erase(uint8_t((value & stm32::FLASH_CR_SNB_MASK) >> stm32::FLASH_CR_SNB_SHIFT));
    }
}

void FlashModel::start_erase(uint8_t sector)
{
    if (sector >= NUM_SECTORS) {
        _sr |= stm32::FLASH_SR_WRPERR;
        return;
    }
    Fate fate = next_operation();
    // next_operation() has already run, so an erase uses up a number in both counts whichever cut
    // is armed. _erases still holds this erase's own number, from 0.
    if (_cut_erase_armed && _erases == _cut_at_erase) {
        fate = Fate::CUT;
    }
    _erases++;
    uint8_t *p = _array + (sector_address(sector) - BASE_ADDRESS);
    const uint32_t size = sector_size(sector);
    _pending = Pending::ERASE;
    _pending_us = erase_us(sector);
    _sr |= stm32::FLASH_SR_BSY;
    switch (fate) {
    case Fate::NORMAL:
        memset(p, 0xFF, size);
        break;
    case Fate::FAIL:
        _sr |= stm32::FLASH_SR_OPERR;
        break;
    case Fate::CUT: {
        // The cut lands at an offset of 0 to size - 1: bytes below it are erased, the one at it
        // gains some random 1 bits, and those above keep their old content.
        const uint32_t reached = random_bits() % size;
        memset(p, 0xFF, reached);
        p[reached] = uint8_t(p[reached] | random_bits());
        _powered = false;
        break;
    }
    }
}

void FlashModel::program(uint32_t addr, uint32_t value, uint8_t size_bytes)
{
    if (!_powered) {
        return;
    }
    // PSIZE must agree with the access width: 1 for 2 bytes, 2 for 4 bytes.
    const uint32_t psize = (_cr & stm32::FLASH_CR_PSIZE_MASK) >> stm32::FLASH_CR_PSIZE_SHIFT;
    const bool size_ok = (size_bytes == 2 && psize == 1) || (size_bytes == 4 && psize == 2);
    if (_locked || !(_cr & stm32::FLASH_CR_PG) || _pending != Pending::NONE || !_hsi_ready) {
        _sr |= stm32::FLASH_SR_PGSERR;
        return;
    }
    if (!size_ok) {
        _sr |= stm32::FLASH_SR_PGPERR;
        return;
    }
    // Subtracting on both sides avoids the overflow that addr + size_bytes could have near the top
    // of the address space. A 4-byte access at offset SIZE_BYTES - 4 is the last that fits.
    if (addr < BASE_ADDRESS || addr - BASE_ADDRESS > SIZE_BYTES - size_bytes ||
        addr % size_bytes != 0) {
        _sr |= stm32::FLASH_SR_PGAERR;
        return;
    }
    const Fate fate = next_operation();
    uint8_t *p = _array + (addr - BASE_ADDRESS);
    _pending = Pending::PROGRAM;
    _pending_us = PROGRAM_US;
    _sr |= stm32::FLASH_SR_BSY;
    uint32_t clear_mask = ~value; // the bits this program clears
    // No error flag is raised here, unlike a failed erase, so the operation can end with EOP and
    // only a read-back shows that nothing was written.
    if (fate == Fate::FAIL) {
        return;
    }
    if (fate == Fate::CUT) {
        // A torn program clears a random subset of its bits. Old 0xF0 with value 0x3C has mask
        // 0xC3 and should give 0x30; if the random bits leave 0x81 of the mask, the result is
        // 0x70.
        clear_mask &= random_bits();
        _powered = false;
    }
    for (uint8_t i = 0; i < size_bytes; i++) {
        // Bytes go in little-endian order, the lowest at the lowest address.
        p[i] = uint8_t(p[i] & ~(clear_mask >> (8 * i)));
    }
}

const uint8_t *FlashModel::memory(uint32_t addr)
{
    return _array + (addr - BASE_ADDRESS);
}

uint32_t FlashModel::rcc_cr()
{
    return _hsi_ready ? stm32::RCC_CR_HSIRDY : 0;
}

} // namespace sim
