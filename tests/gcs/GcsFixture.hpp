#pragma once
// A front end with one link on serial 0 over a fake port: the port keeps
// what is written, holds bytes for the link to read, and reports a
// settable transmit space. The link's vehicle slots are fixed (system 1,
// ground station 255, Manual, active, no telemetry delay).

#include "core/mainloop/HK_SerialManager.hpp"
#include "gcs/GCS.hpp"
#include "gcs/GCS_MAVLINK.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace gcs_test {

// A port with plenty of room that keeps what is written.
class CapturePort : public Empty::UARTDriver {
public:
    std::string bytes;
    std::vector<uint8_t> rx;
    size_t rx_pos = 0;
    uint32_t space = 4096;
    uint32_t txspace() override { return space; }
    bool is_initialized() override { return true; }
    // The line's rate as the port states it (0: the base class's), and
    // the transmit sizes each open asked for.
    uint32_t bandwidth = 0;
    std::vector<uint16_t> tx_asked;
    uint32_t bw_in_bytes_per_second() const override
    {
        return bandwidth != 0 ? bandwidth : Empty::UARTDriver::bw_in_bytes_per_second();
    }

protected:
    void _begin(uint32_t, uint16_t, uint16_t tx_space) override
    {
        tx_asked.push_back(tx_space);
        if (tx_space > space) {
            space = tx_space;
        }
    }
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        bytes.append(reinterpret_cast<const char *>(buffer), size);
        return size;
    }
    ssize_t _read(uint8_t *buffer, uint16_t count) override
    {
        uint16_t n = 0;
        while (n < count && rx_pos < rx.size()) {
            buffer[n++] = rx[rx_pos++];
        }
        return n;
    }
    uint32_t _available() override { return uint32_t(rx.size() - rx_pos); }
};

class TestLink : public GCS_MAVLINK {
public:
    using GCS_MAVLINK::convert_COMMAND_LONG_to_COMMAND_INT;
    using GCS_MAVLINK::GCS_MAVLINK;
    using GCS_MAVLINK::last_signing_save_ms;
    using GCS_MAVLINK::manual_override;
    using GCS_MAVLINK::signing_streams;
    // The port's serial protocol (1 sends MAVLink 1 for good).
    void set_protocol(uint8_t protocol) { _protocol = protocol; }
    bool enforce = false;

    // The owners' seams, as a vehicle that has them would answer; by
    // default none of them exists.
    bool owners = false;      // home, arming, compass and pre-arm answer
    bool owner_answer = true; // what they answer when they exist
    bool have_home = false;
    bool have_origin = false;
    Location home, origin;
    std::vector<std::string> calls; // each owner call, in order

protected:
    bool set_home_to_current_location(bool lock) override
    {
        calls.push_back(std::string("home here") + (lock ? " locked" : ""));
        return owners && owner_answer;
    }
    bool set_home(const Location &loc, bool lock) override
    {
        calls.push_back("home " + std::to_string(loc.lat) + " " + std::to_string(loc.lng) + " " +
                        std::to_string(loc.alt) + (lock ? " locked" : ""));
        return owners && owner_answer;
    }
    bool get_home_location(Location &loc) const override
    {
        loc = home;
        return have_home;
    }
    bool get_origin_location(Location &loc) const override
    {
        loc = origin;
        return have_origin;
    }
    bool arm_vehicle(bool do_checks) override
    {
        calls.push_back(do_checks ? "arm" : "arm forced");
        return owners && owner_answer;
    }
    bool disarm_vehicle(bool do_checks) override
    {
        calls.push_back(do_checks ? "disarm" : "disarm forced");
        return owners && owner_answer;
    }
    bool run_prearm_checks() override { return owners; }
    void handle_manual_control_axes(const mavlink_manual_control_t &packet,
                                    uint32_t tnow_ms) override
    {
        calls.push_back("manual " + std::to_string(packet.y) + " " + std::to_string(packet.z) +
                        " at " + std::to_string(tnow_ms));
    }
    bool compass_force_calibration_valid() override { return owners && owner_answer; }

