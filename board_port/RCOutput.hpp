// ChibiOS::RCOutput: the board's eight servo and motor outputs, behind
// HK_HAL::RCOutput. Outputs sit on three hardware timers in groups; every
// output of a group shares its frequency and pulse type: PWM, OneShot,
// OneShot125 and brushed from the timer's compare registers, DShot frames,
// serial LED strings and a bit-banged serial port (ESC passthrough) from
// timer burst DMA, one slot of four compare values per update event.
//
// The output layer writes pulse widths (µs, channels from 0) from the main
// thread and pushes them; one-shot groups are triggered at the push, DShot
// frames go out from the "rcout" thread (rcout_thread(), which the board
// runs) and LED frames from the "led" thread this driver starts on first
// use. The safety switch holds every output outside BRD_SAFETY_MASK at 0;
// its button and LED are read and driven through OutputPads (the chip's
// pad driver unless set_pads() installs another).
//
// Built by static construction; set_services()/set_pads() before init().
// The driver keeps everything it allocates (DMA buffers, LED colours) for
// its lifetime.
#pragma once

#include "board_port/OutputPads.hpp"
#include "board_port/PalOutputPads.hpp"
#include "board_port/RCOutputServices.hpp"
#include "board_port/Shared_DMA.hpp"
#include "hal/ObjectBuffer_TS.hpp"
#include "hal/RCOutput.hpp"
#include "platform/kernel/HK_Kernel.hpp"
#include "platform/stm32/Pwm.hpp"

#include <cstdint>

namespace ChibiOS {

class RCOutput : public HK_HAL::RCOutput {
public:
    static constexpr uint8_t NUM_GROUPS = 3;
    static constexpr uint8_t MAX_CHANNELS = 16;
    static constexpr uint8_t NO_OUTPUT = 255;
    static constexpr uint8_t ALL_CHANNELS = 255;
    static constexpr uint8_t DSHOT_QUEUE_LENGTH = 8;
    static constexpr uint8_t DSHOT_BIT_SLOTS = 19;
    static constexpr uint16_t DSHOT_BUFFER_BYTES = DSHOT_BIT_SLOTS * 4 * 4; // 304
    static constexpr uint8_t SERIAL_SLOTS = 10;
    static constexpr tprio_t RCOUT_PRIORITY = 181;
    static constexpr tprio_t LED_PRIORITY = 7;
    static constexpr tprio_t SERIAL_PRIORITY = 255;

    // DShot commands the driver sends itself.
    enum DshotCommand : uint8_t {
        DSHOT_RESET = 0,
        DSHOT_3D_ON = 10,
        DSHOT_EXTENDED_TELEMETRY_ENABLE = 13,
        DSHOT_REVERSE = 21,
    };

    // Thread events.
    static constexpr eventmask_t EVT_PWM_SEND = EVENT_MASK(11);
    static constexpr eventmask_t EVT_PWM_SEND_NEXT = EVENT_MASK(12);
    static constexpr eventmask_t EVT_SERIAL_BYTE = EVENT_MASK(13);
    static constexpr eventmask_t EVT_SERIAL_RX = EVENT_MASK(14);
    static constexpr eventmask_t EVT_LED_SEND = EVENT_MASK(15);

    RCOutput();
    ~RCOutput() override;
    RCOutput(const RCOutput &) = delete;
    RCOutput &operator=(const RCOutput &) = delete;

    // Collaborators (borrowed, must outlive the driver); before init().
    void set_services(RCOutputServices *services) { _services = services; }
    void set_pads(OutputPads *pads) { _pads = pads; }

