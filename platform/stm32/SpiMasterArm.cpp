// The chip's SPI masters (SPI1-3, reference manual's SPI chapter), polled:
// a transfer moves its bytes through the data register while the caller
// holds the kernel lock, then pends the SPI's interrupt, whose handler
// completes it as the DMA completion would (end callback, waiting thread
// resumed). DMA transfers are not built yet.
#include "platform/stm32/SpiMaster.hpp"

#if defined(HK_TARGET_ARM)

#include <initializer_list>

namespace stm32 {

SPIDriver SPID1{1, SPI_STOP, nullptr, nullptr, {}, 0};
SPIDriver SPID2{2, SPI_STOP, nullptr, nullptr, {}, 0};
SPIDriver SPID3{3, SPI_STOP, nullptr, nullptr, {}, 0};

namespace {

constexpr uint32_t SPI_CR1 = 0x00;
constexpr uint32_t SPI_SR = 0x08;
constexpr uint32_t SPI_DR = 0x0C;
constexpr uint32_t CR1_MSTR = 1u << 2;
constexpr uint32_t CR1_SPE = 1u << 6;
constexpr uint32_t CR1_SSI = 1u << 8;
constexpr uint32_t CR1_SSM = 1u << 9;
constexpr uint32_t SR_RXNE = 1u << 0;
constexpr uint32_t SR_TXE = 1u << 1;
// A flag that does not come within this many polls ends the byte.
constexpr uint32_t POLL_LIMIT = 100000;
constexpr uint32_t NVIC_ISER = 0xE000E100;
constexpr uint32_t NVIC_ISPR = 0xE000E200;
constexpr uint32_t NVIC_IPR = 0xE000E400;
// The chip uses the upper four bits of a priority byte, so 10 is written as 0xA0. It must stay a
// level the kernel lock masks, because complete() makes kernel calls.
constexpr uint8_t SPI_IRQ_PRIORITY = 10;

struct SpiInfo {
    uint32_t base;
    uint32_t enr; // RCC clock-enable register
    uint32_t enr_bit;
    uint8_t irq;
};

// Ordered by SPI number, since info() indexes with spi_num - 1 and does no range check.
constexpr SpiInfo SPIS[3] = {
    {0x40013000, 0x40023844, 1u << 12, 35}, // SPI1, APB2
    {0x40003800, 0x40023840, 1u << 14, 36}, // SPI2, APB1
    {0x40003C00, 0x40023840, 1u << 15, 51}, // SPI3, APB1
};

volatile uint32_t &reg32(uint32_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

const SpiInfo &info(const SPIDriver *spip)
{
    return SPIS[spip->spi_num - 1];
}

// Bounded polling, so a peripheral that never raises the flag cannot hold the caller, and the
// kernel lock with it, forever.
bool wait_flag(uint32_t base, uint32_t flag)
{
    for (uint32_t i = 0; i < POLL_LIMIT; i++) {
        if ((reg32(base + SPI_SR) & flag) != 0) {
            return true;
        }
    }
    return false;
}

// All bytes have moved when this returns; only the completion is deferred to the interrupt. With n
// = 0 the loop is skipped but the interrupt is still pended, so a waiting thread is woken all the
// same.
void transfer(SPIDriver *spip, uint32_t n, const uint8_t *tx, uint8_t *rx)
{
    const uint32_t base = info(spip).base;
    // Set before the interrupt is pended, because complete() ignores a driver that is not active.
    spip->state = SPI_ACTIVE;
    for (uint32_t i = 0; i < n; i++) {
        const bool ready = wait_flag(base, SR_TXE);
        reg32(base + SPI_DR) = tx != nullptr ? tx[i] : 0xFF;
        // The data register is read even when rx is null, since the read clears RXNE for the next
        // byte. If either flag fails to come, the byte counts as 0xFF and the loop goes on.
        const uint8_t in = ready && wait_flag(base, SR_RXNE) ? uint8_t(reg32(base + SPI_DR)) : 0xFF;
        if (rx != nullptr) {
            rx[i] = in;
        }
    }
    const uint8_t irq = info(spip).irq;
    // Each register covers 32 interrupts: SPI3's number 51 is bit 19 of the second one.
    reg32(NVIC_ISPR + 4 * (irq / 32)) = 1u << (irq % 32);
}

void complete(SPIDriver *spip)
{
    chSysLockFromISR();
    // An interrupt that arrives after spiAbort() or spiStop() finds another state and wakes
    // nobody.
    if (spip->state == SPI_ACTIVE) {
        spip->state = SPI_READY;
        if (spip->config != nullptr && spip->config->end_cb != nullptr) {
            // Runs with the kernel lock held, so the callback may use only I-class calls and must
            // not block.
            spip->config->end_cb(spip);
        }
        chThdResumeI(&spip->thread, MSG_OK);
    }
    chSysUnlockFromISR();
}

} // namespace

void spiInit()
{
    for (SPIDriver *d : {&SPID1, &SPID2, &SPID3}) {
        d->state = SPI_STOP;
        d->config = nullptr;
        d->thread = nullptr;
        chMtxObjectInit(&d->mutex);
    }
}

void spiStart(SPIDriver *spip, const SPIConfig *config)
{
    const SpiInfo &s = info(spip);
    // The peripheral's clock has to run before its registers accept the writes below.
    reg32(s.enr) |= s.enr_bit;
    spip->config = config;
    // Disables the SPI first, as divider, polarity and phase must not change while it is enabled.
    reg32(s.base + SPI_CR1) = 0;
    // Only the divider and mode bits of cr1 are taken. SSM with SSI holds the internal select
    // high, without which the peripheral could drop out of master mode; the chip-select pad is not
    // driven here.
    reg32(s.base + SPI_CR1) = uint32_t(config->cr1 & (SPI_CR1_BR_MASK | SPI_CR1_MODE_MASK)) |
                              CR1_MSTR | CR1_SSM | CR1_SSI | CR1_SPE;
    *reinterpret_cast<volatile uint8_t *>(NVIC_IPR + s.irq) = uint8_t(SPI_IRQ_PRIORITY << 4);
    reg32(NVIC_ISER + 4 * (s.irq / 32)) = 1u << (s.irq % 32);
    spip->state = SPI_READY;
}

void spiStop(SPIDriver *spip)
{
    reg32(info(spip).base + SPI_CR1) = 0;
    spip->state = SPI_STOP;
    spip->config = nullptr;
}

void spiAcquireBus(SPIDriver *spip)
{
    chMtxLock(&spip->mutex);
}
void spiReleaseBus(SPIDriver *spip)
{
    chMtxUnlock(&spip->mutex);
}

void spiStartExchangeI(SPIDriver *spip, uint32_t n, const void *txbuf, void *rxbuf)
{
    transfer(spip, n, static_cast<const uint8_t *>(txbuf), static_cast<uint8_t *>(rxbuf));
}

void spiStartSendI(SPIDriver *spip, uint32_t n, const void *txbuf)
{
    transfer(spip, n, static_cast<const uint8_t *>(txbuf), nullptr);
}

void spiStartReceiveI(SPIDriver *spip, uint32_t n, void *rxbuf)
{
    transfer(spip, n, nullptr, static_cast<uint8_t *>(rxbuf));
}

// With both buffers null, each byte goes out as 0xFF and the answer is read and dropped.
void spiStartIgnoreI(SPIDriver *spip, uint32_t n)
{
    transfer(spip, n, nullptr, nullptr);
}

void spiAbort(SPIDriver *spip)
{
    // No transfer can be under way here, so leaving SPI_ACTIVE is enough to make a completion
    // interrupt still pending do nothing.
    spip->state = SPI_READY;
}

} // namespace stm32

extern "C" {
void SPI1_IRQHandler();
void SPI2_IRQHandler();
void SPI3_IRQHandler();
void SPI1_IRQHandler()
{
    stm32::complete(&stm32::SPID1);
}
void SPI2_IRQHandler()
{
    stm32::complete(&stm32::SPID2);
}
void SPI3_IRQHandler()
{
    stm32::complete(&stm32::SPID3);
}
}

#endif
