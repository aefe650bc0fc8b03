// The I2C master driver of the STM32F405 as the board port calls it: one
// driver record per peripheral (I2CD1, I2CD2), started with a
// configuration (plain I2C or SMBus host, clock speed, duty cycle), a bus
// lock, and blocking master transactions with a timeout.
//
// A transaction sends txbytes (if any), then, after a repeated start,
// receives rxbytes. It returns MSG_OK, MSG_RESET when the bus reported an
// error (read the flags with i2cGetErrors) or MSG_TIMEOUT; after a timeout
// the peripheral must be stopped and started again before the next use.
// The driver counts its interrupts per transaction (i2c_isr_count) and
// gives up with I2C_ISR_LIMIT when a transaction takes an absurd number of
// them (a peripheral stuck in an interrupt storm).
//
// Thread context; blocks for the transaction (the thread sleeps).
//
// On the host the transactions reach the I2cHardware attached with
// attach_i2c_hardware() (platform/stm32/host/I2cHardware.hpp); without one
// every address answers with a NACK.
#pragma once

#include "platform/kernel/HK_Kernel.hpp"

#include <cstdint>

namespace stm32 {

using i2cflags_t = uint32_t;
constexpr i2cflags_t I2C_NO_ERROR = 0x00;
constexpr i2cflags_t I2C_BUS_ERROR = 0x01;
constexpr i2cflags_t I2C_ARBITRATION_LOST = 0x02;
constexpr i2cflags_t I2C_ACK_FAILURE = 0x04;
constexpr i2cflags_t I2C_OVERRUN = 0x08;
constexpr i2cflags_t I2C_PEC_ERROR = 0x10;
constexpr i2cflags_t I2C_TIMEOUT = 0x20;
constexpr i2cflags_t I2C_SMB_ALERT = 0x40;
constexpr i2cflags_t I2C_ISR_LIMIT = 0x80; // interrupt-rate limit tripped

enum I2COpMode : uint8_t { OPMODE_I2C = 1, OPMODE_SMBUS_DEVICE = 2, OPMODE_SMBUS_HOST = 3 };
enum I2CDutyCycle : uint8_t { STD_DUTY_CYCLE = 1, FAST_DUTY_CYCLE_2 = 2, FAST_DUTY_CYCLE_16_9 = 3 };

struct I2CConfig {
    uint8_t op_mode;      // I2COpMode
    uint32_t clock_speed; // Hz, at most 400000
    uint8_t duty_cycle;   // I2CDutyCycle
};

enum I2CState : uint8_t { I2C_STOP = 0, I2C_READY = 1, I2C_ACTIVE_TX = 2, I2C_LOCKED = 3 };

struct I2CDriver {
    uint8_t i2c_num;         // 1 or 2
    uint8_t state;           // I2CState
    const I2CConfig *config; // while started
    i2cflags_t errors;       // of the last transaction
    uint32_t isr_count;      // interrupts taken by the last transaction
    mutex_t mutex;           // i2cAcquireBus / i2cReleaseBus
    thread_reference_t thread;
    uint64_t pending_event; // host: the completion in flight, 0 when none
};

extern I2CDriver I2CD1;
extern I2CDriver I2CD2;

void i2cInit();
void i2cStart(I2CDriver *i2cp, const I2CConfig *config);
void i2cStop(I2CDriver *i2cp);
// Stops without resetting the pads (keeps the lines released and idle).
void i2cSoftStop(I2CDriver *i2cp);
void i2cAcquireBus(I2CDriver *i2cp);
void i2cReleaseBus(I2CDriver *i2cp);
// addr is 7-bit. timeout: ticks of 1 µs, 0 gives up at once.
msg_t i2cMasterTransmitTimeout(I2CDriver *i2cp, uint8_t addr, const uint8_t *txbuf,
                               uint32_t txbytes, uint8_t *rxbuf, uint32_t rxbytes,
                               sysinterval_t timeout);
msg_t i2cMasterReceiveTimeout(I2CDriver *i2cp, uint8_t addr, uint8_t *rxbuf, uint32_t rxbytes,
                              sysinterval_t timeout);
i2cflags_t i2cGetErrors(I2CDriver *i2cp);
uint32_t i2c_isr_count(const I2CDriver *i2cp);

} // namespace stm32