    void init() override;
    void set_freq(uint32_t chmask, uint16_t freq_hz) override;
    uint16_t get_freq(uint8_t chan) override;
    void enable_ch(uint8_t chan) override;
    void disable_ch(uint8_t chan) override;
    void write(uint8_t chan, uint16_t period_us) override;
    void set_reversible_mask(uint32_t chanmask) override { _reversible_mask |= chanmask; }
    void set_reversed_mask(uint32_t chanmask) override { _reversed_mask |= chanmask; }
    uint32_t get_reversed_mask() override { return _reversed_mask; }
    void update_channel_masks() override;
    void disable_channel_mask_updates() override { _channel_mask_updates_suspended = true; }
    void enable_channel_mask_updates() override { _channel_mask_updates_suspended = false; }
    void cork() override { _corked = true; }
    void push() override;
    uint16_t read(uint8_t chan) override;
    void read(uint16_t *period_us, uint8_t len) override;
    uint16_t read_last_sent(uint8_t chan) override;
    void read_last_sent(uint16_t *period_us, uint8_t len) override;
    void set_failsafe_pwm(uint32_t chmask, uint16_t period_us) override
    {
        (void)chmask;
        (void)period_us;
    }
    bool force_safety_on() override;
    void force_safety_off() override;
    bool enable_px4io_sbus_out(uint16_t rate_hz) override
    {
        (void)rate_hz;
        return false;
    }
    bool serial_setup_output(uint8_t chan, uint32_t baudrate, uint32_t motor_mask) override;
    bool serial_write_bytes(const uint8_t *bytes, uint16_t len) override;
    uint16_t serial_read_bytes(uint8_t *buf, uint16_t len) override;
    void serial_end() override;
    void set_output_mode(uint32_t mask, enum output_mode mode) override;
    enum output_mode get_output_mode(uint32_t &mask) override;
    bool get_output_mode_banner(char banner_msg[], uint8_t banner_msg_len) const override;
    uint32_t get_disabled_channels(uint32_t digital_mask) override;
    void set_default_rate(uint16_t rate_hz) override;
    void set_telem_request_mask(uint32_t mask) override { _telem_request_mask = mask; }
    void set_bidir_dshot_mask(uint32_t mask) override { (void)mask; }
    void set_active_escs_mask(uint32_t mask) override { (void)mask; }
    void set_dshot_rate(uint8_t dshot_rate, uint16_t loop_rate_hz) override;
    void set_dshot_esc_type(DshotEscType dshot_esc_type) override
    {
        _dshot_esc_type = dshot_esc_type;
    }
    DshotEscType get_dshot_esc_type() const override { return _dshot_esc_type; }
    void send_dshot_command(uint8_t command, uint8_t chan, uint32_t command_timeout_ms,
                            uint16_t repeat_count, bool priority) override;
    bool set_serial_led_num_LEDs(uint16_t chan, uint8_t num_leds, output_mode mode,
                                 uint32_t clock_mask) override;
    void set_serial_led_rgb_data(uint16_t chan, int8_t led, uint8_t red, uint8_t green,
                                 uint8_t blue) override;
    void serial_led_send(uint16_t chan) override;
    void timer_info(ExpandingString &str) override;

    // The same LED calls with their results: false when refused (see
    // set_serial_led_num_LEDs for the rules).
    bool set_serial_led_rgb(uint16_t chan, int8_t led, uint8_t red, uint8_t green, uint8_t blue);
    bool serial_led_send_now(uint16_t chan);

    // 1 safety on, 2 safety off (starts at 1).
    uint8_t _safety_switch_state() const { return _safety_state; }
    // Timer thread, every millisecond: every 100 ms reloads the safety
    // mask, samples the button (PC14) and steps the LED (PC15) pattern.
    void safety_update();
    // The "rcout" thread's body: waits for start-up, then sends DShot
    // cycles and re-triggers one-shot groups. Never returns.
    void rcout_thread();
    // DShot frame period (µs) and frames per main-loop cycle.
    uint32_t dshot_period_us() const { return _dshot_period_us; }
    uint8_t dshot_rate() const { return _dshot_rate; }
    // Commands waiting in the queue.
    uint32_t dshot_commands_queued() { return _dshot_command_queue.available(); }

public:
    // One timer's wiring (board_port/RCOutputBoard.hpp).
    struct BoardGroup;

private:
    struct DshotCommandPacket {
        uint8_t command;
        uint32_t cycle; // remaining frames
        uint8_t chan;   // 0-based output, ALL_CHANNELS for all
    };
    // Lock of the command queue: several threads queue commands.
    class QueueLock {
    public:
        QueueLock() { chMtxObjectInit(&_m); }
        void take_blocking() { chMtxLock(&_m); }
        void give() { chMtxUnlock(&_m); }

    private:
        mutex_t _m;
    };
    enum class DmaState : uint8_t { IDLE = 0, SENDING = 1 };

    struct pwm_group {
        const BoardGroup *board;
        uint8_t chan[4]; // 0-based output per timer channel, NO_OUTPUT
        stm32::PWMConfig pwm_cfg;
        stm32::PWMDriver pwm_drv;
        output_mode current_mode;
        uint16_t ch_mask;
        uint16_t en_mask;
        uint16_t frequency_hz;
        bool started;
        mutex_t led_mutex; // guards the serial-LED fields
        // Burst DMA: the update stream, shared with other peripherals of
        // the same stream and held from a send to its collection.
        Shared_DMA *dma_handle; // created on first use, kept
        bool dma_claimed;       // the stream is allocated to this group
        bool dma_locked;
        uint32_t *dma_buffer;
        uint32_t dma_buffer_len; // bytes (a 255-LED string needs 100 KB)
        uint8_t bit_width_mul;
        uint32_t dshot_pulse_time_us;
        uint32_t dshot_pulse_send_time_us;
        uint64_t last_dmar_send_us;
        volatile DmaState dshot_state;
        eventmask_t event_mask;
        thread_t *dshot_waiter;
        virtual_timer_t dma_timeout;
        bool in_serial_dma;
        RCOutput *owner;
        // Serial LEDs
        uint8_t serial_nleds;
        output_mode led_mode;
        uint8_t clock_mask;        // ProfiLED clock positions
        uint8_t *led_colours[4];   // 3 bytes per LED, per timer channel
        uint8_t led_colours_nleds; // LEDs the colour arrays hold
        bool serial_led_changed;
        bool serial_led_pending;
        bool led_cleared_since_send;

