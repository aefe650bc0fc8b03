#pragma once
// HK_HAL::RCOutput: the servo and ESC outputs. The output layer writes
// pulse widths per channel (µs, channels from 0, masks a bit per channel)
// and pushes them out together; the board's driver turns them into PWM,
// one-shot or DShot pulse trains, serial LED data, or a bit-banged serial
// port for ESC configuration. This class also holds the few pure helpers
// every driver shares: output-mode names and banners, the timer prescaler
// for a bit rate, and scaling a pulse onto -1..1 over the ESC range.

#include "hal/HK_HAL_Namespace.hpp"

#include <cstdint>

namespace HK_HAL {

class RCOutput {
public:
    // Pulse type of a group of outputs.
    enum output_mode : uint8_t {
        MODE_PWM_NONE = 0,
        MODE_PWM_NORMAL = 1,
        MODE_PWM_ONESHOT = 2,
        MODE_PWM_ONESHOT125 = 3,
        MODE_PWM_BRUSHED = 4,
        MODE_PWM_DSHOT150 = 5,
        MODE_PWM_DSHOT300 = 6,
        MODE_PWM_DSHOT600 = 7,
        MODE_PWM_DSHOT1200 = 8,
        MODE_NEOPIXEL = 9,
        MODE_PROFILED = 10,
        MODE_NEOPIXELRGB = 11,
    };

    // Kind of DShot ESC, which sets the bit timing and the commands sent
    // at start; 0 none.
    enum DshotEscType {
        DSHOT_ESC_NONE = 0,
        DSHOT_ESC_STANDARD = 1,           // 8 ticks a bit, direction commands
        DSHOT_ESC_SLOW_BIT = 2,           // 11 ticks a bit, direction commands
        DSHOT_ESC_EXT_TELEM = 3,          // as 1, with extended telemetry
        DSHOT_ESC_SLOW_BIT_EXT_TELEM = 4, // as 2, with extended telemetry
    };

    virtual ~RCOutput() = default;