    uint8_t sysid_my_gcs() const override { return 255; }
    bool sysid_enforce() const override { return enforce; }
    uint8_t base_mode() const override { return 65; }
    uint8_t vehicle_system_status() const override { return MAV_STATE_ACTIVE; }
    uint32_t telem_delay() const override { return 0; }
};

class TestGCS : public GCS {
public:
    uint32_t custom_mode() const override { return 0; }
    uint8_t frame_type() const override { return 10; }
    GCS_MAVLINK *chan(uint8_t i) override { return i < num_gcs() ? links[i] : nullptr; }
    const GCS_MAVLINK *chan(uint8_t i) const override { return i < num_gcs() ? links[i] : nullptr; }
    uint8_t sysid_this_mav() const override { return 1; }
    GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params,
                                         HK_HAL::UARTDriver &uart) override
    {
        links[num_gcs()] = new TestLink(params, uart);
        return links[num_gcs()];
    }
    ~TestGCS() override
    {
        for (uint8_t i = 0; i < num_gcs(); i++) {
            delete links[i];
        }
    }
    GCS_MAVLINK *links[MAX_LINKS] = {};
};

class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_test::reset();
        saved = HK_HAL::get_HAL_mutable().serial_array[0];
        HK_HAL::get_HAL_mutable().serial_array[0] = &port;
        store.add_group("SERIAL", &sm, HK_SerialManager::var_info, 1);
        add_groups();
        store.start();
        front.reset(new TestGCS());
        front->init();
        front->setup_console();
        ASSERT_EQ(front->num_gcs(), 1);
        port.bytes.clear(); // the start bytes
    }
    // A test's own parameter groups, registered before the store starts.
    virtual void add_groups() {}
    void TearDown() override
    {
        front.reset();
        HK_HAL::get_HAL_mutable().serial_array[0] = saved;
    }

    // The frames written to the port, read by the runtime's parser on a
    // channel no link uses.
    std::vector<mavlink_message_t> sent_frames()
    {
        std::vector<mavlink_message_t> out;
        mavlink_reset_channel_status(MAVLINK_COMM_4);
        mavlink_message_t msg;
        for (char c : port.bytes) {
            if (mavlink_parse_char(MAVLINK_COMM_4, uint8_t(c), &msg) == MAVLINK_FRAMING_OK) {
                out.push_back(msg);
            }
        }
        return out;
    }
    std::vector<mavlink_statustext_t> sent_texts()
    {
        std::vector<mavlink_statustext_t> out;
        for (const mavlink_message_t &msg : sent_frames()) {
            if (msg.msgid == MAVLINK_MSG_ID_STATUSTEXT) {
                mavlink_statustext_t t;
                mavlink_msg_statustext_decode(&msg, &t);
                out.push_back(t);
            }
        }
        return out;
    }
    // Queues a frame of msgid (payload from record, max_len bytes) as if
    // sent by sysid/compid for the link to read.
    void receive(uint32_t msgid, const uint8_t *payload, uint8_t sysid = 255, uint8_t compid = 190)
    {
        const mavlink_msg_entry_t *e = mavlink_get_msg_entry(msgid);
        ASSERT_NE(e, nullptr);
        mavlink_message_t msg = {};
        msg.msgid = msgid;
        memcpy(msg.payload, payload, e->max_msg_len);
        mavlink_get_channel_status(MAVLINK_COMM_3)->flags = 0;
        ASSERT_NE(mavlink_finalize_message_chan(&msg, sysid, compid, MAVLINK_COMM_3, e->min_msg_len,
                                                e->max_msg_len, e->crc_extra),
                  0);
        uint8_t wire[MAVLINK_MAX_PACKET_LEN];
        const uint16_t n = mavlink_msg_to_send_buffer(wire, &msg);
        port.rx.insert(port.rx.end(), wire, wire + n);
    }
    TestLink &link() { return *static_cast<TestLink *>(front->links[0]); }

    CapturePort port;
    HK_HAL::UARTDriver *saved = nullptr;
    HK_SerialManager sm;
    mainloop_test::ParamStore store;
    std::unique_ptr<TestGCS> front;
};

} // namespace gcs_test
