// The chip's timers and DMA streams: volatile accesses at the addresses of
// the reference manual's memory map, and the stream interrupt handlers.
#include "platform/stm32/DmaStreams.hpp"
#include "platform/stm32/TimerRegisters.hpp"

#if defined(HK_TARGET_ARM)

namespace stm32 {

// Gives 0 for timer 0 and for numbers above NUM_TIMERS; the accessors below rely on that to skip
// the bus access.
uint32_t tim_base_address(uint8_t tim);

namespace {

constexpr uint32_t DMA1_BASE = 0x40026000;
constexpr uint32_t DMA2_BASE = 0x40026400;
// ISER and ICER act only on the bits written as 1, so a plain write changes one interrupt and
// leaves the others alone.
constexpr uint32_t NVIC_ISER = 0xE000E100;
constexpr uint32_t NVIC_ICER = 0xE000E180;
constexpr uint32_t NVIC_IPR = 0xE000E400;

// Stream register offsets inside a stream's block (0x10 + 0x18 * stream).
enum : uint32_t { S_CR = 0x00, S_NDTR = 0x04, S_PAR = 0x08, S_M0AR = 0x0C, S_FCR = 0x14 };

// Interrupt numbers of the streams (vector table positions).
constexpr uint8_t STREAM_IRQ[NUM_DMA_STREAMS] = {
    11, 12, 13, 14, 15, 16, 17, 47, // DMA1 streams 0-7
    56, 57, 58, 59, 60, 68, 69, 70, // DMA2 streams 0-7
};
// Bit offset of a stream's flags in LISR/HISR.
constexpr uint8_t FLAG_SHIFT[4] = {0, 6, 16, 22};

// A stream counts as taken while fn is non-null, so a claim needs a real callback.
struct StreamClaim {
    stm32_dmaisr_t fn;
    void *arg;
};
StreamClaim g_claims[NUM_DMA_STREAMS];

volatile uint32_t &reg32(uint32_t addr)
{
    return *reinterpret_cast<volatile uint32_t *>(addr);
}

uint32_t controller_base(uint8_t id)
{
    return id < 8 ? DMA1_BASE : DMA2_BASE;
}

volatile uint32_t &stream_reg(uint8_t id, uint32_t off)
{
    // Stream 10 is stream 2 of DMA2, so its S_NDTR is at 0x40026400 + 0x10 + 0x30 + 0x04 =
    // 0x40026444.
    return reg32(controller_base(id) + 0x10 + 0x18 * (id & 7) + off);
}

// LISR/HISR at 0x00/0x04, LIFCR/HIFCR at 0x08/0x0C.
uint32_t read_flags(uint8_t id)
{
    // Stream 6 reads HISR and shifts by 16. The result starts at bit 0 for every stream, so
    // callbacks test the same bits whichever stream they own.
    const uint32_t isr = reg32(controller_base(id) + ((id & 4) ? 0x04 : 0x00));
    return (isr >> FLAG_SHIFT[id & 3]) & 0x3D;
}

void clear_flags(uint8_t id)
{
    // Writing 1 clears a flag and 0 leaves it, so no read is needed and the neighbouring streams
    // keep theirs.
    reg32(controller_base(id) + ((id & 4) ? 0x0C : 0x08)) = 0x3Du << FLAG_SHIFT[id & 3];
}

void serve(uint8_t id)
{
    // Flags are read before the clear, which would lose them, and cleared before the callback, so
    // that an event arriving while it runs raises a new interrupt.
    const uint32_t flags = read_flags(id);
    clear_flags(id);
    if (g_claims[id].fn != nullptr) {
        g_claims[id].fn(g_claims[id].arg, flags);
    }
}

} // namespace

uint32_t tim_reg_read(uint8_t tim, TimReg reg)
{
    const uint32_t base = tim_base_address(tim);
    return base == 0 ? 0 : reg32(base + uint32_t(reg));
}

void tim_reg_write(uint8_t tim, TimReg reg, uint32_t value)
{
    const uint32_t base = tim_base_address(tim);
    if (base != 0) {
        reg32(base + uint32_t(reg)) = value;
    }
}

bool dmaStreamAllocate(uint8_t id, uint32_t irq_prio, stm32_dmaisr_t fn, void *arg)
{
    if (id >= NUM_DMA_STREAMS || g_claims[id].fn != nullptr) {
        return false;
    }
    // The claim is stored before the interrupt is enabled, so the first interrupt already finds
    // its callback.
    g_claims[id] = {fn, arg};
    dmaStreamDisable(id);
    clear_flags(id);
    // The priority sits in the upper four bits of its byte: 5 is written as 0x50.
    const uint8_t irq = STREAM_IRQ[id];
    *reinterpret_cast<volatile uint8_t *>(NVIC_IPR + irq) = uint8_t(irq_prio << 4);
    // Enabled last, once the stream is quiet and its priority set. Interrupt 68 is bit 4 of the
    // third register.
    reg32(NVIC_ISER + 4 * (irq / 32)) = 1u << (irq % 32);
    return true;
}

void dmaStreamFree(uint8_t id)
{
    if (id >= NUM_DMA_STREAMS || g_claims[id].fn == nullptr) {
        return;
    }
    dmaStreamDisable(id);
    const uint8_t irq = STREAM_IRQ[id];
    reg32(NVIC_ICER + 4 * (irq / 32)) = 1u << (irq % 32);
    g_claims[id] = {nullptr, nullptr};
}

bool dmaStreamIsAllocated(uint8_t id)
{
    return id < NUM_DMA_STREAMS && g_claims[id].fn != nullptr;
}

void dmaStreamSetPeripheral(uint8_t id, uint32_t addr)
{
    stream_reg(id, S_PAR) = addr;
}
void dmaStreamSetMemory0(uint8_t id, const void *addr)
{
    stream_reg(id, S_M0AR) = uint32_t(reinterpret_cast<uintptr_t>(addr));
}
void dmaStreamSetTransactionSize(uint8_t id, uint32_t n)
{
    // Counts data items of the configured peripheral width, not bytes, and runs down during the
    // transfer.
    stream_reg(id, S_NDTR) = n;
}
uint32_t dmaStreamGetTransactionSize(uint8_t id)
{
    return stream_reg(id, S_NDTR);
}
void dmaStreamSetMode(uint8_t id, uint32_t cr)
{
    // EN is masked out so that setting the mode cannot start the stream; dmaStreamEnable() does
    // that once addresses and count are in place.
    stream_reg(id, S_CR) = cr & ~STM32_DMA_CR_EN;
}
void dmaStreamSetFIFO(uint8_t id, uint32_t fcr)
{
    stream_reg(id, S_FCR) = fcr;
}
void dmaStreamEnable(uint8_t id)
{
    stream_reg(id, S_CR) |= STM32_DMA_CR_EN;
}

void dmaStreamDisable(uint8_t id)
{
    // The interrupt enables go too, so a later run needs dmaStreamSetMode() again to get its
    // interrupts back.
    stream_reg(id, S_CR) &= ~(STM32_DMA_CR_EN | STM32_DMA_CR_TCIE | STM32_DMA_CR_TEIE);
    // EN reads as 1 until the transfer in progress has ended, and the stream's registers must not
    // be rewritten before then.
    while ((stream_reg(id, S_CR) & STM32_DMA_CR_EN) != 0) {
    }
    // Stopping a running stream can itself set the transfer-complete flag, hence the clear after
    // the wait.
    clear_flags(id);
}

bool dmaStreamIsEnabled(uint8_t id)
{
    return (stream_reg(id, S_CR) & STM32_DMA_CR_EN) != 0;
}
void dmaStreamClearInterrupt(uint8_t id)
{
    clear_flags(id);
}

} // namespace stm32

