// ChibiOS::UARTDriver: the board's serial ports, the USB serial device
// (port 0) and three USARTs (1 = USART6, 2 = USART3, 3 = USART1), behind
// HK_HAL::UARTDriver.
//
// Each port has a receive and a transmit ByteBuffer between its users and
// the device. Any thread may write (the write semaphore guards the transmit
// ring, also while begin() and end() resize or clear it); only the owner thread, the one that last
// called begin(), may read, which keeps the receive ring single-consumer. One transmit thread per
// opened port ("UART6", "UART3", "UART1", "OTG1", priority 60, or the
// owner's base priority + 1 with unbuffered writes, at most 181) moves bytes
// into the device; one receive thread "UART_RX" for all ports moves received
// bytes into the receive rings every millisecond.
//
// The USARTs move data by DMA where their row names a stream, in 64-byte
// chunks through DMA-capable bounce buffers so the rings may live in any
// memory; otherwise through the serial driver's 256-byte queues. Receive
// DMA alternates two bounce buffers: a transfer ends when its buffer is
// full or when the line goes idle, and its bytes are copied into the
// receive ring. Transmit DMA locks its stream through a Shared_DMA handle
// for each chunk and waits for its end at most 100 ms (in pieces, as one
// kernel wait holds 65535 µs); below about 13000 baud a chunk is cut to
// what goes out within that time, so the stream is never stopped mid-way
// and the line never idles between chunks. At 115200 baud and below it is not used on a stream
// another peripheral shares, and it switches itself off when waiting for
// the stream keeps costing time. Half duplex and the "no DMA" options keep
// the queues. Pins (pulls, RTS and CTS) are driven
// through the pad functions the board installs (set_pad_ops); without them
// pin requests change nothing and CTS reads low (clear to send).
//
// HAL_ChibiOS owns one object per port and hands them out as hal.serial(n).
#pragma once

#include "board_port/Shared_DMA.hpp"
#include "hal/ByteBuffer.hpp"
#include "hal/UARTDriver.hpp"
#include "platform/kernel/HK_Kernel.hpp"
#include "platform/serial/HK_SerialDriver.hpp"

#include <cstdint>

namespace ChibiOS {

class UARTDriver : public HK_HAL::UARTDriver {
public:
    static constexpr uint8_t NUM_PORTS = 4;
    // A pin of the board: port 0 = A ... and pad 0-15; NO_LINE when absent.
    static constexpr uint16_t NO_LINE = 0xFFFF;
    static constexpr uint8_t NO_DMA = 0xFF;

    // One row of the board's serial table.
    struct SerialDef {
        uint8_t instance; // USART number, or 1 for the USB device
        bool is_usb;
        uint8_t rx_dma_stream; // 0-15 (DMA2 is 8-15), NO_DMA when none
        uint8_t rx_dma_channel;
        uint8_t tx_dma_stream;
        uint8_t tx_dma_channel;
        uint16_t tx_line;
        uint16_t rx_line;
        uint16_t rts_line;
        uint16_t cts_line;
        uint16_t rx_inv_line; // inversion pins and their inverted levels
        uint8_t rx_inv_level;
        uint16_t tx_inv_line;
        uint8_t tx_inv_level;
    };
    static const SerialDef serial_tab[NUM_PORTS];

    // Pad access the board installs; any member may be null.
    struct PadOps {
        void (*set_pull)(uint16_t line, uint8_t pull); // 0 none, 1 up, 2 down
        void (*set_output)(uint16_t line, bool high);  // make an output and drive it
        uint8_t (*read)(uint16_t line);                // input level 0 or 1
        void (*set_input)(uint16_t line);              // plain input
    };
    static void set_pad_ops(const PadOps &ops);

    // Option bits of set_options.
    enum Option : uint16_t {
        OPTION_RXINV = 0x1,
        OPTION_TXINV = 0x2,
        OPTION_HDPLEX = 0x4,
        OPTION_SWAP = 0x8,
        OPTION_PULLDOWN_RX = 0x10,
        OPTION_PULLUP_RX = 0x20,
        OPTION_PULLDOWN_TX = 0x40,
        OPTION_PULLUP_TX = 0x80,
        OPTION_NODMA_RX = 0x100,
        OPTION_NODMA_TX = 0x200,
    };

