// GCS_MAVLINK: the serial tunnel (SERIAL_CONTROL). A ground station writes
// bytes to one of the board's serial ports and reads back what the device
// on it answers, for instance to talk to a GPS receiver's configuration
// tool through the telemetry link. The tunnel runs in the main thread, so
// it is bounded: one message holds the main thread at most
// SERIAL_CONTROL_HOLD_MAX_MS in all (waiting for transmit space and for
// the answer together), far below the stall monitor's limit, and it is
// ignored while armed, when the port it would take may be steering the
// vehicle's navigation.
//
// Exclusive use: a MAVLink link on the port is locked (it neither reads
// nor sends) and a GPS driver leaves its port alone, until a later
// SERIAL_CONTROL for the same device without the exclusive flag.

#include "gcs/GCS_MAVLINK.hpp"

#include "core/mainloop/HK_SerialManager.hpp"
#include "gcs/GCS.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/Scheduler.hpp"
#include "sensors/gps/HK_GPS.hpp"

namespace {

// Devices (the MAVLink SERIAL_CONTROL_DEV numbers this board has).
constexpr uint8_t DEV_TELEM1 = 0;
constexpr uint8_t DEV_TELEM2 = 1;
constexpr uint8_t DEV_GPS1 = 2;
constexpr uint8_t DEV_GPS2 = 3;
constexpr uint8_t DEV_SERIAL0 = 100;
constexpr uint8_t DEV_SERIAL9 = 109;
// The GPS receivers' fixed board ports.
constexpr uint8_t GPS1_SERIAL = 3;
// Largest data block of a SERIAL_CONTROL frame.
constexpr uint8_t DATA_MAX = 70;
// Sleep steps while waiting, ms.
constexpr uint16_t WRITE_STEP_MS = 5;
constexpr uint16_t READ_STEP_MS = 1;

// What is left of the main-thread budget of one message; every sleep of
// the tunnel is charged here.
struct HoldBudget {
    uint32_t left_ms = GCS_MAVLINK::SERIAL_CONTROL_HOLD_MAX_MS;
    // Sleeps step_ms when the budget still holds it; false (no sleep)
    // once it is spent.
    bool sleep(uint16_t step_ms)
    {
        if (left_ms < step_ms) {
            left_ms = 0;
            return false;
        }
        left_ms -= step_ms;
        if (hal.scheduler != nullptr) {
            hal.scheduler->delay(step_ms);
        }
        return true;
    }
};

// Writes all of data, waiting for transmit space in 5 ms steps while the
// budget lasts (blocking), or writes once.
void write_data(HK_HAL::UARTDriver &port, const uint8_t *data, uint8_t count, bool blocking,
                HoldBudget &budget)
{
    if (!blocking) {
        (void)port.write(data, count);
        return;
    }
    uint8_t done = 0;
    while (done < count) {
        const uint32_t space = port.txspace();
        const uint8_t want = uint8_t(count - done);
        const size_t n = space == 0 ? 0 : port.write(data + done, space < want ? space : want);
        done = uint8_t(done + n);
        if (done < count && !budget.sleep(WRITE_STEP_MS)) {
            return; // the rest is dropped: the main thread cannot wait longer
        }
    }
}

} // namespace

bool GCS_MAVLINK::serial_control_port(uint8_t device, bool exclusive, HK_HAL::UARTDriver *&port)
{
    port = nullptr;
    GCS *front = gcs_ptr();
    if (device == DEV_TELEM1 || device == DEV_TELEM2) {
        GCS_MAVLINK *link = front != nullptr ? front->chan(uint8_t(device + 1)) : nullptr;
        if (link == nullptr) {
            return false;
        }
        link->set_locked(exclusive);
        port = &link->_port;
        return true;
    }
    if (device == DEV_GPS1 || device == DEV_GPS2) {
        port = hal.serial(uint8_t(GPS1_SERIAL + device - DEV_GPS1));
        if (port == nullptr) {
            return false;
        }
        if (HK_GPS *gps = HK_GPS::get_singleton()) {
            gps->lock_port(uint8_t(device - DEV_GPS1), exclusive);
        }
        return true;
    }
    if (device >= DEV_SERIAL0 && device <= DEV_SERIAL9) {
        HK_SerialManager *serial = HK::serialmanager();
        port =
            serial != nullptr ? serial->get_serial_by_id(uint8_t(device - DEV_SERIAL0)) : nullptr;
        if (port == nullptr) {
            return false;
        }
        for (uint8_t i = 0; front != nullptr && i < front->num_gcs(); i++) {
            GCS_MAVLINK *link = front->chan(i);
            if (link != nullptr && &link->_port == port) {
                link->set_locked(exclusive);
            }
        }
        return true;
    }
    // The shell (10) has no stream on this board; other numbers name nothing.
    return false;
}

void GCS_MAVLINK::handle_serial_control(const mavlink_message_t &msg)
{
    if (is_armed()) {
        return;
    }
    mavlink_serial_control_t packet;
    mavlink_msg_serial_control_decode(&msg, &packet);
    if ((packet.flags & SERIAL_CONTROL_FLAG_REPLY) != 0) {
        return;
    }
    const bool exclusive = (packet.flags & SERIAL_CONTROL_FLAG_EXCLUSIVE) != 0;
    const bool blocking = (packet.flags & SERIAL_CONTROL_FLAG_BLOCKING) != 0;
    HK_HAL::UARTDriver *port = nullptr;
    if (!serial_control_port(packet.device, exclusive, port)) {
        return;
    }
    if (exclusive) {
        port->set_flow_control(HK_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    }
    if (packet.baudrate != 0) {
        port->begin(packet.baudrate);
    }
    HoldBudget budget;
    const uint8_t count = packet.count < DATA_MAX ? packet.count : DATA_MAX;
    if (count > 0) {
        write_data(*port, packet.data, count, blocking, budget);
    }
    if ((packet.flags & SERIAL_CONTROL_FLAG_RESPOND) == 0) {
        return;
    }
    uint32_t timeout_ms = packet.timeout < budget.left_ms ? packet.timeout : budget.left_ms;
    for (;;) {
        while (timeout_ms > 0 && port->available() < DATA_MAX && budget.sleep(READ_STEP_MS)) {
            timeout_ms -= READ_STEP_MS;
        }
        uint8_t data[DATA_MAX] = {};
        const uint32_t avail = port->available();
        const uint16_t want = uint16_t(avail < DATA_MAX ? avail : DATA_MAX);
        const ssize_t got = want > 0 ? port->read(data, want) : 0;
        const uint8_t n = got > 0 ? uint8_t(got) : 0;
        if (n == 0 && !blocking) {
            return;
        }
        const uint16_t room = uint16_t(packet_overhead() + SERIAL_CONTROL_ROOM);
        while (txspace() < room) {
            out_of_space_to_send();
            if (!blocking || !budget.sleep(READ_STEP_MS)) {
                return;
            }
        }
        (void)mavlink_msg_serial_control_send(_chan, packet.device, SERIAL_CONTROL_FLAG_REPLY,
                                              uint16_t(timeout_ms), packet.baudrate, n, data,
                                              msg.sysid, msg.compid);
        if ((packet.flags & SERIAL_CONTROL_FLAG_MULTI) == 0 || n == 0) {
            return;
        }
        if (blocking && !budget.sleep(READ_STEP_MS)) {
            return;
        }
    }
}
