/*
 * Each call turns into byte exchanges with the card model, made at once inside the call. The bus
 * calls report success whatever the card answers, so a card fault shows up in the received bytes.
 */
#include "sim/board/SDCardSPIDevice.hpp"

namespace sim {

SDCardSPIDevice::SDCardSPIDevice(SDCardModel &card, HK_HAL::Semaphore &semaphore)
    : _card(card), _semaphore(semaphore)
{
    _card.set_clock_hz(_clock_hz);
}

bool SDCardSPIDevice::set_speed(Speed speed)
{
    const uint32_t base = speed == SPEED_LOW ? LOW_SPEED_HZ : HIGH_SPEED_HZ;
    // Shifting a 32-bit value by 32 or more is undefined, hence the limit of 31. For example, 25
    // MHz with slowdown 2 gives 6.25 MHz.
    const uint8_t shift = _slowdown > 31 ? 31 : _slowdown;
    _clock_hz = base >> shift;
    // 400 kHz shifted by 19 or more comes to 0.
    if (_clock_hz == 0) {
        _clock_hz = 1;
    }
    _card.set_clock_hz(_clock_hz);
    return true;
}

bool SDCardSPIDevice::transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv,
                               uint32_t recv_len)
{
    for (uint32_t i = 0; i < send_len; i++) {
        (void)_card.exchange(send[i]);
    }
    for (uint32_t i = 0; i < recv_len; i++) {
        recv[i] = _card.exchange(0xFF);
    }
    return true;
}

bool SDCardSPIDevice::transfer_fullduplex(const uint8_t *send, uint8_t *recv, uint32_t len)
{
    for (uint32_t i = 0; i < len; i++) {
        recv[i] = _card.exchange(send[i]);
    }
    return true;
}

bool SDCardSPIDevice::clock_pulse(uint32_t len)
{
    _card.select(false);
    for (uint32_t i = 0; i < len; i++) {
        (void)_card.exchange(0xFF);
    }
    return true;
}

bool SDCardSPIDevice::set_chip_select(bool set)
{
    _card.select(set);
    return true;
}

} // namespace sim