    static constexpr uint32_t DEFAULT_BAUD = 57600;
    static constexpr uint32_t USB_BANDWIDTH_BYTES_S = 204800;
    static constexpr uint32_t FLOW_DETECT_US = 500000;
    static constexpr tprio_t THREAD_PRIO = 60;
    static constexpr tprio_t MAX_UNBUFFERED_PRIO = 181;
    static constexpr uint32_t TX_THREAD_STACK_BYTES = 816;
    static constexpr uint32_t RX_THREAD_STACK_BYTES = 1264;
    static constexpr uint32_t TICK_US = 1000;
    // Bytes of each DMA bounce buffer: one transfer at most.
    static constexpr uint16_t DMA_BOUNCE_BYTES = 64;
    // Longest wait for the end of one transmit DMA transfer, µs.
    static constexpr uint32_t TX_DMA_WAIT_MAX_US = 100000;
    // Transmit DMA gives up on stream contention at this baud and below.
    static constexpr uint32_t DMA_LOW_BAUD = 115200;
    static constexpr uint16_t CONTENTION_LIMIT = 1000;

    // Port serial_index (0-3) with its row of serial_tab, or with def
    // (borrowed, must outlive the port) for boards and tests with other
    // wiring. Registers the port for the receive thread. Static objects only
    // (the port is never unregistered).
    explicit UARTDriver(uint8_t serial_index, const SerialDef *def = nullptr);
    // Unregisters the port (tests build ports per case; the board's live forever).
    ~UARTDriver() override;

    uint32_t txspace() override;
    bool is_initialized() override;
    bool tx_pending() override;
    bool set_options(uint16_t options) override;
    uint16_t get_options() const override { return _options; }
    void set_flow_control(enum flow_control flow_control_setting) override;
    enum flow_control get_flow_control() override { return _flow_control; }
    void configure_parity(uint8_t v) override;
    void set_stop_bits(int n) override;
    bool set_unbuffered_writes(bool on) override;
    bool wait_timeout(uint16_t n, uint32_t timeout_ms) override;
    uint64_t receive_time_constraint_us(uint16_t nbytes) override;
    uint32_t bw_in_bytes_per_second() const override;
    uint32_t get_baud_rate() const override { return _baudrate; }
    bool is_dma_enabled() const override { return _rx_dma_enabled && _tx_dma_enabled; }
    void uart_info(ExpandingString &str) override;
    bool set_RTS_pin(bool high) override;
    bool set_CTS_pin(bool high) override;
    uint32_t get_usb_baud() const override;
    void disable_rxtx() const override;

    // Receive and transmit ring sizes, 0 before begin.
    uint32_t rx_ring_size() const { return _readbuf.get_size(); }
    uint32_t tx_ring_size() const { return _writebuf.get_size(); }
    // The transmit thread, null before the first begin.
    thread_t *tx_thread() const { return _tx_thread; }
    // The receive thread shared by all ports, null before the first begin.
    static thread_t *rx_thread() { return _rx_thread; }
    // The USART control registers as last programmed.
    uint16_t cr1() const { return _cr1; }
    uint16_t cr2() const { return _cr2; }
    uint16_t cr3() const { return _cr3; }
    // Whether the RTS line is asserted (the other side may send).
    bool rts_asserted() const { return _rts_is_active; }
    bool rx_dma_enabled() const { return _rx_dma_enabled; }
    bool tx_dma_enabled() const { return _tx_dma_enabled; }
    // Grows by 3 for each contended transmit-DMA lock at low baud rates,
    // shrinks by 1 for each uncontended one.
    uint16_t contention_counter() const { return _contention_counter; }

    // A restart of the firmware (a new HAL object after a reset): forgets
    // the shared receive thread, the registered ports and the USB start, so
    // ports built afterwards register again. Between kernel runs only.
    static void restart_all();
    // Tests: restart_all, and the serial drivers and USB device back to
    // their state before any start.
    static void reset_for_test();

protected:
    void _begin(uint32_t baud, uint16_t rx_space, uint16_t tx_space) override;
    size_t _write(const uint8_t *buffer, size_t size) override;
    ssize_t _read(uint8_t *buffer, uint16_t count) override;
    void _end() override;
    void _flush() override;
    uint32_t _available() override;
    bool _discard_input() override;

private:
    // Transmit thread events.
    static constexpr eventmask_t EVT_DATA = EVENT_MASK(0);
    static constexpr eventmask_t EVT_UNBUFFERED = EVENT_MASK(1);
    static constexpr eventmask_t EVT_HD_TX_END = EVENT_MASK(2);
    static constexpr eventmask_t EVT_TX_DMA_END = EVENT_MASK(3);
    static constexpr uint32_t DMA_IRQ_PRIORITY = 12;

