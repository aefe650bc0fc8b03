#pragma once
// HK_HAL::Device: one device on an SPI or I2C bus as a sensor driver sees
// it. The board's bus drivers implement the transfer and the bus thread;
// this base holds what every device shares: its 32-bit id (bound into
// calibration parameters), the register read flag, register reads and
// writes with an optional observer, bank selection, and the table of
// checked registers that lets a driver notice a sensor that was reset or
// disturbed (check_next_register, from the driver's periodic callback).
//
// Device id layout: bus type in bits 0-2, bus number in bits 3-7, address
// (I2C address or SPI device number) in bits 8-15, device type in bits
// 16-23, zero above.
//
// Calling context: register operations run on whichever thread holds the
// bus semaphore (normally the bus thread).

#include "hal/Functor.hpp"
#include "hal/HK_HAL_Namespace.hpp"
#include "hal/Scheduler.hpp"

#include <cstdint>

namespace HK_HAL {

class Device {
public:
    // Bus type, bits 0-2 of the id; drivers off the board's buses add
    // further values of their own.
    enum BusType {
        BUS_TYPE_UNKNOWN = 0,
        BUS_TYPE_I2C = 1,
        BUS_TYPE_SPI = 2,
    };

    enum Speed {
        SPEED_HIGH,
        SPEED_LOW,
    };

    // Command header for buses with a command phase.
    struct CommandHeader {
        uint32_t cmd;
        uint32_t cfg;
        uint32_t addr;
        uint32_t alt;
        uint8_t dummy;
    };

    // A checked register, and the record of the last failed check.
    struct checkreg {
        uint8_t bank;
        uint8_t regnum;
        uint8_t value;
    };

    typedef void *PeriodicHandle;
    typedef Functor<void> PeriodicCb;
    // Observer of register traffic: (register, data, length, is_write).
    typedef Functor<void, uint8_t, uint8_t *, uint32_t, bool> RegisterRWCb;
    // Selects a register bank; true on success.
    typedef Functor<bool, uint8_t> BankSelectCb;

    explicit Device(BusType type);
    virtual ~Device();

    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Default: nothing.
    virtual void set_address(uint8_t address) { (void)address; }
    virtual bool set_speed(Speed speed) = 0;
    // One bus transaction: sends send_len bytes, then receives recv_len
    // bytes. True on success. The caller holds the bus semaphore.
    virtual bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv,
                          uint32_t recv_len) = 0;
    // Default: nothing.
    virtual void set_cmd_header(const CommandHeader &cmd_hdr) { (void)cmd_hdr; }
    // Default: false (no execute-in-place mode).
    virtual bool enter_xip_mode(void **map_ptr)
    {
        (void)map_ptr;
        return false;
    }
    virtual bool exit_xip_mode() { return false; }
    // Stores the register observer.
    virtual void set_register_rw_callback(RegisterRWCb cb) { _register_rw_callback = cb; }
    // The bus semaphore, shared by every device of the bus.
    virtual Semaphore *get_semaphore() = 0;
    // Runs cb every period_usec on the bus thread with the bus semaphore
    // held; returns a handle (null on failure).
    virtual PeriodicHandle register_periodic_callback(uint32_t period_usec, PeriodicCb cb) = 0;
    virtual bool adjust_periodic_callback(PeriodicHandle h, uint32_t period_usec) = 0;
    // Default: false (not supported).
    virtual bool unregister_callback(PeriodicHandle h)
    {
        (void)h;
        return false;
    }
    // Stores / clears the bank-select callback.
    virtual void setup_bankselect_callback(BankSelectCb bank_select) { _bank_select = bank_select; }
    virtual void deregister_bankselect_callback() { _bank_select = BankSelectCb(); }
    // Default: nothing.
    virtual void register_completion_callback(Functor<void> cb) { (void)cb; }
    virtual void register_completion_callback(Proc proc) { (void)proc; }
    // Default: false.
    virtual bool set_chip_select(bool set)
    {
        (void)set;
        return false;
    }
    // Default: nothing.
    virtual void set_retries(uint8_t retries) { (void)retries; }

