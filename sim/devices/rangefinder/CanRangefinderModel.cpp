/*
 * Simulates several CAN rangefinders as nodes on a virtual bus, each with its own frame layout.
 * The constructor joins the bus, and start() then begins the periodic tick(), which samples the
 * distance and sends one frame in the variant's encoding. The NRA24 runs a second, slower chain
 * for its status frame. Both chains send through send(), and the nodes ignore what they receive.
 */
#include "sim/devices/rangefinder/CanRangefinderModel.hpp"

#include <cmath>

namespace sim {

// Shared by all nodes and static because the RangefinderModel base takes it in its constructor,
// before any member of this class is constructed.
KernelClock CanRangefinderModel::s_clock;

namespace {
constexpr uint32_t NRA24_STATUS_US = 50000;
constexpr uint8_t NRA24_SNR_DB = 30;

// Rounds and limits to 0..hi, so the cast is defined and the result fits the bytes that carry it:
// 65535 for two, 16777215 for three.
uint32_t whole(double v, double hi)
{
    const double r = std::round(v);
    return uint32_t(r < 0.0 ? 0.0 : r > hi ? hi : r);
}
} // namespace

// On an unknown name v is left as it was, so the caller must check the result before using it.
bool CanRangefinderModel::variant_of(const std::string &model, Variant &v)
{
    struct Row {
        const char *name;
        Variant variant;
    };
    static const Row ROWS[] = {{"usd1-can", Variant::USD1},
                               {"benewake-can", Variant::BENEWAKE},
                               {"h30-can", Variant::H30},
                               {"tofsense-p-can", Variant::TOFSENSE_P},
                               {"nra24-can", Variant::NRA24}};
    for (const Row &r : ROWS) {
        if (model == r.name) {
            v = r.variant;
            return true;
        }
    }
    return false;
}

RangefinderModel::Spec CanRangefinderModel::spec_of(Variant v)
{
    switch (v) {
    case Variant::USD1:
        return {0.5, 50.0, 0.04, 0.01, 10000};
    case Variant::BENEWAKE:
        return {0.1, 22.0, 0.06, 0.01, 10000};
    case Variant::H30:
        return {0.5, 30.0, 0.05, 0.01, 20000};
    case Variant::TOFSENSE_P:
        return {0.02, 5.0, 0.01, 0.001, 33000};
    case Variant::NRA24:
        break;
    }
    return {0.2, 50.0, 0.05, 0.01, 20000};
}

CanRangefinderModel::CanRangefinderModel(const char *name, Variant variant, VirtualCanBus &bus,
                                         const Scene &scene, const TruthHistory &truth,
                                         uint64_t run_seed)
    : RangefinderModel(name, spec_of(variant), scene, s_clock, truth, run_seed), _variant(variant),
      _bus(bus)
{
    // The handle from the bus identifies this node in send(), so attaching has to come before
    // start().
    _node = _bus.attach_node(*this, name);
}

void CanRangefinderModel::start(uint64_t now_us)
{
    // The events hold a bare pointer to this object, which must therefore outlive them.
    VirtualCanBus::call_at(now_us + spec().period_us, [this] { tick(); });
    if (_variant == Variant::NRA24) {
        VirtualCanBus::call_at(now_us + NRA24_STATUS_US, [this] { status_tick(); });
    }
}

void CanRangefinderModel::on_frame(const VirtualCanBus::Frame &f, uint64_t time_us)
{
    (void)f;
    (void)time_us; // these nodes take no commands
}

void CanRangefinderModel::send(const VirtualCanBus::Frame &f)
{
    _sent++;
    _bus.node_send(_node, f);
}

void CanRangefinderModel::status_tick()
{
    const uint64_t now = VirtualCanBus::now_us();
    // Booked before the early return, so a silent spell does not end the chain.
    VirtualCanBus::call_at(now + NRA24_STATUS_US, [this] { status_tick(); });
    // Without a target the radar still reports its status; stopped it
    // sends nothing.
    if (_no_status || (silent(now) && !no_echo(now))) {
        return;
    }
    VirtualCanBus::Frame f;
    f.id = 0x60A;
    f.dlc = 8;
    send(f);
}

void CanRangefinderModel::tick()
{
    const uint64_t now = VirtualCanBus::now_us();
    // Booking the next tick first keeps the measurements going through each return below,
    // including the NRA24's inside the switch.
    VirtualCanBus::call_at(now + spec().period_us, [this] { tick(); });
    const Sample s = sample(now);
    if (stopped() || s.kind == Kind::NO_TARGET) {
        return;
    }
    // From here on, an unseen target is coded per variant: USD1 and BENEWAKE send their maximum
    // range, H30 and TOFSENSE_P send 0, and NRA24 sends nothing.
    const bool seen = s.kind == Kind::VALID || s.kind == Kind::NEAR;
    VirtualCanBus::Frame f;
    switch (_variant) {
    case Variant::USD1: {
        const uint32_t cm = whole((seen ? s.range_m : spec().max_m) * 100.0, 65535.0);
        f.id = 0x090;
        f.dlc = 4;
        // High byte first: 12.34 m is 1234 cm, or 0x04D2, and goes out as 0x04, 0xD2.
        f.data[0] = uint8_t(cm >> 8);
        f.data[1] = uint8_t(cm);
        break;
    }
    case Variant::BENEWAKE: {
        const uint32_t cm = whole((seen ? s.range_m : spec().max_m) * 100.0, 65535.0);
        const uint16_t strength = seen ? 1000 : 0;
        f.id = 0x003;
        f.dlc = 8;
        // Low byte first, unlike the USD1: the same 1234 cm goes out as 0xD2, 0x04.
        f.data[0] = uint8_t(cm);
        f.data[1] = uint8_t(cm >> 8);
        f.data[2] = uint8_t(strength);
        f.data[3] = uint8_t(strength >> 8);
        break;
    }
    case Variant::H30: {
        const uint32_t cm = seen ? whole(s.range_m * 100.0, 65535.0) : 0;
        f.id = 0x0300;
        f.ext = true;
        f.dlc = 8;
        f.data[0] = uint8_t(cm >> 8);
        f.data[1] = uint8_t(cm);
        break;
    }
    case Variant::TOFSENSE_P: {
        // Millimetres in three bytes, low first: 1.5 m is 1500, sent as 0xDC, 0x05, 0x00. Byte 3
        // is 1 when nothing is seen, which tells that case from a real zero.
        const uint32_t mm = seen ? whole(s.range_m * 1000.0, 16777215.0) : 0;
        const uint16_t strength = seen ? 500 : 0;
        f.id = 0x200;
        f.dlc = 8;
        f.data[0] = uint8_t(mm);
        f.data[1] = uint8_t(mm >> 8);
        f.data[2] = uint8_t(mm >> 16);
        f.data[3] = seen ? 0 : 1;
        f.data[4] = uint8_t(strength);
        f.data[5] = uint8_t(strength >> 8);
        break;
    }
    case Variant::NRA24: {
        if (!seen) {
            return; // no target: no target frame
        }
        const uint32_t cm = whole(s.range_m * 100.0, 65535.0);
        f.id = 0x70C;
        f.dlc = 8;
        f.data[2] = uint8_t(cm >> 8);
        f.data[3] = uint8_t(cm);
        // The ratio is sent with 128 added, so 30 goes out as 158.
        f.data[7] = uint8_t(128 + NRA24_SNR_DB);
        break;
    }
    }
    send(f);
}

} // namespace sim
