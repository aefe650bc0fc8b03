#include "bench/m4/HK_SysTick.hpp"

namespace {

// SysTick registers of the system control space.
constexpr uintptr_t SYST_CSR = 0xE000E010; // control and status
constexpr uintptr_t SYST_RVR = 0xE000E014; // reload value
constexpr uintptr_t SYST_CVR = 0xE000E018; // current value

constexpr uint32_t CSR_ENABLE = 1u << 0;
constexpr uint32_t CSR_CLKSOURCE_CORE = 1u << 2; // core clock, not the reference
constexpr uint32_t CSR_COUNTFLAG = 1u << 16;     // reached 0 since last read

volatile uint32_t &reg(uintptr_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

} // namespace

void HK_SysTick::start()
{
    reg(SYST_CSR) = 0;
    reg(SYST_RVR) = MAX_TICKS;
    reg(SYST_CVR) = 0; // any write clears the counter and COUNTFLAG
    reg(SYST_CSR) = CSR_ENABLE | CSR_CLKSOURCE_CORE;
    const uint32_t csr = reg(SYST_CSR); // reading clears COUNTFLAG once more
    (void)csr;
    // The counter sits at 0 until its first tick reloads it; then wait for
    // one more edge so the start phase is the same every time.
    uint32_t count;
    while ((count = reg(SYST_CVR)) == 0) {
    }
    while (reg(SYST_CVR) == count) {
    }
    _start_count = reg(SYST_CVR);
}

uint32_t HK_SysTick::elapsed_ticks(bool &wrapped) const
{
    const uint32_t now = reg(SYST_CVR);
    wrapped = (reg(SYST_CSR) & CSR_COUNTFLAG) != 0;
    return (_start_count - now) & MAX_TICKS;
}
