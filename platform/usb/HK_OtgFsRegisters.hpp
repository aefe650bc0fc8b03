// The STM32F405 full-speed USB OTG controller (OTG_FS) in device mode: the
// register offsets and bits the chip side of the USB driver uses, after
// the reference manual's OTG_FS chapter (core global, device and power
// and clock gating registers, and the data FIFOs).
//
// Offsets are from the controller's base address; every access is one
// 32-bit word. Used only by HK_OtgFsArm.cpp, which is compiled in the arm
// build; the header has no code, so the host build sees the same map.
#pragma once

#include <cstdint>

namespace otgfs {

constexpr uint32_t BASE = 0x50000000;

// Core global registers.
constexpr uint32_t GAHBCFG = 0x008;
constexpr uint32_t GUSBCFG = 0x00C;
constexpr uint32_t GRSTCTL = 0x010;
constexpr uint32_t GINTSTS = 0x014;
constexpr uint32_t GINTMSK = 0x018;
constexpr uint32_t GRXSTSP = 0x020;
constexpr uint32_t GRXFSIZ = 0x024;
constexpr uint32_t DIEPTXF0 = 0x028;
constexpr uint32_t GCCFG = 0x038;
constexpr uint32_t DIEPTXF(uint8_t ep)
{
    return 0x104 + 4u * (ep - 1u);
} // ep 1..3

// Device registers.
constexpr uint32_t DCFG = 0x800;
constexpr uint32_t DCTL = 0x804;
constexpr uint32_t DIEPMSK = 0x810;
constexpr uint32_t DOEPMSK = 0x814;
constexpr uint32_t DAINT = 0x818;
constexpr uint32_t DAINTMSK = 0x81C;
constexpr uint32_t DIEPCTL(uint8_t ep)
{
    return 0x900 + 0x20u * ep;
}
constexpr uint32_t DIEPINT(uint8_t ep)
{
    return 0x908 + 0x20u * ep;
}
constexpr uint32_t DIEPTSIZ(uint8_t ep)
{
    return 0x910 + 0x20u * ep;
}
constexpr uint32_t DTXFSTS(uint8_t ep)
{
    return 0x918 + 0x20u * ep;
}
constexpr uint32_t DOEPCTL(uint8_t ep)
{
    return 0xB00 + 0x20u * ep;
}
constexpr uint32_t DOEPINT(uint8_t ep)
{
    return 0xB08 + 0x20u * ep;
}
constexpr uint32_t DOEPTSIZ(uint8_t ep)
{
    return 0xB10 + 0x20u * ep;
}
constexpr uint32_t PCGCCTL = 0xE00;
// The push (IN endpoint ep) and pop (receive FIFO, any ep) window.
constexpr uint32_t FIFO(uint8_t ep)
{
    return 0x1000 + 0x1000u * ep;
}

// GAHBCFG
constexpr uint32_t GAHBCFG_GINTMSK = 1u << 0;
// GUSBCFG
constexpr uint32_t GUSBCFG_PHYSEL = 1u << 6;
constexpr uint32_t GUSBCFG_TRDT(uint32_t t)
{
    return (t & 0xF) << 10;
}
constexpr uint32_t GUSBCFG_TRDT_MASK = 0xFu << 10;
constexpr uint32_t GUSBCFG_FDMOD = 1u << 30;
// GRSTCTL
constexpr uint32_t GRSTCTL_CSRST = 1u << 0;
constexpr uint32_t GRSTCTL_RXFFLSH = 1u << 4;
constexpr uint32_t GRSTCTL_TXFFLSH = 1u << 5;
constexpr uint32_t GRSTCTL_TXFNUM_ALL = 0x10u << 6;
constexpr uint32_t GRSTCTL_AHBIDL = 1u << 31;
// GINTSTS / GINTMSK
constexpr uint32_t GINT_SOF = 1u << 3;
constexpr uint32_t GINT_RXFLVL = 1u << 4;
constexpr uint32_t GINT_USBSUSP = 1u << 11;
constexpr uint32_t GINT_USBRST = 1u << 12;
constexpr uint32_t GINT_ENUMDNE = 1u << 13;
constexpr uint32_t GINT_IEPINT = 1u << 18;
constexpr uint32_t GINT_OEPINT = 1u << 19;
constexpr uint32_t GINT_SRQINT = 1u << 30;
constexpr uint32_t GINT_WKUPINT = 1u << 31;
// GRXSTSP (device mode)
constexpr uint32_t GRXSTSP_EPNUM(uint32_t v)
{
    return v & 0xF;
}
constexpr uint32_t GRXSTSP_BCNT(uint32_t v)
{
    return (v >> 4) & 0x7FF;
}
constexpr uint32_t GRXSTSP_PKTSTS(uint32_t v)
{
    return (v >> 17) & 0xF;
}
constexpr uint32_t PKTSTS_OUT_DATA = 2;
constexpr uint32_t PKTSTS_SETUP_DATA = 6;
// GCCFG
constexpr uint32_t GCCFG_PWRDWN = 1u << 16;
constexpr uint32_t GCCFG_NOVBUSSENS = 1u << 21;
// DCFG
constexpr uint32_t DCFG_DSPD_FULL = 3u << 0;
constexpr uint32_t DCFG_DAD(uint32_t a)
{
    return (a & 0x7F) << 4;
}
constexpr uint32_t DCFG_DAD_MASK = 0x7Fu << 4;
// DCTL
constexpr uint32_t DCTL_RWUSIG = 1u << 0;
constexpr uint32_t DCTL_SDIS = 1u << 1;
constexpr uint32_t DCTL_CGINAK = 1u << 8;
// DIEPMSK / DOEPMSK and DIEPINTx / DOEPINTx
constexpr uint32_t EPINT_XFRC = 1u << 0;
constexpr uint32_t DOEPINT_STUP = 1u << 3;
// DIEPCTLx / DOEPCTLx
constexpr uint32_t EPCTL_MPSIZ(uint32_t n)
{
    return n & 0x7FF;
}
constexpr uint32_t EPCTL_USBAEP = 1u << 15;
constexpr uint32_t EPCTL_EPTYP(uint32_t t)
{
    return (t & 3) << 18;
}
constexpr uint32_t EPCTL_STALL = 1u << 21;
constexpr uint32_t EPCTL_TXFNUM(uint32_t f)
{
    return (f & 0xF) << 22;
}
constexpr uint32_t EPCTL_CNAK = 1u << 26;
constexpr uint32_t EPCTL_SNAK = 1u << 27;
constexpr uint32_t EPCTL_SD0PID = 1u << 28;
constexpr uint32_t EPCTL_EPENA = 1u << 31;
// DIEPTSIZx / DOEPTSIZx
constexpr uint32_t TSIZ_XFRSIZ(uint32_t n)
{
    return n & 0x7FFFF;
}
constexpr uint32_t TSIZ_PKTCNT(uint32_t n)
{
    return (n & 0x3FF) << 19;
}
constexpr uint32_t DOEPTSIZ0_STUPCNT(uint32_t n)
{
    return (n & 3) << 29;
}

// FIFO RAM: 320 words in all. Receive 128, endpoint 0 IN 32 (two
// packets), bulk IN 64, interrupt IN 16, the spare endpoint 16.
constexpr uint32_t RX_FIFO_WORDS = 128;
constexpr uint32_t TX_FIFO_WORDS[4] = {32, 64, 16, 16};

} // namespace otgfs