    virtual void init() = 0;
    // Frequency of the timer groups holding the masked channels.
    virtual void set_freq(uint32_t chmask, uint16_t freq_hz) = 0;
    virtual uint16_t get_freq(uint8_t chan) = 0;
    virtual void enable_ch(uint8_t chan) = 0;
    virtual void disable_ch(uint8_t chan) = 0;
    virtual void write(uint8_t chan, uint16_t period_us) = 0;
    // Channels driving reversible (3D) DShot ESCs.
    virtual void set_reversible_mask(uint32_t chanmask) = 0;
    // Channels whose motor direction is reversed.
    virtual void set_reversed_mask(uint32_t chanmask) = 0;
    virtual uint32_t get_reversed_mask() = 0;
    // Applies the two masks.
    virtual void update_channel_masks() = 0;
    virtual void disable_channel_mask_updates() = 0;
    virtual void enable_channel_mask_updates() = 0;
    // Collects writes until push(), which sends them together.
    virtual void cork() = 0;
    virtual void push() = 0;
    // Last value written.
    virtual uint16_t read(uint8_t chan) = 0;
    virtual void read(uint16_t *period_us, uint8_t len) = 0;
    // Last value actually sent.
    virtual uint16_t read_last_sent(uint8_t chan) = 0;
    virtual void read_last_sent(uint16_t *period_us, uint8_t len) = 0;
    virtual void set_failsafe_pwm(uint32_t chmask, uint16_t period_us) = 0;
    // Holds the outputs off / makes them live; true when done.
    virtual bool force_safety_on() = 0;
    virtual void force_safety_off() = 0;
    // ESC telemetry through bidirectional DShot. Defaults: none.
    virtual uint16_t get_erpm(uint8_t chan) const
    {
        (void)chan;
        return 0;
    }
    virtual float get_erpm_error_rate(uint8_t chan) const
    {
        (void)chan;
        return 100.0f;
    }
    virtual bool new_erpm() { return false; }
    virtual uint32_t read_erpm(uint16_t *erpm, uint8_t len)
    {
        (void)erpm;
        (void)len;
        return 0;
    }
    virtual bool enable_px4io_sbus_out(uint16_t rate_hz) = 0;
    // Default: nothing.
    virtual void timer_tick() {}
    // Turns output chan into a serial port (ESC passthrough) at baudrate,
    // holding the motors of motor_mask; true on success.
    virtual bool serial_setup_output(uint8_t chan, uint32_t baudrate, uint32_t motor_mask) = 0;
    virtual bool serial_write_bytes(const uint8_t *bytes, uint16_t len) = 0;
    virtual uint16_t serial_read_bytes(uint8_t *buf, uint16_t len) = 0;
    virtual void serial_end() = 0;
    virtual void set_output_mode(uint32_t mask, enum output_mode mode) = 0;
    // The mode of the outputs, with the mask of channels in it.
    virtual enum output_mode get_output_mode(uint32_t &mask) = 0;
    // Text naming the mode of each group of outputs; false when none.
    virtual bool get_output_mode_banner(char banner_msg[], uint8_t banner_msg_len) const = 0;
    // Channels disabled because their timer group runs digital_mask.
    virtual uint32_t get_disabled_channels(uint32_t digital_mask) = 0;
    virtual void set_default_rate(uint16_t rate_hz) = 0;
    virtual void set_telem_request_mask(uint32_t mask) = 0;
    virtual void set_bidir_dshot_mask(uint32_t mask) = 0;
    virtual void set_active_escs_mask(uint32_t mask) = 0;
    // DShot frame rate as a multiple of the loop rate.
    virtual void set_dshot_rate(uint8_t dshot_rate, uint16_t loop_rate_hz) = 0;
    // Default: nothing.
    virtual void set_dshot_period(uint32_t period_us, uint8_t dshot_rate)
    {
        (void)period_us;
        (void)dshot_rate;
    }
    // Default: 0.
    virtual uint32_t get_dshot_period_us() const { return 0; }
    virtual void set_dshot_esc_type(DshotEscType dshot_esc_type) = 0;
    virtual DshotEscType get_dshot_esc_type() const = 0;
    // Queues a DShot command for chan (255: all), repeated repeat_count
    // times, for at most command_timeout_ms.
    virtual void send_dshot_command(uint8_t command, uint8_t chan, uint32_t command_timeout_ms,
                                    uint16_t repeat_count, bool priority) = 0;
    // Default: nothing.
    virtual void set_motor_poles(uint8_t poles) { (void)poles; }
    // Serial LEDs on an output: number of LEDs, colours, sending.
    virtual bool set_serial_led_num_LEDs(uint16_t chan, uint8_t num_leds, output_mode mode,
                                         uint32_t clock_mask) = 0;
    virtual void set_serial_led_rgb_data(uint16_t chan, int8_t led, uint8_t red, uint8_t green,
                                         uint8_t blue) = 0;
    virtual void serial_led_send(uint16_t chan) = 0;
    virtual void timer_info(ExpandingString &str) = 0;
    // Outputs usable as GPIO. Defaults: not supported.
    virtual bool supports_gpio() { return false; }
    virtual void write_gpio(uint8_t chan, bool active)
    {
        (void)chan;
        (void)active;
    }

    // Short name of a mode ("Unknown" for a value outside the enum).
    static const char *get_output_mode_string(enum output_mode out_mode);
    // True for the four DShot modes.
    static bool is_dshot_protocol(enum output_mode mode);
    // Rewrites banner_msg (bounded by banner_msg_len) as its text, a blank,
    // the mode's name, a colon and the channel ("-last" when they differ).
    static void append_to_banner(char banner_msg[], uint8_t banner_msg_len, output_mode out_mode,
                                 uint8_t low_ch, uint8_t high_ch);
    // Timer prescaler for target_rate from timer_clock (both Hz); 0 when the
    // clock is below the target. at_least_freq rounds the rate up.
    static uint32_t calculate_bitrate_prescaler(uint32_t timer_clock, uint32_t target_rate,
                                                bool at_least_freq);
    // Sets the ESC pulse range used by scale_esc_to_unity (µs).
    static void set_esc_scaling(uint16_t min_pwm, uint16_t max_pwm);
    // Maps pwm linearly from the ESC range onto -1..1; 0 while the range is
    // empty (not yet configured).
    static float scale_esc_to_unity(uint16_t pwm);

private:
    static uint16_t _esc_pwm_min;
    static uint16_t _esc_pwm_max;
};

} // namespace HK_HAL
