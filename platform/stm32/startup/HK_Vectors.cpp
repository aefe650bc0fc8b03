// The STM32F405's vector table: the processor's exceptions and its 82
// interrupts, in the order of the reference manual's vector table. Every
// handler the firmware does not define is a weak alias of the unhandled
// interrupt handler, so each driver (DMA, the system timer, USB, CAN ...)
// links with or without the others. The EXTI and CAN vectors are glue to
// the pad and CAN drivers' entry points.
#if defined(HK_TARGET_ARM)

#include "platform/kernel/HK_Kernel.hpp"

#include <cstdint>

extern "C" {

// Declared as an array so that the bare name yields the symbol's address. That address is the
// value wanted for slot 0 of the table; nothing here reads through it.
extern uint32_t __isr_stack_end[];
// The processor jumps here through slot 1 after it has loaded the stack pointer from slot 0. It
// has no weak default, so a link without a definition fails.
void Reset_Handler();
void hk_unhandled_irq();
// Both bounds are inclusive EXTI line numbers: a vector that serves one line passes it twice, a
// shared vector passes its whole range.
void hk_exti_dispatch(uint8_t first, uint8_t last);
void hk_can1_tx_irq();
void hk_can1_rx0_irq();
void hk_can1_rx1_irq();

// An alias needs its target defined in the same translation unit under the unmangled name, which
// is why hk_unhandled_irq has its body below and everything sits inside extern "C". Being weak,
// the alias gives way at link time to a normal definition of the same name in another object.
#define HK_DEFAULT_HANDLER __attribute__((weak, alias("hk_unhandled_irq")))

// To take over a vector, a driver defines the same name with C linkage. A misspelt or C++-mangled
// name still links, but the slot keeps the default and the first such interrupt halts the system.
void NMI_Handler() HK_DEFAULT_HANDLER;
void HardFault_Handler() HK_DEFAULT_HANDLER;
void MemManage_Handler() HK_DEFAULT_HANDLER;
void BusFault_Handler() HK_DEFAULT_HANDLER;
void UsageFault_Handler() HK_DEFAULT_HANDLER;
void SVC_Handler() HK_DEFAULT_HANDLER;
void DebugMon_Handler() HK_DEFAULT_HANDLER;
void PendSV_Handler() HK_DEFAULT_HANDLER;
void SysTick_Handler() HK_DEFAULT_HANDLER;
void WWDG_IRQHandler() HK_DEFAULT_HANDLER;
void PVD_IRQHandler() HK_DEFAULT_HANDLER;
void TAMP_STAMP_IRQHandler() HK_DEFAULT_HANDLER;
void RTC_WKUP_IRQHandler() HK_DEFAULT_HANDLER;
void FLASH_IRQHandler() HK_DEFAULT_HANDLER;
void RCC_IRQHandler() HK_DEFAULT_HANDLER;
// EXTI0 to EXTI4 carry no default because their bodies are below: a function cannot be both an
// alias and defined in one file. Adding glue here for another vector means taking the macro off
// its declaration first.
void EXTI0_IRQHandler();
void EXTI1_IRQHandler();
void EXTI2_IRQHandler();
void EXTI3_IRQHandler();
void EXTI4_IRQHandler();
void DMA1_Stream0_IRQHandler() HK_DEFAULT_HANDLER;
void DMA1_Stream1_IRQHandler() HK_DEFAULT_HANDLER;
void DMA1_Stream2_IRQHandler() HK_DEFAULT_HANDLER;
void DMA1_Stream3_IRQHandler() HK_DEFAULT_HANDLER;
void DMA1_Stream4_IRQHandler() HK_DEFAULT_HANDLER;
void DMA1_Stream5_IRQHandler() HK_DEFAULT_HANDLER;
void DMA1_Stream6_IRQHandler() HK_DEFAULT_HANDLER;
void ADC_IRQHandler() HK_DEFAULT_HANDLER;
void CAN1_TX_IRQHandler();
void CAN1_RX0_IRQHandler();
void CAN1_RX1_IRQHandler();
// Unlike the other three CAN1 vectors this one has no glue, so enabling it in the NVIC without a
// handler elsewhere leads to the halt.
void CAN1_SCE_IRQHandler() HK_DEFAULT_HANDLER;
void EXTI9_5_IRQHandler();
void TIM1_BRK_TIM9_IRQHandler() HK_DEFAULT_HANDLER;
void TIM1_UP_TIM10_IRQHandler() HK_DEFAULT_HANDLER;
void TIM1_TRG_COM_TIM11_IRQHandler() HK_DEFAULT_HANDLER;
void TIM1_CC_IRQHandler() HK_DEFAULT_HANDLER;
void TIM2_IRQHandler() HK_DEFAULT_HANDLER;
void TIM3_IRQHandler() HK_DEFAULT_HANDLER;
void TIM4_IRQHandler() HK_DEFAULT_HANDLER;
void I2C1_EV_IRQHandler() HK_DEFAULT_HANDLER;
void I2C1_ER_IRQHandler() HK_DEFAULT_HANDLER;
void I2C2_EV_IRQHandler() HK_DEFAULT_HANDLER;
void I2C2_ER_IRQHandler() HK_DEFAULT_HANDLER;
void SPI1_IRQHandler() HK_DEFAULT_HANDLER;
void SPI2_IRQHandler() HK_DEFAULT_HANDLER;
void USART1_IRQHandler() HK_DEFAULT_HANDLER;
void USART2_IRQHandler() HK_DEFAULT_HANDLER;
void USART3_IRQHandler() HK_DEFAULT_HANDLER;
void EXTI15_10_IRQHandler();
void RTC_Alarm_IRQHandler() HK_DEFAULT_HANDLER;
void OTG_FS_WKUP_IRQHandler() HK_DEFAULT_HANDLER;
void TIM8_BRK_TIM12_IRQHandler() HK_DEFAULT_HANDLER;
void TIM8_UP_TIM13_IRQHandler() HK_DEFAULT_HANDLER;
void TIM8_TRG_COM_TIM14_IRQHandler() HK_DEFAULT_HANDLER;
void TIM8_CC_IRQHandler() HK_DEFAULT_HANDLER;
void DMA1_Stream7_IRQHandler() HK_DEFAULT_HANDLER;
void FSMC_IRQHandler() HK_DEFAULT_HANDLER;
void SDIO_IRQHandler() HK_DEFAULT_HANDLER;
void TIM5_IRQHandler() HK_DEFAULT_HANDLER;
void SPI3_IRQHandler() HK_DEFAULT_HANDLER;
void UART4_IRQHandler() HK_DEFAULT_HANDLER;
void UART5_IRQHandler() HK_DEFAULT_HANDLER;
void TIM6_DAC_IRQHandler() HK_DEFAULT_HANDLER;
void TIM7_IRQHandler() HK_DEFAULT_HANDLER;
void DMA2_Stream0_IRQHandler() HK_DEFAULT_HANDLER;
void DMA2_Stream1_IRQHandler() HK_DEFAULT_HANDLER;
void DMA2_Stream2_IRQHandler() HK_DEFAULT_HANDLER;
void DMA2_Stream3_IRQHandler() HK_DEFAULT_HANDLER;
void DMA2_Stream4_IRQHandler() HK_DEFAULT_HANDLER;
void ETH_IRQHandler() HK_DEFAULT_HANDLER;
void ETH_WKUP_IRQHandler() HK_DEFAULT_HANDLER;
void CAN2_TX_IRQHandler() HK_DEFAULT_HANDLER;
void CAN2_RX0_IRQHandler() HK_DEFAULT_HANDLER;
void CAN2_RX1_IRQHandler() HK_DEFAULT_HANDLER;
void CAN2_SCE_IRQHandler() HK_DEFAULT_HANDLER;
// HK_OtgFsArm.cpp defines this name, so where it is linked the slot leads to
// HK_OtgFsDevice::serve().
void OTG_FS_IRQHandler() HK_DEFAULT_HANDLER;
void DMA2_Stream5_IRQHandler() HK_DEFAULT_HANDLER;
void DMA2_Stream6_IRQHandler() HK_DEFAULT_HANDLER;
void DMA2_Stream7_IRQHandler() HK_DEFAULT_HANDLER;
void USART6_IRQHandler() HK_DEFAULT_HANDLER;
void I2C3_EV_IRQHandler() HK_DEFAULT_HANDLER;
void I2C3_ER_IRQHandler() HK_DEFAULT_HANDLER;
void OTG_HS_EP1_OUT_IRQHandler() HK_DEFAULT_HANDLER;
void OTG_HS_EP1_IN_IRQHandler() HK_DEFAULT_HANDLER;
void OTG_HS_WKUP_IRQHandler() HK_DEFAULT_HANDLER;
void OTG_HS_IRQHandler() HK_DEFAULT_HANDLER;
void DCMI_IRQHandler() HK_DEFAULT_HANDLER;
void CRYP_IRQHandler() HK_DEFAULT_HANDLER;
void HASH_RNG_IRQHandler() HK_DEFAULT_HANDLER;
void FPU_IRQHandler() HK_DEFAULT_HANDLER;

// An interrupt or exception without a handler of its own: the system
// stops (chSysHalt, with the board's halt hook).
void hk_unhandled_irq()
{
    // The text is the same for every aliased vector. The processor's IPSR register tells them
    // apart: it holds the active exception number, 16 plus the interrupt number, so 83 for OTG_FS
    // (67).
    chSysHalt("unhandled interrupt");
}

void EXTI0_IRQHandler()
{
    hk_exti_dispatch(0, 0);
}
void EXTI1_IRQHandler()
{
    hk_exti_dispatch(1, 1);
}
void EXTI2_IRQHandler()
{
    hk_exti_dispatch(2, 2);
}
void EXTI3_IRQHandler()
{
    hk_exti_dispatch(3, 3);
}
void EXTI4_IRQHandler()
{
    hk_exti_dispatch(4, 4);
}
// Five lines share this vector and the vector alone does not tell which one fired, so the
// dispatcher gets the range 5 to 9.
void EXTI9_5_IRQHandler()
{
    hk_exti_dispatch(5, 9);
}
void EXTI15_10_IRQHandler()
{
    hk_exti_dispatch(10, 15);
}
// Only forwards the call. Nothing here acknowledges the interrupt at the CAN controller, so that
// is left to the entry point.
void CAN1_TX_IRQHandler()
{
    hk_can1_tx_irq();
}
void CAN1_RX0_IRQHandler()
{
    hk_can1_rx0_irq();
}
void CAN1_RX1_IRQHandler()
{
    hk_can1_rx1_irq();
}

using Vector = void (*)();
// 16 system slots and 82 interrupts make 98 words, or 392 bytes. Interrupt n sits at index 16 + n:
// OTG_FS, number 67, is at index 83, byte offset 332.
constexpr unsigned VECTOR_COUNT = 16 + 82;

// A const object at namespace scope has internal linkage in C++. This earlier extern declaration
// gives the table external linkage, so that other objects and the linker can refer to it by name.
extern const Vector hk_vectors[VECTOR_COUNT];
// The hardware finds a handler purely by position. Nulls fill the reserved exceptions 7 to 10 and
// 13. Too many entries fail to compile, but one left out compiles: those after it move up a slot
// and the last becomes null. "used" keeps the compiler from dropping a table that no code refers
// to. The Cortex-M4 wants the table aligned to its size rounded up to a power of two, here 512
// bytes.
__attribute__((section(".vectors"), used)) const Vector hk_vectors[VECTOR_COUNT] = {
    reinterpret_cast<Vector>(__isr_stack_end),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    DebugMon_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    WWDG_IRQHandler,
    PVD_IRQHandler,
    TAMP_STAMP_IRQHandler,
    RTC_WKUP_IRQHandler,
    FLASH_IRQHandler,
    RCC_IRQHandler,
    EXTI0_IRQHandler,
    EXTI1_IRQHandler,
    EXTI2_IRQHandler,
    EXTI3_IRQHandler,
    EXTI4_IRQHandler,
    DMA1_Stream0_IRQHandler,
    DMA1_Stream1_IRQHandler,
    DMA1_Stream2_IRQHandler,
    DMA1_Stream3_IRQHandler,
    DMA1_Stream4_IRQHandler,
    DMA1_Stream5_IRQHandler,
    DMA1_Stream6_IRQHandler,
    ADC_IRQHandler,
    CAN1_TX_IRQHandler,
    CAN1_RX0_IRQHandler,
    CAN1_RX1_IRQHandler,
    CAN1_SCE_IRQHandler,
    EXTI9_5_IRQHandler,
    TIM1_BRK_TIM9_IRQHandler,
    TIM1_UP_TIM10_IRQHandler,
    TIM1_TRG_COM_TIM11_IRQHandler,
    TIM1_CC_IRQHandler,
    TIM2_IRQHandler,
    TIM3_IRQHandler,
    TIM4_IRQHandler,
    I2C1_EV_IRQHandler,
    I2C1_ER_IRQHandler,
    I2C2_EV_IRQHandler,
    I2C2_ER_IRQHandler,
    SPI1_IRQHandler,
    SPI2_IRQHandler,
    USART1_IRQHandler,
    USART2_IRQHandler,
    USART3_IRQHandler,
    EXTI15_10_IRQHandler,
    RTC_Alarm_IRQHandler,
    OTG_FS_WKUP_IRQHandler,
    TIM8_BRK_TIM12_IRQHandler,
    TIM8_UP_TIM13_IRQHandler,
    TIM8_TRG_COM_TIM14_IRQHandler,
    TIM8_CC_IRQHandler,
    DMA1_Stream7_IRQHandler,
    FSMC_IRQHandler,
    SDIO_IRQHandler,
    TIM5_IRQHandler,
    SPI3_IRQHandler,
    UART4_IRQHandler,
    UART5_IRQHandler,
    TIM6_DAC_IRQHandler,
    TIM7_IRQHandler,
    DMA2_Stream0_IRQHandler,
    DMA2_Stream1_IRQHandler,
    DMA2_Stream2_IRQHandler,
    DMA2_Stream3_IRQHandler,
    DMA2_Stream4_IRQHandler,
    ETH_IRQHandler,
    ETH_WKUP_IRQHandler,
    CAN2_TX_IRQHandler,
    CAN2_RX0_IRQHandler,
    CAN2_RX1_IRQHandler,
    CAN2_SCE_IRQHandler,
    OTG_FS_IRQHandler,
    DMA2_Stream5_IRQHandler,
    DMA2_Stream6_IRQHandler,
    DMA2_Stream7_IRQHandler,
    USART6_IRQHandler,
    I2C3_EV_IRQHandler,
    I2C3_ER_IRQHandler,
    OTG_HS_EP1_OUT_IRQHandler,
    OTG_HS_EP1_IN_IRQHandler,
    OTG_HS_WKUP_IRQHandler,
    OTG_HS_IRQHandler,
    DCMI_IRQHandler,
    CRYP_IRQHandler,
    HASH_RNG_IRQHandler,
    FPU_IRQHandler,
};
}

#endif
