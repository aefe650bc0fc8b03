// GCS: the transparent serial passthrough. The serial manager's
// SERIAL_PASS1 / SERIAL_PASS2 name two ports; while both are set, every
// byte received on one is sent on the other (a configuration tool on the
// USB console talking straight to a receiver on a serial port). The main
// thread starts and ends it; the 1 kHz timer thread moves the bytes, with
// both ports locked by PASSTHRU_LOCK_KEY so that no protocol reads or
// writes them meanwhile. SERIAL_PASSTIMO ends it when the first port has
// been silent that long, so a forgotten passthrough gives the ports back.

#include "gcs/GCS.hpp"

#include "core/mainloop/HK_SerialManager.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/Scheduler.hpp"
#include "hal/WithSemaphore.hpp"

namespace {

constexpr uint32_t MS_PER_S = 1000;

// Copies up to GCS::PASSTHRU_CHUNK bytes from one locked port to the
// other, as many as the receiving side has room for; the count moved.
uint32_t copy_chunk(HK_HAL::UARTDriver &from, HK_HAL::UARTDriver &to)
{
    uint8_t buf[GCS::PASSTHRU_CHUNK];
    const uint32_t space = to.txspace();
    const uint16_t want = uint16_t(space < GCS::PASSTHRU_CHUNK ? space : GCS::PASSTHRU_CHUNK);
    if (want == 0) {
        return 0;
    }
    const ssize_t got = from.read_locked(buf, want, GCS::PASSTHRU_LOCK_KEY);
    if (got <= 0) {
        return 0;
    }
    return uint32_t(to.write_locked(buf, size_t(got), GCS::PASSTHRU_LOCK_KEY));
}

} // namespace

void GCS::update_passthru()
{
    HK_SerialManager *serial = HK::serialmanager();
    if (serial == nullptr) {
        return;
    }
    WITH_SEMAPHORE(_passthru.sem);
    HK_HAL::UARTDriver *port1 = nullptr;
    HK_HAL::UARTDriver *port2 = nullptr;
    uint8_t timeout_s = 0;
    uint32_t baud1 = 0;
    uint32_t baud2 = 0;
    const bool configured = serial->get_passthru(port1, port2, timeout_s, baud1, baud2);
    const uint32_t now_ms = HK_HAL::millis();
    if (configured && !_passthru.enabled) {
        _passthru.port1 = port1;
        _passthru.port2 = port2;
        _passthru.start_ms = now_ms != 0 ? now_ms : 1; // 0 means "reopened"
        _passthru.last_port1_data_ms = now_ms;
        _passthru.timeout_s = timeout_s;
        _passthru.baud1 = baud1;
        _passthru.baud2 = baud2;
        _passthru.enabled = true;
        send_text(MAV_SEVERITY_INFO, "Passthru enabled");
        if (!_passthru.timer_installed && hal.scheduler != nullptr) {
            _passthru.timer_installed = true;
            hal.scheduler->register_timer_process(FUNCTOR_BIND_MEMBER(&GCS::passthru_timer, void));
        }
        return;
    }
    if (!_passthru.enabled) {
        return;
    }
    if (_passthru.timeout_s != 0 &&
        now_ms - _passthru.last_port1_data_ms > uint32_t(_passthru.timeout_s) * MS_PER_S) {
        end_passthru();
        serial->disable_passthru();
        send_text(MAV_SEVERITY_INFO, "Passthru timed out");
    } else if (!configured) {
        end_passthru();
        send_text(MAV_SEVERITY_INFO, "Passthru disabled");
    }
}

void GCS::end_passthru()
{
    _passthru.enabled = false;
    (void)_passthru.port1->lock_port(0, 0);
    (void)_passthru.port2->lock_port(0, 0);
    _passthru.port1->begin(_passthru.baud1);
    _passthru.port2->begin(_passthru.baud2);
}

void GCS::passthru_timer()
{
    if (_passthru.sem != nullptr && !_passthru.sem->take_nonblocking()) {
        return; // the main thread is changing the state; next tick
    }
    if (_passthru.enabled) {
        HK_HAL::UARTDriver &p1 = *_passthru.port1;
        HK_HAL::UARTDriver &p2 = *_passthru.port2;
        const uint32_t now_ms = HK_HAL::millis();
        bool run = true;
        if (_passthru.start_ms != 0) {
            if (now_ms - _passthru.start_ms < PASSTHRU_SETTLE_MS) {
                run = false;
            } else {
                _passthru.start_ms = 0;
                (void)p1.lock_port(PASSTHRU_LOCK_KEY, PASSTHRU_LOCK_KEY);
                (void)p2.lock_port(PASSTHRU_LOCK_KEY, PASSTHRU_LOCK_KEY);
                p1.begin_locked(_passthru.baud1, 0, 0, PASSTHRU_LOCK_KEY);
                p2.begin_locked(_passthru.baud2, 0, 0, PASSTHRU_LOCK_KEY);
            }
        }
        if (run) {
            // A USB host that changes its port's rate means the device on
            // the other side should talk at that rate too.
            const uint32_t usb1 = p1.get_usb_baud();
            if (usb1 != 0 && usb1 != _passthru.baud2) {
                _passthru.baud2 = usb1;
                p2.begin_locked(usb1, 0, 0, PASSTHRU_LOCK_KEY);
            }
            const uint32_t usb2 = p2.get_usb_baud();
            if (usb2 != 0 && usb2 != _passthru.baud1) {
                _passthru.baud1 = usb2;
                p1.begin_locked(usb2, 0, 0, PASSTHRU_LOCK_KEY);
            }
            if (copy_chunk(p1, p2) > 0) {
                _passthru.last_port1_data_ms = now_ms;
            }
            (void)copy_chunk(p2, p1);
        }
    }
    if (_passthru.sem != nullptr) {
        (void)_passthru.sem->give();
    }
}
