#include "board_port/faults.hpp"

#include "board_port/BoardServices.hpp"
#include "board_port/Scheduler.hpp"
#include "board_port/Util.hpp"
#include "board_port/console_print.hpp"
#include "board_port/stack_usage.hpp"
#include "hal/InternalErrorReport.hpp"
#include "hal/HAL.hpp"
#include "hal/Util.hpp"
#include "platform/stm32/BoardRegisters.hpp"
#include "platform/stm32/BoardStop.hpp"

#include <cstring>

namespace {

struct FaultLine {
    HK_FaultKind kind;
    uint16_t line;
    bool memory_address; // the address comes from MMFAR instead of BFAR
};

const FaultLine FAULT_LINES[] = {
    {HK_FaultKind::HARD_FAULT, FAULT_LINE_HARD, false},
    {HK_FaultKind::USAGE_FAULT, FAULT_LINE_USAGE, false},
    {HK_FaultKind::MEMORY_FAULT, FAULT_LINE_MEMORY, true},
};

ChibiOS::Scheduler *board_scheduler()
{
    return static_cast<ChibiOS::Scheduler *>(hal.scheduler);
}

} // namespace

void save_fault_watchdog(uint16_t line, uint8_t fault_type, uint32_t fault_addr, uint32_t icsr,
                         uint32_t lr)
{
    ChibiOS::Scheduler *sched = board_scheduler();
    if (sched == nullptr || hal.util == nullptr) {
        return;
    }
    if (!sched->services().watchdog_option()) {
        return;
    }
    HK_HAL::Util::PersistentData &pd = hal.util->persistent_data;
    if (pd.fault_type == 0) {
        pd.fault_line = line;
        pd.fault_type = fault_type;
        pd.fault_addr = fault_addr;
        thread_t *tp = chThdGetSelfX();
        if (tp != nullptr) {
            pd.fault_thd_prio = tp->prio;
            static const char zero_name[sizeof(pd.thread_name4)] = {};
            if (memcmp(pd.thread_name4, zero_name, sizeof(zero_name)) == 0 && tp->name != nullptr) {
                hk_copy_thread_name(pd.thread_name4, sizeof(pd.thread_name4), tp->name);
            }
        }
        pd.fault_icsr = icsr;
        pd.fault_lr = lr;
    }
    static_cast<ChibiOS::Util *>(hal.util)->save_persistent_data();
}