    // transfer(nullptr, 0, buf, len).
    bool read(uint8_t *buf, uint32_t len);
    // Reads len registers from first_reg on; calls the observer on success.
    bool read_registers(uint8_t first_reg, uint8_t *recv, uint32_t recv_len);
    // Writes one register (recorded as checked first when checked is set);
    // calls the observer on success.
    bool write_register(uint8_t reg, uint8_t val, bool checked = false);
    // Byte ORed into the register number of every register read.
    void set_read_flag(uint8_t flag) { _read_flag = flag; }
    // Selects the bank (when a bank-select callback exists) then transfers.
    bool transfer_bank(uint8_t bank, const uint8_t *send, uint32_t send_len, uint8_t *recv,
                       uint32_t recv_len);
    bool read_bank_registers(uint8_t bank, uint8_t first_reg, uint8_t *recv, uint32_t recv_len);
    bool write_bank_register(uint8_t bank, uint8_t reg, uint8_t val, bool checked = false);

    // Replaces the checked-register table with one of nregs entries,
    // checked once every frequency calls of check_next_register. False when
    // the allocation fails (the device then has no table).
    bool setup_checked_registers(uint8_t nregs, uint8_t frequency = 10);
    // Records the expected value of a register: updates an entry of the
    // same bank and register, else appends one. Without a table: nothing.
    // A full table prints a console message and stores nothing.
    void set_checked_register(uint8_t bank, uint8_t reg, uint8_t val);
    void set_checked_register(uint8_t reg, uint8_t val) { set_checked_register(0, reg, val); }
    // Checks one table entry every frequency calls; false (and the expected
    // value written back) when the register did not read back as expected
    // twice. The failing entry is kept as the last failure.
    bool check_next_register();
    // Same; copies the last failure into fail when the check fails.
    bool check_next_register(checkreg &fail);

    // Packs a device id from its fields, each masked to its width.
    static uint32_t make_bus_id(uint8_t bus_type, uint8_t bus, uint8_t address, uint8_t devtype);
    // An id with its device type (bits 16-23) replaced.
    static uint32_t change_bus_id(uint32_t old_id, uint8_t devtype);
    // Bus type (bits 0-2) of an id.
    static uint8_t devid_get_bus_type(uint32_t dev_id) { return uint8_t(dev_id & 0x07U); }

    uint32_t get_bus_id() const { return _bus_id; }
    // This device's id with the device type replaced.
    uint32_t get_bus_id_devtype(uint8_t devtype) const { return change_bus_id(_bus_id, devtype); }
    // Stores the device type into this device's id.
    void set_device_type(uint8_t devtype) { _bus_id = change_bus_id(_bus_id, devtype); }
    uint8_t bus_type() const { return devid_get_bus_type(_bus_id); }
    uint8_t bus_num() const { return uint8_t((_bus_id >> 3) & 0x1FU); }
    uint8_t get_bus_address() const { return uint8_t((_bus_id >> 8) & 0xFFU); }

    // Checked-table state, for reports and tests.
    uint8_t checked_register_count() const { return _checked.n_set; }
    uint8_t checked_register_capacity() const { return _checked.n_allocated; }
    const checkreg *checked_registers() const { return _checked.regs; }

protected:
    // Sets the bus number and address fields (keeps bus and device type).
    void set_device_bus(uint8_t bus);
    void set_device_address(uint8_t address);

    uint32_t _bus_id = 0;
    uint8_t _read_flag = 0;

private:
    struct CheckedTable {
        uint8_t n_allocated = 0;
        uint8_t n_set = 0;
        uint8_t next = 0;
        uint8_t frequency = 0;
        uint8_t counter = 0;
        checkreg *regs = nullptr;
        checkreg last_reg_fail{};
    };

    void free_checked_table();

    CheckedTable _checked;
    RegisterRWCb _register_rw_callback;
    BankSelectCb _bank_select;
};

} // namespace HK_HAL
