// The chip side of the USB device against a register model of the OTG_FS
// controller: start and an absent controller, enumeration with the
// board's descriptors (packets of 64 bytes, the zero-length packet, the
// address set before the status stage), an OUT data stage, stalls, and
// endpoint halts turned into STALL bits.
#include "board_port/usbcfg.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/usb/HK_OtgFsDevice.hpp"
#include "platform/usb/HK_SerialUSB.hpp"
#include "platform/usb/HK_OtgFsRegisters.hpp"
#include "sim/board/OtgFsModel.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The test's own board callbacks: the board's descriptors, a 64-byte
// string 9 (a short answer ending on a packet boundary), a class request
// 0x20 with a 7-byte data stage, and the events recorded. With a serial
// driver (tests run under the kernel) they also run its hooks, under the
// kernel lock as the board's do.
struct Board {
    static Board *self;
    SerialUSBDriver *sdu = nullptr;
    std::vector<usbevent_t> events;
    uint8_t coding[7] = {};
    bool coding_done = false;
    HK_OtgFsDevice *device = nullptr;
    uint8_t string64[64] = {};
    USBDescriptor string64_desc = {sizeof(string64), string64};
    USBEndpointConfig ep1 = {USB_EP_MODE_TYPE_BULK, 64, 64};

    static void event(USBDriver *usbp, usbevent_t e)
    {
        self->events.push_back(e);
        if (e == USB_EVENT_CONFIGURED) {
            usbp->epc[1] = &self->ep1;
            self->device->endpoint_enable(1, &self->ep1);
            if (self->sdu != nullptr) {
                chSysLockFromISR();
                sduConfigureHookI(self->sdu);
                chSysUnlockFromISR();
            }
        }
    }
    static const USBDescriptor *descriptor(USBDriver *usbp, uint8_t type, uint8_t index,
                                           uint16_t lang)
    {
        if (type == USB_DESCRIPTOR_STRING && index == 9) {
            return &self->string64_desc;
        }
        return ChibiOS::get_descriptor(usbp, type, index, lang);
    }
    static void coding_end(USBDriver *) { self->coding_done = true; }
    static bool requests(USBDriver *usbp)
    {
        if ((usbp->setup[0] & USB_RTYPE_TYPE_MASK) == USB_RTYPE_TYPE_CLASS &&
            usbp->setup[1] == 0x20) {
            usbSetupTransfer(usbp, self->coding, sizeof(self->coding), coding_end);
            return true;
        }
        return false;
    }
    static void sof(USBDriver *)
    {
        if (self->sdu != nullptr) {
            chSysLockFromISR();
            sduSOFHookI(self->sdu);
            chSysUnlockFromISR();
        }
    }
};
Board *Board::self = nullptr;

class OtgFsFixture : public ::testing::Test {
protected:
    sim::OtgFsModel model;
    HK_OtgFsDevice device{model};
    Board board;
    USBConfig config = {Board::event, Board::descriptor, Board::requests, Board::sof};
    USBDriver drv = {};

    void SetUp() override
    {
        Board::self = &board;
        board.device = &device;
        board.string64[0] = 64;
        board.string64[1] = USB_DESCRIPTOR_STRING;
        drv.config = &config;
        drv.state = USB_READY;
        drv.connected = true;
    }

    bool in_kernel = false;

    // The interrupt handler runs while the controller raises one: at once,
    // or under the kernel as an interrupt 1 µs ahead, waited for.
    void irq()
    {
        if (!in_kernel) {
            serve_pending();
            return;
        }
        HK_HostKernel::schedule_event(HK_HostKernel::now_us() + 1, "otg_fs",
                                      [this] { serve_pending(); });
        chThdSleepMicroseconds(10);
    }
    void serve_pending()
    {
        for (int i = 0; i < 100 && model.pending(); i++) {
            device.serve();
        }
    }

    void enumerate_reset()
    {
        ASSERT_TRUE(device.start(&drv));
        device.connect(true);
        model.bus_reset();
        irq();
    }

    // One control transfer as a host sends it. Returns false when the
    // device stalled it; in holds the IN data stage.
    bool control(uint8_t rtype, uint8_t request, uint16_t value, uint16_t index,
                 const Bytes &out_data, uint16_t in_length, Bytes &in)
    {
        const uint16_t wlength = (rtype & 0x80) != 0 ? in_length : uint16_t(out_data.size());
        const uint8_t setup[8] = {rtype,
                                  request,
                                  uint8_t(value),
                                  uint8_t(value >> 8),
                                  uint8_t(index),
                                  uint8_t(index >> 8),
                                  uint8_t(wlength),
                                  uint8_t(wlength >> 8)};
        in.clear();
        model.setup(setup);
        irq();
        for (size_t pos = 0; pos < out_data.size(); pos += 64) {
            const size_t n = std::min<size_t>(64, out_data.size() - pos);
            if (!model.out(0, &out_data[pos], n)) {
                return false;
            }
            irq();
        }
        if (model.in_stalled(0)) {
            return false;
        }
        if ((rtype & 0x80) != 0) {
            // Data packets until a short one (or wLength), then the status
            // stage: a zero-length OUT packet.
            Bytes packet;
            while (model.in(0, packet)) {
                irq();
                in.insert(in.end(), packet.begin(), packet.end());
                if (packet.size() < 64 || in.size() >= wlength) {
                    break;
                }
            }
            const bool status = model.out(0, nullptr, 0);
            irq();
            return status && !model.in_stalled(0);
        }
        // Status stage: a zero-length IN packet.
        Bytes zlp;
        const bool status = model.in(0, zlp);
        irq();
        return status && zlp.empty();
    }
};