// The fault record as one console line, written straight to the console
// mirror: nothing here may wait on a lock or a thread. Reads only the
// context, so it works before the static objects exist.
static void print_fault(const HK_FaultContext &ctx)
{
    char line[160];
    const thread_t *tp = ctx.thread;
    const char *name = tp != nullptr && tp->name != nullptr ? tp->name : "?";
    const int n = HK_HAL::Util::snprintf(
        line, sizeof line,
        "FAULT kind %u exception %u thread %.16s prio %u lr 0x%08x bfar 0x%08x mmfar 0x%08x icsr "
        "0x%08x\n",
        unsigned(ctx.kind), unsigned(ctx.ipsr), name, tp != nullptr ? unsigned(tp->prio) : 0u,
        unsigned(ctx.lr), unsigned(ctx.bfar), unsigned(ctx.mmfar), unsigned(ctx.icsr));
    if (n > 0) {
        hk_console_mirror(reinterpret_cast<const uint8_t *>(line),
                          size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
    }
}

void board_fault(const HK_FaultContext &ctx)
{
    print_fault(ctx);
    for (const FaultLine &f : FAULT_LINES) {
        if (f.kind == ctx.kind) {
            save_fault_watchdog(f.line, uint8_t(ctx.ipsr), f.memory_address ? ctx.mmfar : ctx.bfar,
                                ctx.icsr, ctx.lr);
        }
    }
    // NMI and pure virtual calls record nothing; every fault ends here.
    stm32::cpu_stop("fault");
}

void board_stack_overflow(thread_t *tp)
{
    const char *name = tp != nullptr ? chRegGetThreadNameX(tp) : nullptr;
    HK_HAL::InternalErrorReport::stack_overflow(name != nullptr ? name : "");
}

namespace {

void fault_hook(const HK_FaultContext &ctx)
{
    board_fault(ctx);
}

// The kernel stopped the system: its reason as one line on the console
// mirror (nothing else can run any more).
void halt_hook(const char *reason)
{
    static const char PREFIX[] = "HALT: ";
    hk_console_mirror(reinterpret_cast<const uint8_t *>(PREFIX), sizeof PREFIX - 1);
    const char *r = reason != nullptr ? reason : "";
    hk_console_mirror(reinterpret_cast<const uint8_t *>(r), strlen(r));
    hk_console_mirror(reinterpret_cast<const uint8_t *>("\n"), 1);
}

} // namespace

void install_fault_handlers()
{
    HK_KernelHooks hooks{};
    hooks.fault = &fault_hook;
    hooks.stack_overflow = &board_stack_overflow;
    hooks.system_halt = &halt_hook;
    hk_kernel_set_hooks(hooks);
}

#if defined(HK_TARGET_ARM)
// The processor's fault vectors. Each picks the stack the fault was
// stacked on and hands the frame to hk_fault_entry with its kind.
namespace {

constexpr uint32_t SCB_BFAR_ADDRESS = 0xE000ED38;
constexpr uint32_t SCB_MMFAR_ADDRESS = 0xE000ED34;
constexpr uint8_t STACKED_LR_WORD = 5;

uint32_t read32(uint32_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

} // namespace

extern "C" {
[[noreturn]] void hk_fault_entry(const uint32_t *frame, uint32_t kind);
// From the chip's start-up code: the static constructors have run.
extern bool hk_static_objects_built;

void hk_fault_entry(const uint32_t *frame, uint32_t kind)
{
    HK_FaultContext ctx{};
    ctx.kind = HK_FaultKind(kind);
    ctx.icsr = stm32::board_reg_read(stm32::BoardReg::SCB_ICSR);
    ctx.ipsr = ctx.icsr & stm32::SCB_ICSR_VECTACTIVE_MASK;
    ctx.bfar = read32(SCB_BFAR_ADDRESS);
    ctx.mmfar = read32(SCB_MMFAR_ADDRESS);
    ctx.lr = frame[STACKED_LR_WORD];
    ctx.thread = chThdGetSelfX();
    if (!hk_static_objects_built) {
        // Before the HAL object exists its fields are not pointers yet:
        // only the printed record, no persistent copy.
        print_fault(ctx);
        stm32::cpu_stop("fault");
    }
    board_fault(ctx);
}

#define HK_FAULT_VECTOR(name, kind)                                                                \
    __attribute__((naked)) void name()                                                             \
    {                                                                                              \
        __asm volatile("tst lr, #4\n"                                                              \
                       "ite eq\n"                                                                  \
                       "mrseq r0, msp\n"                                                           \
                       "mrsne r0, psp\n"                                                           \
                       "mov r1, %0\n"                                                              \
                       "b hk_fault_entry\n" ::"i"(kind));                                          \
    }

void HardFault_Handler();
void UsageFault_Handler();
void MemManage_Handler();
void NMI_Handler();
void __cxa_pure_virtual();
void system_halt_hook();

HK_FAULT_VECTOR(HardFault_Handler, unsigned(HK_FaultKind::HARD_FAULT))
HK_FAULT_VECTOR(UsageFault_Handler, unsigned(HK_FaultKind::USAGE_FAULT))
HK_FAULT_VECTOR(MemManage_Handler, unsigned(HK_FaultKind::MEMORY_FAULT))

void NMI_Handler()
{
    for (;;) {
    }
}

void __cxa_pure_virtual()
{
    for (;;) {
    }
}

void system_halt_hook() {}
}
#endif
