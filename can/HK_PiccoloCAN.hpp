#pragma once
// HK_PiccoloCAN: the driver of up to 16 ESCs and 16 servos speaking the
// Piccolo CAN protocol, created by the CAN manager for protocol 4 with its
// parameters (group CAN_D1_PC_).
//
// The main thread's output push (update(), through the output hook of
// SRV_Channels) copies the pulses of the active channels into the device
// records and logs servo status. The driver's thread, on a 1 ms tick,
// sends the ESC and servo messages at their rates, enables devices that
// report themselves disabled, broadcasts the ESC disable while the
// vehicle is disarmed, and decodes what the devices send (ESC telemetry
// to the store, servo status for the log). The arming checks ask
// pre_arm_check().
//
// Mapping: servo i (0..15) is active when bit i of CAN_D1_PC_SRV_BM is set
// and output i carries a function above 0 that is not a motor; ESC i when
// bit i of CAN_D1_PC_ESC_BM is set and its motor function (33 + i below 8,
// 74 + i from 8) sits on an output. A device is present for 2000 ms after
// its last packet.

#include "can/HK_CANDriver.hpp"
#include "can/HK_PiccoloCAN_ESC.hpp"
#include "can/HK_PiccoloCAN_Servo.hpp"
#include "board_port/BinarySemaphore.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

#include <cstdint>

namespace HK_HAL {
class Semaphore;
}

class HK_PiccoloCAN : public HK_CANDriver {
public:
    static constexpr uint8_t MAX_DEVICES = 16;
    static constexpr uint32_t PRESENT_TIMEOUT_MS = 2000;
    static constexpr uint32_t THREAD_STACK = 4096;
    static constexpr uint32_t FRAME_DEADLINE_US = 1000;
    // The flag value write_frame() sends with.
    static constexpr uint16_t SEND_FLAGS = 2;

    HK_PiccoloCAN();
    ~HK_PiccoloCAN() override;
    HK_PiccoloCAN(const HK_PiccoloCAN &) = delete;
    HK_PiccoloCAN &operator=(const HK_PiccoloCAN &) = delete;

    static const HK_Param::GroupInfo var_info[];

    // The running driver: driver_index 0 while the manager runs protocol 4.
    static HK_PiccoloCAN *get_pcan(uint8_t driver_index);

    void init(uint8_t driver_index, bool enable_filters) override;
    bool add_interface(HK_HAL::CANIface *can_iface) override;

    // Main thread, from the output push: the active channels' pulses into
    // the device records, then the servo status records.
    void update();
    // False with the first reason (servos first, 1-based) in reason.
    bool pre_arm_check(char *reason, uint8_t reason_len);

    bool is_servo_present(uint8_t i, uint32_t timeout_ms = PRESENT_TIMEOUT_MS) const;
    bool is_esc_present(uint8_t i, uint32_t timeout_ms = PRESENT_TIMEOUT_MS) const;
    bool is_servo_enabled(uint8_t i) const;
    bool is_esc_enabled(uint8_t i) const;
    bool is_esc_hardware_inhibited(uint8_t i) const;

    // Waits until the interface can take frame or deadline_us passes, then
    // sends it; true when queued.
    bool write_frame(HK_HAL::CANFrame &frame, uint64_t deadline_us);
    // Waits up to deadline_us for a frame and reads it; true with one.
    bool read_frame(HK_HAL::CANFrame &frame, uint64_t deadline_us);

    // One tick of the thread after its 1 ms sleep begun at started_us:
    // rates, message counters, then every frame already received.
    void tick(uint64_t started_us);
    void send_esc_messages();
    void send_servo_messages();
    // Hands a received frame to the device it comes from; true when taken.
    bool handle_frame(const HK_HAL::CANFrame &frame);

    // The rates in force after clamping (Hz).
    int16_t esc_rate_hz() const { return _esc_rate_hz.get(); }
    int16_t servo_rate_hz() const { return _srv_rate_hz.get(); }

    HK_Int32 _esc_bm;      // CAN_D1_PC_ESC_BM: ESC 1 is bit 0
    HK_Int16 _esc_rate_hz; // CAN_D1_PC_ESC_RT, used as 1..500
    HK_Int32 _srv_bm;      // CAN_D1_PC_SRV_BM
    HK_Int16 _srv_rate_hz; // CAN_D1_PC_SRV_RT, used as 1..500

protected:
    // Starts the driver's thread; false when refused (benches run none).
    virtual bool start_thread(const char *name);

private:
    void loop();
    void clamp_rates();
    bool esc_active(uint8_t i) const;
    bool servo_active(uint8_t i) const;
    static int16_t motor_function(uint8_t i);
    bool armed() const;

    HK_PiccoloCAN_Servo _servos[MAX_DEVICES];
    HK_PiccoloCAN_ESC _escs[MAX_DEVICES];
    uint8_t _driver_index = 0;
    char _thread_name[16] = {};
    HK_HAL::CANIface *_iface = nullptr;
    ChibiOS::BinarySemaphore _event{false};
    HK_HAL::Semaphore *_lock = nullptr;
    bool _initialized = false;
    uint16_t _esc_counter = 0;
    uint16_t _srv_counter = 0;
};
