/*
 * Turns register-level calls into bus transactions through the virtual transfer(), and watches
 * over configured registers. Bank operations first run the bank-select callback, and a refusal
 * stops the transfer. Writes marked as checked also enter the expected value in a table. Periodic
 * calls of check_next_register() then walk that table one entry at a time, so
 * setup_checked_registers() has to run before the checked writes.
 */
#include "hal/Device.hpp"

#include "hal/HAL.hpp"
#include "hal/UARTDriver.hpp"

#include <new>

namespace HK_HAL {

Device::Device(BusType type) : _bus_id(make_bus_id(uint8_t(type), 0, 0, 0)) {}

Device::~Device()
{
    free_checked_table();
}

uint32_t Device::make_bus_id(uint8_t bus_type, uint8_t bus, uint8_t address, uint8_t devtype)
{
    // For example, type 2, bus 1, address 3 and device type 0x10 give 0x02 | 0x08 | 0x300 |
    // 0x100000 = 0x10030A.
    return (uint32_t(bus_type) & 0x07U) | ((uint32_t(bus) & 0x1FU) << 3) |
           (uint32_t(address) << 8) | (uint32_t(devtype) << 16);
}

uint32_t Device::change_bus_id(uint32_t old_id, uint8_t devtype)
{
    return (old_id & 0xFF00FFFFU) | (uint32_t(devtype) << 16);
}

void Device::set_device_bus(uint8_t bus)
{
    _bus_id = (_bus_id & ~(0x1FU << 3)) | ((uint32_t(bus) & 0x1FU) << 3);
}

void Device::set_device_address(uint8_t address)
{
    _bus_id = (_bus_id & ~(0xFFU << 8)) | (uint32_t(address) << 8);
}

bool Device::read(uint8_t *buf, uint32_t len)
{
    return transfer(nullptr, 0, buf, len);
}

bool Device::read_registers(uint8_t first_reg, uint8_t *recv, uint32_t recv_len)
{
    const uint8_t reg = uint8_t(first_reg | _read_flag);
    const bool ok = transfer(&reg, 1, recv, recv_len);
    // The observer gets the plain register number, without the read flag that went out on the bus.
    if (ok && _register_rw_callback) {
        _register_rw_callback(first_reg, recv, recv_len, false);
    }
    return ok;
}

bool Device::write_register(uint8_t reg, uint8_t val, bool checked)
{
    // Recorded before the transfer, so even if this write fails the value is expected and a later
    // check can write it back.
    if (checked) {
        set_checked_register(0, reg, val);
    }
    const uint8_t buf[2] = {reg, val};
    const bool ok = transfer(buf, sizeof(buf), nullptr, 0);
    if (ok && _register_rw_callback) {
        _register_rw_callback(reg, &val, 1, true);
    }
    return ok;
}

bool Device::transfer_bank(uint8_t bank, const uint8_t *send, uint32_t send_len, uint8_t *recv,
                           uint32_t recv_len)
{
    // Without a callback the bank number is ignored and the transfer goes ahead.
    if (_bank_select && !_bank_select(bank)) {
        return false;
    }
    return transfer(send, send_len, recv, recv_len);
}

bool Device::read_bank_registers(uint8_t bank, uint8_t first_reg, uint8_t *recv, uint32_t recv_len)
{
    const uint8_t reg = uint8_t(first_reg | _read_flag);
    return transfer_bank(bank, &reg, 1, recv, recv_len);
}

bool Device::write_bank_register(uint8_t bank, uint8_t reg, uint8_t val, bool checked)
{
    if (checked) {
        set_checked_register(bank, reg, val);
    }
    const uint8_t buf[2] = {reg, val};
    return transfer_bank(bank, buf, sizeof(buf), nullptr, 0);
}

// Zeroing the counts along with the pointer makes later checks pass at once and later recordings
// do nothing.
void Device::free_checked_table()
{
    delete[] _checked.regs;
    _checked.regs = nullptr;
    _checked.n_allocated = 0;
    _checked.n_set = 0;
    _checked.next = 0;
}

bool Device::setup_checked_registers(uint8_t nregs, uint8_t frequency)
{
    free_checked_table();
    if (nregs == 0) {
        return true;
    }
    _checked.regs = new (std::nothrow) checkreg[nregs]{};
    if (_checked.regs == nullptr) {
        return false;
    }
    _checked.n_allocated = nregs;
    _checked.frequency = frequency;
    _checked.counter = 0;
    return true;
}

void Device::set_checked_register(uint8_t bank, uint8_t reg, uint8_t val)
{
    if (_checked.regs == nullptr) {
        return;
    }
    // Updating in place keeps one expected value per bank and register; a second entry would make
    // the checks contradict each other.
    for (uint8_t i = 0; i < _checked.n_set; i++) {
        checkreg &entry = _checked.regs[i];
        if (entry.bank == bank && entry.regnum == reg) {
            entry.value = val;
            return;
        }
    }
    if (_checked.n_set == _checked.n_allocated) {
        UARTDriver *console = hal.console;
        if (console != nullptr) {
            console->printf("Not enough checked registers for reg 0x%02x on device 0x%x\n",
                            unsigned(reg), unsigned(_bus_id));
        }
        return;
    }
    _checked.regs[_checked.n_set++] = checkreg{bank, reg, val};
}

bool Device::check_next_register()
{
    if (_checked.n_set == 0) {
        return true;
    }
    // With frequency 10, nine calls return true without touching the bus and the tenth reads a
    // register; 0 or 1 checks on every call.
    if (++_checked.counter < _checked.frequency) {
        return true;
    }
    _checked.counter = 0;

    const checkreg &entry = _checked.regs[_checked.next];
    // No register was read in this case, so the failure record holds the expected value, not a
    // measured one.
    if (_bank_select && !_bank_select(entry.bank)) {
        _checked.last_reg_fail = entry;
        return false;
    }
    uint8_t first = 0;
    if (!read_registers(entry.regnum, &first, 1) || first != entry.value) {
        uint8_t second = 0;
        // A second read must also fail or differ before the entry counts as bad, so a single
        // disturbed read passes.
        if (!read_registers(entry.regnum, &second, 1) || second != entry.value) {
            (void)write_register(entry.regnum, entry.value);
            // Keeps the value from the first read. The position does not move on, so the next due
            // check tests this same entry again.
            _checked.last_reg_fail = checkreg{entry.bank, entry.regnum, first};
            return false;
        }
    }
    // Wraps at the entries in use, not at the allocated size, so unused slots are never compared.
    _checked.next = uint8_t((_checked.next + 1) % _checked.n_set);
    return true;
}

bool Device::check_next_register(checkreg &fail)
{
    if (check_next_register()) {
        return true;
    }
    fail = _checked.last_reg_fail;
    return false;
}

} // namespace HK_HAL
