// Raw register access to the board's I2C and SPI devices
// (DEVICE_OP_READ / DEVICE_OP_WRITE), for ground-station tools that probe
// or tune a chip. See GCS_MAVLINK.hpp for the result codes.

#include "gcs/GCS_MAVLINK.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/I2CDeviceManager.hpp"
#include "hal/OwnPtr.hpp"
#include "hal/SPIDeviceManager.hpp"

#include <cstring>

namespace {

// I2C devices opened for a request: 400 kHz, 4 ms per transfer.
constexpr uint32_t DEVICE_OP_I2C_CLOCK_HZ = 400000;
constexpr uint32_t DEVICE_OP_I2C_TIMEOUT_MS = 4;
// Longest wait for the device's bus, ms.
constexpr uint32_t DEVICE_OP_SEMAPHORE_MS = 10;
// First register value meaning "no register: a raw transfer".
constexpr uint8_t DEVICE_OP_RAW = 255;
// Largest count either request may carry, and the size of the read handler's buffer: 128 passes,
// 129 is refused.
constexpr uint8_t DEVICE_OP_MAX_COUNT = 128;

// The device of a request; result ACCEPTED (0) or the code to reply.
HK_HAL::OwnPtr<HK_HAL::Device> open_device(uint8_t bustype, uint8_t bus, uint8_t address,
                                           const char (&busname_in)[40], uint8_t &result)
{
    HK_HAL::OwnPtr<HK_HAL::Device> dev;
    if (bustype == DEVICE_OP_BUSTYPE_I2C) {
        // With no I2C manager dev stays empty, and the test at the end of the function turns that
        // into DEVICE_OP_NO_DEVICE; the SPI branch works the same way.
        if (hal.i2c_mgr != nullptr) {
            dev = hal.i2c_mgr->get_device(bus, address, DEVICE_OP_I2C_CLOCK_HZ, false,
                                          DEVICE_OP_I2C_TIMEOUT_MS);
        }
    } else if (bustype == DEVICE_OP_BUSTYPE_SPI) {
        // The name field need not be terminated.
        char busname[sizeof(busname_in) + 1] = {};
        // All 40 bytes are copied, and the 41st, zeroed above, ends a name that fills the whole
        // field.
        memcpy(busname, busname_in, sizeof(busname_in));
        if (hal.spi != nullptr) {
            dev = hal.spi->get_device(busname);
        }
    } else {
        // Returning here keeps this code from being overwritten by the null test below, which
        // would report a missing device instead.
        result = GCS_MAVLINK::DEVICE_OP_UNKNOWN_BUS;
        return dev;
    }
    result = dev.get() == nullptr ? GCS_MAVLINK::DEVICE_OP_NO_DEVICE : 0;
    return dev;
}

} // namespace

// Each stage runs only while result is still 0, so the reply names the first thing that failed: an
// unknown bus with a count of 200 answers DEVICE_OP_UNKNOWN_BUS, not DEVICE_OP_COUNT_TOO_LARGE.
// Failures go through the same reply at the end as success does.
void GCS_MAVLINK::handle_device_op_read(const mavlink_message_t &msg)
{
    mavlink_device_op_read_t packet;
    mavlink_msg_device_op_read_decode(&msg, &packet);
    uint8_t data[DEVICE_OP_MAX_COUNT] = {};
    uint8_t regstart = packet.regstart;
    uint8_t result = 0;
    HK_HAL::OwnPtr<HK_HAL::Device> dev =
        open_device(packet.bustype, packet.bus, packet.address, packet.busname, result);
    // Has to come before the transfer, which is told to put packet.count bytes into the 128-byte
    // data array.
    if (result == 0 && packet.count > DEVICE_OP_MAX_COUNT) {
        result = DEVICE_OP_COUNT_TOO_LARGE;
    }
    if (result == 0) {
        HK_HAL::Semaphore *sem = dev->get_semaphore();
        // A device without a semaphore is reported like a bus that stayed taken for the whole
        // wait; neither path holds anything to give back.
        if (sem == nullptr || !sem->take(DEVICE_OP_SEMAPHORE_MS)) {
            result = DEVICE_OP_BUS_BUSY;
        } else {
            bool ok;
            if (packet.regstart == DEVICE_OP_RAW) {
                // A raw read sends no bytes first, and the reply then carries register 0 instead
                // of the 255 marker.
                ok = dev->transfer_bank(packet.bank, nullptr, 0, data, packet.count);
                regstart = 0;
            } else {
                ok = dev->read_bank_registers(packet.bank, packet.regstart, data, packet.count);
            }
            // Given back before ok is looked at, so a failed transfer releases the bus too.
            sem->give();
            if (!ok) {
                result = DEVICE_OP_TRANSFER_FAILED;
            }
        }
    }
    if (result != 0) {
        // A transfer that failed part way may have left bytes in data; the reply then carries
        // zeros, with a count of 0.
        memset(data, 0, sizeof(data));
    }
    if (!check_payload_size(MAVLINK_MSG_ID_DEVICE_OP_READ_REPLY_LEN)) {
        return;
    }
    (void)mavlink_msg_device_op_read_reply_send(_chan, packet.request_id, result, regstart,
                                                result == 0 ? packet.count : 0, data, packet.bank);
}

// Follows the same first-failure order as the read, with the armed check put in front so that a
// refused request doesn't even open the device.
void GCS_MAVLINK::handle_device_op_write(const mavlink_message_t &msg)
{
    mavlink_device_op_write_t packet;
    mavlink_msg_device_op_write_decode(&msg, &packet);
    uint8_t result = 0;
    if (is_armed()) {
        // A register write can stop a sensor the vehicle is driving on.
        result = DEVICE_OP_REFUSED_ARMED;
    }
    // Declared outside the stages because the transfer below still needs it; it stays empty when
    // the request was refused.
    HK_HAL::OwnPtr<HK_HAL::Device> dev;
    if (result == 0) {
        dev = open_device(packet.bustype, packet.bus, packet.address, packet.busname, result);
    }
    if (result == 0 && packet.count > DEVICE_OP_MAX_COUNT) {
        result = DEVICE_OP_COUNT_TOO_LARGE;
    }
    if (result == 0) {
        HK_HAL::Semaphore *sem = dev->get_semaphore();
        if (sem == nullptr || !sem->take(DEVICE_OP_SEMAPHORE_MS)) {
            result = DEVICE_OP_BUS_BUSY;
        } else {
            if (packet.regstart == DEVICE_OP_RAW) {
                if (!dev->transfer_bank(packet.bank, packet.data, packet.count, nullptr, 0)) {
                    result = DEVICE_OP_TRANSFER_FAILED;
                }
            } else {
                // Writes one register per data byte: regstart 16 with a count of 3 writes
                // registers 16, 17 and 18.
                for (uint8_t i = 0; i < packet.count; i++) {
                    if (!dev->write_bank_register(packet.bank, uint8_t(packet.regstart + i),
                                                  packet.data[i])) {
                        result = DEVICE_OP_TRANSFER_FAILED;
                        // The first failure ends the loop, but registers already written keep
                        // their new values, so a failed reply can mean a partly applied request.
                        break;
                    }
                }
            }
            sem->give();
        }
    }
    // By now the write has taken effect; without room the peer just gets no reply.
    if (!check_payload_size(MAVLINK_MSG_ID_DEVICE_OP_WRITE_REPLY_LEN)) {
        return;
    }
    (void)mavlink_msg_device_op_write_reply_send(_chan, packet.request_id, result);
}
