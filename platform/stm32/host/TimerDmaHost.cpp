#include "platform/stm32/host/TimerDmaHost.hpp"

#include <cstring>

namespace stm32 {

namespace {

constexpr uint8_t NUM_REGS = uint8_t(TimReg::DMAR) / 4 + 1;

struct StreamState {
    DmaStreamRegs regs;
    bool allocated;
    stm32_dmaisr_t fn;
    void *arg;
    uint32_t flags;
};

uint32_t g_tim[NUM_TIMERS + 1][NUM_REGS];
StreamState g_streams[NUM_DMA_STREAMS];
TimerDmaListener *g_listener = nullptr;

bool valid_timer(uint8_t tim)
{
    return tim >= 1 && tim <= NUM_TIMERS;
}

bool valid_stream(uint8_t id)
{
    return id < NUM_DMA_STREAMS;
}

} // namespace

void attach_timer_dma_listener(TimerDmaListener *listener)
{
    memset(g_tim, 0, sizeof(g_tim));
    memset(g_streams, 0, sizeof(g_streams));
    g_listener = listener;
}

uint32_t tim_reg_read(uint8_t tim, TimReg reg)
{
    return valid_timer(tim) ? g_tim[tim][uint8_t(reg) / 4] : 0;
}

void tim_reg_write(uint8_t tim, TimReg reg, uint32_t value)
{
    if (!valid_timer(tim)) {
        return;
    }
    // EGR bits are self-clearing event triggers.
    g_tim[tim][uint8_t(reg) / 4] = reg == TimReg::EGR ? 0 : value;
    if (g_listener != nullptr) {
        g_listener->timer_written(tim, reg, value);
    }
}

void tim_host_set(uint8_t tim, TimReg reg, uint32_t value)
{
    if (valid_timer(tim)) {
        g_tim[tim][uint8_t(reg) / 4] = value;
    }
}

bool dmaStreamAllocate(uint8_t id, uint32_t irq_prio, stm32_dmaisr_t fn, void *arg)
{
    (void)irq_prio;
    if (!valid_stream(id) || g_streams[id].allocated) {
        return false;
    }
    g_streams[id] = StreamState{};
    g_streams[id].allocated = true;
    g_streams[id].fn = fn;
    g_streams[id].arg = arg;
    return true;
}

void dmaStreamFree(uint8_t id)
{
    if (!valid_stream(id) || !g_streams[id].allocated) {
        return;
    }
    dmaStreamDisable(id);
    g_streams[id] = StreamState{};
}

bool dmaStreamIsAllocated(uint8_t id)
{
    return valid_stream(id) && g_streams[id].allocated;
}

void dmaStreamSetPeripheral(uint8_t id, uint32_t addr)
{
    if (valid_stream(id)) {
        g_streams[id].regs.par = addr;
    }
}

void dmaStreamSetMemory0(uint8_t id, const void *addr)
{
    if (valid_stream(id)) {
        g_streams[id].regs.m0ar = addr;
    }
}

void dmaStreamSetTransactionSize(uint8_t id, uint32_t n)
{
    if (valid_stream(id)) {
        g_streams[id].regs.ndtr = n;
    }
}

uint32_t dmaStreamGetTransactionSize(uint8_t id)
{
    return valid_stream(id) ? g_streams[id].regs.ndtr : 0;
}

void dmaStreamSetMode(uint8_t id, uint32_t cr)
{
    if (valid_stream(id)) {
        g_streams[id].regs.cr = cr & ~STM32_DMA_CR_EN;
    }
}

void dmaStreamSetFIFO(uint8_t id, uint32_t fcr)
{
    if (valid_stream(id)) {
        g_streams[id].regs.fcr = fcr;
    }
}

void dmaStreamEnable(uint8_t id)
{
    if (!valid_stream(id)) {
        return;
    }
    g_streams[id].regs.cr |= STM32_DMA_CR_EN;
    if (g_listener != nullptr) {
        g_listener->dma_enabled(id);
    }
}

void dmaStreamDisable(uint8_t id)
{
    if (!valid_stream(id)) {
        return;
    }
    const bool was_enabled = (g_streams[id].regs.cr & STM32_DMA_CR_EN) != 0;
    g_streams[id].regs.cr &= ~(STM32_DMA_CR_EN | STM32_DMA_CR_TCIE | STM32_DMA_CR_TEIE);
    g_streams[id].flags = 0;
    if (was_enabled && g_listener != nullptr) {
        g_listener->dma_disabled(id);
    }
}

bool dmaStreamIsEnabled(uint8_t id)
{
    return valid_stream(id) && (g_streams[id].regs.cr & STM32_DMA_CR_EN) != 0;
}

void dmaStreamClearInterrupt(uint8_t id)
{
    if (valid_stream(id)) {
        g_streams[id].flags = 0;
    }
}

const DmaStreamRegs &dma_host_stream(uint8_t id)
{
    static const DmaStreamRegs none{};
    return valid_stream(id) ? g_streams[id].regs : none;
}

void dma_host_set_remaining(uint8_t id, uint32_t remaining)
{
    if (valid_stream(id)) {
        g_streams[id].regs.ndtr = remaining;
    }
}

void dma_host_complete(uint8_t id, uint32_t flags)
{
    if (!valid_stream(id)) {
        return;
    }
    StreamState &s = g_streams[id];
    const uint32_t cr = s.regs.cr;
    s.regs.cr &= ~STM32_DMA_CR_EN;
    s.regs.ndtr = 0;
    s.flags |= flags;
    const bool irq = ((flags & STM32_DMA_ISR_TCIF) && (cr & STM32_DMA_CR_TCIE)) ||
                     ((flags & STM32_DMA_ISR_TEIF) && (cr & STM32_DMA_CR_TEIE));
    if (irq && s.fn != nullptr) {
        s.fn(s.arg, s.flags);
    }
}

} // namespace stm32
