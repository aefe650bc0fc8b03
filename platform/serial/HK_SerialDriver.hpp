// HK_SerialDriver: the USART serial driver the board port calls (sdStart,
// sdStop and the channel calls of HK_Channel), with the USART control
// register bits it programs.
//
// A driver object stands for one USART (SD1, SD3, SD6 on this board). The
// board port starts it with a configuration: speed in baud, the three
// control registers as the reference manual defines them (USART_CR1..CR3),
// and an idle-line callback run in interrupt context. The peripheral side
// is an HK_SerialWire: on the chip the USART and its interrupt handler, on
// the host the simulator's USART model, which takes bytes out of the output
// queue at the line rate and puts received ones into the input queue.
#pragma once

#include "platform/serial/HK_Channel.hpp"

#include <cstdint>

// USART_CR1 bits.
constexpr uint16_t USART_CR1_RE = 1u << 2;
constexpr uint16_t USART_CR1_TE = 1u << 3;
constexpr uint16_t USART_CR1_IDLEIE = 1u << 4;
constexpr uint16_t USART_CR1_RXNEIE = 1u << 5;
constexpr uint16_t USART_CR1_PS = 1u << 9;   // 1: odd parity
constexpr uint16_t USART_CR1_PCE = 1u << 10; // parity control enable
constexpr uint16_t USART_CR1_M = 1u << 12;   // 9-bit words (8 data + parity)
constexpr uint16_t USART_CR1_UE = 1u << 13;
// USART_CR2 STOP field (bits 12-13): 0 one stop bit, 2 two stop bits.
constexpr uint16_t USART_CR2_STOP_MASK = 3u << 12;
constexpr uint16_t USART_CR2_STOP2_BITS = 2u << 12;
// USART_CR3 bits. DMAR/DMAT: received bytes and bytes to send are moved
// by the USART's DMA requests instead of its interrupt.
constexpr uint16_t USART_CR3_HDSEL = 1u << 3;
constexpr uint16_t USART_CR3_DMAR = 1u << 6;
constexpr uint16_t USART_CR3_DMAT = 1u << 7;
constexpr uint16_t USART_CR3_RTSE = 1u << 8;
constexpr uint16_t USART_CR3_CTSE = 1u << 9;

struct SerialDriver;
// Idle-line callback, interrupt context.
using hk_serial_idle_cb_t = void (*)(SerialDriver *sdp);

struct SerialConfig {
    uint32_t speed; // baud
    uint16_t cr1;
    uint16_t cr2;
    uint16_t cr3;
    hk_serial_idle_cb_t idle_cb; // may be null
};

// The peripheral behind a driver. Every call runs with the kernel lock held
// or in interrupt context and must not block.
class HK_SerialWire {
public:
    virtual ~HK_SerialWire() = default;
    // The driver was started or reconfigured (cfg holds speed and registers).
    virtual void started(SerialDriver *sdp) = 0;
    virtual void stopped(SerialDriver *sdp) = 0;
    // Bytes were put into the output queue.
    virtual void output_ready(SerialDriver *sdp) = 0;
};

enum class HK_SerialState : uint8_t { STOP, READY };

struct SerialDriver {
    HK_Channel chn;
    HK_SerialState state;
    uint8_t instance;    // USART number (1, 3, 6)
    SerialConfig config; // copy of the last sdStart configuration
    HK_SerialWire *wire; // null: bytes written stay queued
    uint32_t usart_sr;   // status flags the wire reports (TC, TXE, IDLE)
    // When the newest byte of the input queue arrived (the receive
    // interrupt's time stamp, chVTGetTimeStampI µs); 0 before the first.
    uint64_t rx_last_us;
};

// USART status bits kept in usart_sr.
constexpr uint32_t USART_SR_IDLE = 1u << 4;
constexpr uint32_t USART_SR_TC = 1u << 6;
constexpr uint32_t USART_SR_TXE = 1u << 7;

// Address of the USART's data register (USART_DR), the peripheral address
// of its DMA streams; 0 for an unknown instance.
uint32_t hk_usart_dr_address(const SerialDriver *sdp);

extern SerialDriver SD1;
extern SerialDriver SD3;
extern SerialDriver SD6;

// The driver of USART n (1, 3 or 6), or null.
SerialDriver *hk_serial_driver(uint8_t instance);

// Starts (or restarts with a new configuration) the driver: the queues keep
// their contents. Thread context.
void sdStart(SerialDriver *sdp, const SerialConfig *config);
// Stops the driver; queued output is dropped. Thread context.
void sdStop(SerialDriver *sdp);
// Reading DR: clears the idle flag. I-class.
void hk_usart_read_drI(SerialDriver *sdp);
// Returns SD1, SD3 and SD6 to their state before any start (empty queues,
// no listeners; an attached wire stays), between kernel runs. Outside a run.
void hk_serial_reset_all();
// Attaches the peripheral (the simulator's model, on the host). Init only.
void hk_serial_attach_wire(SerialDriver *sdp, HK_SerialWire *wire);

// Peripheral side, I-class.
// One received byte, stamped with its arrival time (rx_last_us);
// parity_error drops it and broadcasts SD_PARITY_ERROR.
void sdIncomingDataI(SerialDriver *sdp, uint8_t b, bool parity_error = false);
// The next byte to send into *b; false when the output queue is empty
// (then CHN_OUTPUT_EMPTY is broadcast).
bool sdRequestDataI(SerialDriver *sdp, uint8_t *b);
// The last byte has left the shift register.
void sdTransmissionEndI(SerialDriver *sdp);
// The line went idle after received bytes: sets IDLE and, with the idle
// interrupt enabled (CR1 IDLEIE), calls idle_cb.
void sdLineIdleI(SerialDriver *sdp);