    static void rx_thread_main(void *arg);
    static void tx_thread_main(void *arg);
    static void idle_callback(SerialDriver *sdp);
    static uint64_t now_us();
    static void rx_dma_irq(void *arg, uint32_t flags);
    static void tx_dma_irq(void *arg, uint32_t flags);

    void tx_thread_run();
    void _rx_timer_tick();
    void _tx_timer_tick();
    void read_from_device();
    void write_pending_bytes();
    uint32_t write_pending_bytes_DMA();
    uint32_t write_pending_bytes_NODMA(HK_Channel *ch);
    void choose_dma();
    void rx_dma_startI();
    void rx_dma_stopI();
    void rx_dma_collectI();
    void tx_dma_allocate(Shared_DMA *);
    void tx_dma_deallocate(Shared_DMA *);
    void wake_waiterI();
    void check_flow_control_detection(uint32_t sent);
    void update_rts_line();
    void wake_waiter();
    void start_device();
    void apply_control_registers();
    void set_pull(uint16_t line, uint8_t pull);
    bool device_active() const;
    HK_Channel *channel() const;
    tprio_t tx_priority() const;

    const uint8_t _serial_index;
    const SerialDef &_sdef;
    SerialDriver *const _sd; // null for USB
    uint32_t _baudrate = DEFAULT_BAUD;
    ByteBuffer _readbuf{0};
    ByteBuffer _writebuf{0};
    mutex_t _write_mutex;
    thread_t *volatile _uart_owner_thd = nullptr;
    volatile bool _rx_initialised = false;
    volatile bool _tx_initialised = false;
    volatile bool _in_rx_timer = false;
    volatile bool _in_tx_timer = false;
    thread_t *volatile _tx_thread = nullptr;
    char _thread_name[8] = {};
    bool _rx_dma_enabled = false;
    bool _tx_dma_enabled = false;
    uint16_t _contention_counter = 0;
    uint8_t *_rx_bounce_buf[2] = {};
    uint8_t _rx_bounce_idx = 0;
    bool _rx_dma_allocated = false; // the receive stream is claimed (for good)
    bool _rx_dma_started = false;
    uint8_t *_tx_bounce_buf = nullptr;
    Shared_DMA *_tx_dma_handle = nullptr;
    bool _tx_dma_allocated = false; // the transmit stream is claimed now
    thread_reference_t _wait_thread = nullptr;
    uint16_t _wait_n = 0;
    uint64_t _receive_timestamp[2] = {};
    uint8_t _receive_timestamp_idx = 0;
    uint64_t _last_write_completed_us = 0;
    uint64_t _first_write_started_us = 0;
    uint32_t _total_written = 0;
    uint32_t _tx_stats_bytes = 0;
    uint32_t _rx_stats_bytes = 0;
    uint32_t _last_stats_ms = 0;
    uint16_t _cr1 = 0;
    uint16_t _cr2 = 0;
    uint16_t _cr3 = 0;
    uint16_t _options = 0;
    enum flow_control _flow_control = FLOW_CONTROL_DISABLE;
    bool _rts_is_active = false;
    bool _half_duplex = false;
    bool _hd_tx_active = false;
    bool _hd_listening = false;
    bool _unbuffered_writes = false;
    bool _parity_listening = false;
    bool _device_started = false;
    event_listener_t _hd_listener = {};
    event_listener_t _parity_listener = {};
    SerialConfig _sercfg = {};

    static UARTDriver *_ports[NUM_PORTS];
    static thread_t *_rx_thread;
    // The receive thread while it waits for its tick (idle-line wake-up).
    static thread_reference_t _rx_wake;
    static PadOps _pads;
};

} // namespace ChibiOS
