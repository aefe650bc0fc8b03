// The chip's USB controller under the driver's controller layer: an
// HK_OtgFsDevice over the OTG_FS registers at 0x50000000, its clock and
// pins (PA11, PA12 in alternate function 10) and its interrupt (vector
// 67, priority 14, under the kernel lock), and OTG_FS_IRQHandler, the
// vector table's entry for it. Arm build only.
#include "platform/usb/HK_OtgFsDevice.hpp"
#include "platform/usb/HK_OtgFsRegisters.hpp"
#include "platform/usb/HK_USBDriver.hpp"

#if defined(HK_TARGET_ARM)

#include <initializer_list>

namespace {

constexpr uint32_t RCC_AHB1ENR = 0x40023830;
constexpr uint32_t RCC_AHB2ENR = 0x40023834;
constexpr uint32_t RCC_AHB1ENR_GPIOAEN = 1u << 0;
constexpr uint32_t RCC_AHB2ENR_OTGFSEN = 1u << 7;
constexpr uint32_t GPIOA_BASE = 0x40020000;
constexpr uint32_t GPIO_MODER = 0x00;
constexpr uint32_t GPIO_OSPEEDR = 0x08;
constexpr uint32_t GPIO_AFRH = 0x24;
constexpr uint8_t USB_DM_PIN = 11;
constexpr uint8_t USB_DP_PIN = 12;
constexpr uint32_t AF_OTG_FS = 10;

constexpr uint32_t NVIC_ISER = 0xE000E100;
constexpr uint32_t NVIC_ICER = 0xE000E180;
constexpr uint32_t NVIC_IPR = 0xE000E400;
constexpr uint8_t OTG_FS_IRQ = 67;
constexpr uint8_t OTG_FS_IRQ_PRIORITY = 14;

// Volatile makes each access really happen, in program order. This matters most for the FIFO
// offsets, where a read or write moves data.
volatile uint32_t &mem32(uint32_t addr)
{
    return *reinterpret_cast<volatile uint32_t *>(addr);
}

class ChipOtgFsBus final : public HK_OtgFsBus {
public:
    uint32_t read(uint32_t offset) override { return mem32(otgfs::BASE + offset); }
    void write(uint32_t offset, uint32_t value) override { mem32(otgfs::BASE + offset) = value; }

    void power(bool on) override
    {
        // Only the controller's own clock stops. Port A's clock stays on, since other pins share
        // that port.
        if (!on) {
            mem32(RCC_AHB2ENR) &= ~RCC_AHB2ENR_OTGFSEN;
            return;
        }
        mem32(RCC_AHB1ENR) |= RCC_AHB1ENR_GPIOAEN;
        mem32(RCC_AHB2ENR) |= RCC_AHB2ENR_OTGFSEN;
        // Read back: the clock runs before the first register access.
        const uint32_t enabled = mem32(RCC_AHB2ENR);
        (void)enabled;
        volatile uint32_t &moder = mem32(GPIOA_BASE + GPIO_MODER);
        volatile uint32_t &speed = mem32(GPIOA_BASE + GPIO_OSPEEDR);
        volatile uint32_t &afrh = mem32(GPIOA_BASE + GPIO_AFRH);
        // Worked for pin 11: its mode and speed fields are bits 22 and 23, and its function field
        // in AFRH starts at bit 12. Pin 12 uses bits 24 and 25, and bit 16.
        for (uint8_t pin : {USB_DM_PIN, USB_DP_PIN}) {
            moder = (moder & ~(3u << (2 * pin))) | (2u << (2 * pin)); // alternate
            speed = speed | (3u << (2 * pin));                        // very high
            const uint32_t shift = 4u * (pin - 8u);
            afrh = (afrh & ~(0xFu << shift)) | (AF_OTG_FS << shift);
        }
    }

    void irq_enable(bool on) override
    {
        // The priority is set before the line is enabled, so no interrupt is taken at an older
        // one. The chip implements the upper four bits of the priority byte, hence the shift: 14
        // becomes 0xE0.
        if (on) {
            *reinterpret_cast<volatile uint8_t *>(NVIC_IPR + OTG_FS_IRQ) =
                uint8_t(OTG_FS_IRQ_PRIORITY << 4);
            // Interrupt 67 is bit 3 of the third register (67 / 32 = 2). Zeros have no effect, so
            // no read is needed first.
            mem32(NVIC_ISER + 4 * (OTG_FS_IRQ / 32)) = 1u << (OTG_FS_IRQ % 32);
        } else {
            mem32(NVIC_ICER + 4 * (OTG_FS_IRQ / 32)) = 1u << (OTG_FS_IRQ % 32);
        }
    }

    void delay_us(uint32_t us) override { chThdSleepMicroseconds(us); }
};

// Declared before the device, which keeps a reference to it; objects in one file are constructed
// in this order.
ChipOtgFsBus g_bus;
HK_OtgFsDevice g_device(g_bus);

} // namespace

// A failed start is not reported: the device stays stopped and its connect, endpoint_enable and
// serve calls return at once.
void hk_usb_port_start(USBDriver *usbp)
{
    (void)g_device.start(usbp);
}

void hk_usb_port_stop(USBDriver *usbp)
{
    (void)usbp;
    g_device.stop();
}

void hk_usb_port_connect(USBDriver *usbp, bool connected)
{
    (void)usbp;
    g_device.connect(connected);
}

void hk_usb_port_endpoint_enable(USBDriver *usbp, uint8_t ep, const USBEndpointConfig *epcp)
{
    (void)usbp;
    g_device.endpoint_enable(ep, epcp);
}

// The C linkage lets this definition replace the vector table's weak alias.
extern "C" void OTG_FS_IRQHandler()
{
    g_device.serve();
}

#endif // HK_TARGET_ARM