TEST_F(OtgFsFixture, AbsentControllerLeavesThePortStopped)
{
    model.present = false;
    EXPECT_FALSE(device.start(&drv));
    EXPECT_FALSE(device.started());
    EXPECT_FALSE(model.powered);
    EXPECT_FALSE(model.irq_enabled);
    device.connect(true); // nothing to do, nothing breaks
    device.serve();
}

TEST_F(OtgFsFixture, StartLeavesADisconnectedFullSpeedDevice)
{
    ASSERT_TRUE(device.start(&drv));
    EXPECT_TRUE(model.powered);
    EXPECT_TRUE(model.irq_enabled);
    EXPECT_GE(model.delayed_us, 25000u);
    using namespace otgfs;
    EXPECT_EQ(model.reg(DCFG) & 3u, DCFG_DSPD_FULL);
    EXPECT_NE(model.reg(DCTL) & DCTL_SDIS, 0u);
    EXPECT_NE(model.reg(GUSBCFG) & GUSBCFG_FDMOD, 0u);
    EXPECT_NE(model.reg(GCCFG) & GCCFG_NOVBUSSENS, 0u);
    // FIFOs: receive 128 words, then the transmit FIFOs back to back.
    EXPECT_EQ(model.reg(GRXFSIZ), 128u);
    EXPECT_EQ(model.reg(DIEPTXF0), (32u << 16) | 128u);
    EXPECT_EQ(model.reg(DIEPTXF(1)), (64u << 16) | 160u);
    device.connect(true);
    EXPECT_EQ(model.reg(DCTL) & DCTL_SDIS, 0u);
}

TEST_F(OtgFsFixture, EnumerationThroughTheRegisters)
{
    enumerate_reset();
    ASSERT_EQ(board.events, std::vector<usbevent_t>{USB_EVENT_RESET});
    Bytes in;
    ASSERT_TRUE(control(0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, {}, 64, in));
    EXPECT_EQ(in,
              Bytes(ChibiOS::usb_device_descriptor_data, ChibiOS::usb_device_descriptor_data + 18));

    // SET_ADDRESS: in the controller before the status stage completes.
    const uint8_t set_address[8] = {0x00, USB_REQ_SET_ADDRESS, 5, 0, 0, 0, 0, 0};
    model.setup(set_address);
    irq();
    EXPECT_EQ((model.reg(otgfs::DCFG) >> 4) & 0x7Fu, 5u);
    Bytes zlp;
    ASSERT_TRUE(model.in(0, zlp));
    irq();
    EXPECT_TRUE(zlp.empty());
    EXPECT_EQ(drv.address, 5u);

    // 67 bytes in two packets, and cut to wLength 64 without a short one.
    ASSERT_TRUE(control(0x80, USB_REQ_GET_DESCRIPTOR, 0x0200, 0, {}, 255, in));
    EXPECT_EQ(in,
              Bytes(ChibiOS::usb_config_descriptor_data, ChibiOS::usb_config_descriptor_data + 67));
    ASSERT_TRUE(control(0x80, USB_REQ_GET_DESCRIPTOR, 0x0200, 0, {}, 64, in));
    EXPECT_EQ(in.size(), 64u);

    ASSERT_TRUE(control(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, {}, 0, in));
    EXPECT_EQ(drv.state, USB_ACTIVE);
    EXPECT_EQ(board.events.back(), USB_EVENT_CONFIGURED);
    using namespace otgfs;
    EXPECT_NE(model.reg(DIEPCTL(1)) & EPCTL_USBAEP, 0u);
    EXPECT_NE(model.reg(DOEPCTL(1)) & EPCTL_EPENA, 0u); // ready for the host's data
}

TEST_F(OtgFsFixture, ShortAnswerOnAPacketBoundaryEndsWithAZeroLengthPacket)
{
    enumerate_reset();
    Bytes in;
    const uint8_t get_string9[8] = {0x80, USB_REQ_GET_DESCRIPTOR, 9, 3, 0x09, 0x04, 255, 0};
    model.setup(get_string9);
    irq();
    Bytes first, second, third;
    ASSERT_TRUE(model.in(0, first));
    irq();
    ASSERT_TRUE(model.in(0, second));
    irq();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_TRUE(second.empty());
    EXPECT_FALSE(model.in(0, third)); // nothing more: the host's status stage is next
    EXPECT_TRUE(model.out(0, nullptr, 0));
    irq();
}