        // Shared_DMA callbacks: claim or free the update stream.
        void dma_allocate(Shared_DMA *);
        void dma_deallocate(Shared_DMA *);
    };
    struct SerialIrq {
        uint16_t line;
        uint16_t byte_start_tick;
        uint16_t bitmask;
        uint8_t nbits;
        uint16_t frame;
        bool frame_ready;
        uint8_t last_bit;
        bool timed_out;
        thread_t *waiter;
        virtual_timer_t timer;
    };

    // Groups
    pwm_group *find_group(uint8_t chan, uint8_t &pos);
    static bool mode_uses_dma(output_mode mode);
    static uint32_t dshot_bit_rate(output_mode mode);
    static bool is_led_mode(output_mode mode);
    static bool is_oneshot(output_mode mode);
    void group_error(const pwm_group &g, const char *what);
    void set_freq_group(pwm_group &g);
    void set_group_mode(pwm_group &g);
    void start_group(pwm_group &g);
    bool safety_on() const { return _safety_state == 1; }
    uint16_t safe_width(uint8_t chan, uint16_t width) const;
    static uint32_t brushed_duty(uint16_t width_us, uint32_t period);
    void push_local();
    void trigger_groups();
    void timer_tick(uint64_t now_us);
    void set_safety_state(uint8_t state);

    // Burst DMA (shared by DShot, LEDs and the serial port)
    bool setup_group_DMA(pwm_group &g, uint32_t bitrate, uint32_t bit_width, bool active_high,
                         uint32_t buffer_length, uint32_t pulse_time_us, bool at_least_freq);
    bool lock_dma(pwm_group &g);
    void unlock_dma(pwm_group &g);
    void send_pulses_DMAR(pwm_group &g, uint32_t length_bytes);
    void dma_cancel(pwm_group &g);
    static void dma_up_irq_callback(void *arg, uint32_t flags);
    static void dma_unlock(virtual_timer_t *vt, void *arg);
    void collect_dma(uint64_t deadline_us, bool led_groups);

    // DShot
    void fill_dshot_slots(pwm_group &g, uint8_t pos, uint16_t packet);
    void dshot_send(pwm_group &g, uint64_t deadline_us);
    bool dshot_send_command(pwm_group &g, uint8_t command, uint8_t chan);
    void dshot_send_groups(uint64_t deadline_us);
    void dshot_cycle(eventmask_t events);
    static void dshot_timer_cb(virtual_timer_t *vt, void *arg);
    uint32_t bit_ticks_zero() const;
    uint32_t bit_ticks_one() const;
    uint32_t bit_ticks_total() const;

    // Serial LEDs
    bool led_group_send(pwm_group &g);
    void fill_led_buffer(pwm_group &g);
    bool ensure_led_thread();
    static void led_thread_entry(void *arg);
    void led_thread();

    // Bit-banged serial
    bool serial_write_byte(uint8_t b);
    bool serial_read_byte(uint8_t &b);
    static void serial_bit_irq(void *arg);
    static void serial_byte_timeout(virtual_timer_t *vt, void *arg);

    static uint64_t now_us();

    RCOutputServices _default_services;
    PalOutputPads _default_pads;
    RCOutputServices *_services;
    OutputPads *_pads;
    pwm_group _groups[NUM_GROUPS];
    bool _initialised;
    uint8_t _num_channels;
    uint16_t _period[MAX_CHANNELS];
    uint16_t _last_sent[MAX_CHANNELS];
    uint8_t _max_channel;
    uint16_t _en_mask;
    uint16_t _fast_channel_mask;
    bool _corked;
    uint8_t _safety_state;
    uint32_t _safety_mask;
    uint8_t _safety_press_count;
    uint8_t _led_counter;
    uint32_t _last_safety_update_ms;
    // One-shot triggering
    uint8_t _trigger_groupmask;
    uint16_t _trigger_widest_pulse_us;
    uint64_t _min_pulse_trigger_us;
    mutex_t _trigger_mutex;
    thread_t *_rcout_thread;
    // DShot
    uint32_t _dshot_period_us;
    uint8_t _dshot_rate;
    uint8_t _dshot_cycle;
    uint64_t _dshot_cycle_start_us;
    virtual_timer_t _dshot_rate_timer;
    uint32_t _telem_request_mask;
    uint32_t _reversible_mask;
    uint32_t _reversed_mask;
    DshotEscType _dshot_esc_type;
    bool _channel_mask_updates_suspended;
    ObjectBuffer_TS<DshotCommandPacket, QueueLock> _dshot_command_queue;
    DshotCommandPacket _dshot_current_command;
    // Serial LEDs
    bool _serial_led_pending;
    thread_t *_led_thread;
    // Bit-banged serial
    pwm_group *_serial_group;
    uint8_t _serial_pos;
    uint8_t _serial_chan;
    uint16_t _serial_bit_time_us;
    thread_t *_serial_thread;
    tprio_t _serial_prev_prio;
    SerialIrq _irq;
};

} // namespace ChibiOS