// Vector-table entries of the DMA stream interrupts.
extern "C" {
void DMA1_Stream0_IRQHandler()
{
    stm32::serve(0);
}
void DMA1_Stream1_IRQHandler()
{
    stm32::serve(1);
}
void DMA1_Stream2_IRQHandler()
{
    stm32::serve(2);
}
void DMA1_Stream3_IRQHandler()
{
    stm32::serve(3);
}
void DMA1_Stream4_IRQHandler()
{
    stm32::serve(4);
}
void DMA1_Stream5_IRQHandler()
{
    stm32::serve(5);
}
void DMA1_Stream6_IRQHandler()
{
    stm32::serve(6);
}
void DMA1_Stream7_IRQHandler()
{
    stm32::serve(7);
}
// DMA2 ids follow those of DMA1: its stream n is served as 8 + n.
void DMA2_Stream0_IRQHandler()
{
    stm32::serve(8);
}
void DMA2_Stream1_IRQHandler()
{
    stm32::serve(9);
}
void DMA2_Stream2_IRQHandler()
{
    stm32::serve(10);
}
void DMA2_Stream3_IRQHandler()
{
    stm32::serve(11);
}
void DMA2_Stream4_IRQHandler()
{
    stm32::serve(12);
}
void DMA2_Stream5_IRQHandler()
{
    stm32::serve(13);
}
void DMA2_Stream6_IRQHandler()
{
    stm32::serve(14);
}
void DMA2_Stream7_IRQHandler()
{
    stm32::serve(15);
}
}

#endif