TEST_F(OtgFsFixture, OutDataStageReachesTheBoard)
{
    enumerate_reset();
    Bytes in;
    const Bytes coding = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};
    ASSERT_TRUE(control(0x21, 0x20, 0, 0, coding, 0, in));
    EXPECT_TRUE(board.coding_done);
    EXPECT_EQ(Bytes(board.coding, board.coding + 7), coding);
}

TEST_F(OtgFsFixture, RefusedRequestStallsEndpointZeroUntilTheNextSetup)
{
    enumerate_reset();
    Bytes in;
    EXPECT_FALSE(control(0x80, USB_REQ_GET_DESCRIPTOR, 0x0700, 0, {}, 64, in)); // no such type
    EXPECT_TRUE(model.in_stalled(0));
    EXPECT_TRUE(model.out_stalled(0));
    ASSERT_TRUE(control(0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, {}, 18, in));
    EXPECT_EQ(in.size(), 18u);
}

TEST_F(OtgFsFixture, EndpointHaltBecomesAStallAtTheNextFrame)
{
    enumerate_reset();
    Bytes in;
    ASSERT_TRUE(control(0x00, USB_REQ_SET_ADDRESS, 5, 0, {}, 0, in));
    ASSERT_TRUE(control(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, {}, 0, in));
    ASSERT_TRUE(control(0x02, USB_REQ_SET_FEATURE, 0, 0x81, {}, 0, in));
    ASSERT_TRUE(control(0x02, USB_REQ_SET_FEATURE, 0, 0x01, {}, 0, in));
    model.start_of_frame();
    irq();
    EXPECT_TRUE(model.in_stalled(1));
    EXPECT_TRUE(model.out_stalled(1));
    ASSERT_TRUE(control(0x02, USB_REQ_CLEAR_FEATURE, 0, 0x81, {}, 0, in));
    ASSERT_TRUE(control(0x02, USB_REQ_CLEAR_FEATURE, 0, 0x01, {}, 0, in));
    model.start_of_frame();
    irq();
    EXPECT_FALSE(model.in_stalled(1));
    EXPECT_FALSE(model.out_stalled(1));
}

TEST_F(OtgFsFixture, BulkDataBothWaysWithBackPressure)
{
    // The serial driver's input queue holds 256 bytes: four packets. The
    // fifth is taken off the bus but held while the queue is full, and the
    // host's sixth is NAKed; once the reader empties the queue, the next
    // frame delivers the held packet and re-arms the endpoint.
    SerialUSBDriver sdu = {};
    board.sdu = &sdu;
    const SerialUSBConfig scfg = {&drv, 1, 1, 2};
    std::vector<uint8_t> sent, received;
    bool sixth_nak = false, after_frame = false;
    Bytes in_packet;
    HK_HostKernel::Options o;
    o.duration_us = 1000000;
    HK_HostKernel::run(o, [&] {
        in_kernel = true;
        sduObjectInit(&sdu);
        sduStart(&sdu, &scfg);
        ASSERT_TRUE(device.start(&drv));
        device.connect(true);
        model.bus_reset();
        irq();
        Bytes in;
        ASSERT_TRUE(control(0x00, USB_REQ_SET_ADDRESS, 5, 0, {}, 0, in));
        ASSERT_TRUE(control(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, {}, 0, in));
        for (int p = 0; p < 5; p++) {
            uint8_t packet[64];
            for (int i = 0; i < 64; i++) {
                packet[i] = uint8_t(p * 64 + i);
            }
            ASSERT_TRUE(model.out(1, packet, 64)) << p;
            irq();
            sent.insert(sent.end(), packet, packet + 64);
        }
        const uint8_t sixth[1] = {0xEE};
        sixth_nak = !model.out(1, sixth, 1);
        uint8_t buf[512];
        size_t n = chnReadTimeout(&sdu.chn, buf, sizeof(buf), TIME_IMMEDIATE);
        received.assign(buf, buf + n);
        model.start_of_frame();
        irq();
        n = chnReadTimeout(&sdu.chn, buf, sizeof(buf), TIME_IMMEDIATE);
        received.insert(received.end(), buf, buf + n);
        after_frame = model.out(1, sixth, 1);
        irq();

        const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
        ASSERT_EQ(chnWriteTimeout(&sdu.chn, hello, sizeof(hello), TIME_IMMEDIATE), 5u);
        model.start_of_frame();
        irq();
        ASSERT_TRUE(model.in(1, in_packet));
        irq();
    });
    board.sdu = nullptr;
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(sixth_nak);
    EXPECT_TRUE(after_frame);
    EXPECT_EQ(in_packet, (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

} // namespace
