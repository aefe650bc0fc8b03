/*
 * Keeps timer and DMA stream registers in memory and passes changes on to the simulator's models.
 * Driver calls store a value first and notify afterwards, so a model that reads back sees the new
 * state. Peripheral models then move bytes through an enabled stream, or the listener ends it, and
 * both ways finish in dma_host_complete(), which runs the stream's handler. A driver allocates a
 * stream, sets addresses, size and mode, and enables it last.
 */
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
    uint32_t moved; // items moved since the last enable
};

constexpr uint8_t MAX_WATCHERS = 8;
DmaStreamWatcher *g_watchers[MAX_WATCHERS];

void tell_watchers(uint8_t id, bool enabled)
{
    for (DmaStreamWatcher *w : g_watchers) {
        if (w != nullptr) {
            w->dma_stream_changed(id, enabled);
        }
    }
}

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

// What the register keeps of a written value: the counter, reload and
// compare registers are as wide as the timer (tim_counter_max), the
// prescaler is 16 bits on all of them.
uint32_t register_value(uint8_t tim, TimReg reg, uint32_t value)
{
    switch (reg) {
    case TimReg::PSC:
        return value & 0xFFFFu;
    case TimReg::CNT:
    case TimReg::ARR:
    case TimReg::CCR1:
    case TimReg::CCR2:
    case TimReg::CCR3:
    case TimReg::CCR4:
        return value & tim_counter_max(tim);
    default:
        return value;
    }
}

} // namespace

// Stream claims vanish without dma_disabled() or watcher calls, so drivers must allocate their
// streams again after an attach.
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
    value = register_value(tim, reg, value);
    // The register reads back 0 while the listener still gets the written EGR bits.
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
    // Disabled before the claim is wiped, so the listener and watchers hear of a stream that was
    // still running.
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
        // EN is stripped so that a transfer starts through dmaStreamEnable(), which resets moved
        // and informs the listener and watchers.
        g_streams[id].regs.cr = cr & ~STM32_DMA_CR_EN;
    }
}

void dmaStreamSetFIFO(uint8_t id, uint32_t fcr)
{
    if (valid_stream(id)) {
        g_streams[id].regs.fcr = fcr;
    }
}

// NDTR is not reloaded: after a completed transfer it is 0, so the size must be set again or the
// stream serves no request.
void dmaStreamEnable(uint8_t id)
{
    if (!valid_stream(id)) {
        return;
    }
    g_streams[id].regs.cr |= STM32_DMA_CR_EN;
    g_streams[id].moved = 0;
    if (g_listener != nullptr) {
        g_listener->dma_enabled(id);
    }
    tell_watchers(id, true);
}

// Keeps NDTR, so the caller can still work out the progress: 64 set and 40 left means 24 items
// moved. The interrupt enables are cleared as well, so dmaStreamSetMode() is needed before a next
// transfer that wants its handler. A stream that is already off, as after completion, is not
// reported again.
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
    if (was_enabled) {
        tell_watchers(id, false);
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

void dma_host_add_watcher(DmaStreamWatcher *watcher)
{
    for (DmaStreamWatcher *&w : g_watchers) {
        if (w == nullptr || w == watcher) {
            w = watcher;
            return;
        }
    }
}

void dma_host_remove_watcher(DmaStreamWatcher *watcher)
{
    for (DmaStreamWatcher *&w : g_watchers) {
        if (w == watcher) {
            w = nullptr;
        }
    }
}

namespace {

// The memory byte the next item moves to or from, or null when the stream
// cannot serve a request now.
uint8_t *next_item(uint8_t id)
{
    if (!valid_stream(id)) {
        return nullptr;
    }
    StreamState &s = g_streams[id];
    if ((s.regs.cr & STM32_DMA_CR_EN) == 0 || s.regs.ndtr == 0 || s.regs.m0ar == nullptr) {
        return nullptr;
    }
    // With MINC the position advances by moved, so after 3 bytes it is m0ar + 3; without it each
    // item uses the same byte.
    const uint32_t offset = (s.regs.cr & STM32_DMA_CR_MINC) != 0 ? s.moved : 0;
    // The firmware hands its buffer over for the transfer; the stream
    // writes into it for a peripheral-to-memory transfer.
    return const_cast<uint8_t *>(static_cast<const uint8_t *>(s.regs.m0ar)) + offset;
}

// next_item() has refused NDTR 0, so the count cannot wrap. The last item can run the handler
// inside this call, which is why the byte must be stored or fetched beforehand.
void item_moved(uint8_t id)
{
    StreamState &s = g_streams[id];
    s.moved++;
    s.regs.ndtr--;
    if (s.regs.ndtr == 0) {
        dma_host_complete(id, STM32_DMA_ISR_TCIF);
    }
}

} // namespace

bool dma_host_put_byte(uint8_t id, uint8_t b)
{
    uint8_t *p = next_item(id);
    if (p == nullptr || (g_streams[id].regs.cr & STM32_DMA_CR_DIR_M2P) != 0) {
        return false;
    }
    *p = b;
    item_moved(id);
    return true;
}

bool dma_host_get_byte(uint8_t id, uint8_t *b)
{
    const uint8_t *p = next_item(id);
    if (p == nullptr || (g_streams[id].regs.cr & STM32_DMA_CR_DIR_M2P) == 0) {
        return false;
    }
    *b = *p;
    item_moved(id);
    return true;
}

const DmaStreamRegs &dma_host_stream(uint8_t id)
{
    static const DmaStreamRegs none{};
    return valid_stream(id) ? g_streams[id].regs : none;
}

// Reaching 0 here does not complete the transfer; that takes dma_host_complete().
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
    // EN and NDTR are cleared before the handler so that it may set up and enable the next
    // transfer; clearing them afterwards would undo that.
    s.regs.cr &= ~STM32_DMA_CR_EN;
    s.regs.ndtr = 0;
    // Flags add up until they are cleared, and the handler gets them all, not just the new ones.
    s.flags |= flags;
    const bool irq = ((flags & STM32_DMA_ISR_TCIF) && (cr & STM32_DMA_CR_TCIE)) ||
                     ((flags & STM32_DMA_ISR_TEIF) && (cr & STM32_DMA_CR_TEIE));
    if (irq && s.fn != nullptr) {
        s.fn(s.arg, s.flags);
    }
}

} // namespace stm32
