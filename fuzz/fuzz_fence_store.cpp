// libFuzzer target: the fence store against bytes from outside. The first
// byte picks what they are: 0 the stored area itself (as a damaged or
// hostile store would hold it: index, load, every item, the breach test,
// the return point), 1 an item upload (14 bytes per item: type, lat, lng,
// vertex count, radius) that must read back as sent when accepted, 2 a
// stream of older-protocol messages (a selector byte and a 12-byte
// payload each) with the second byte as FENCE_TOTAL.
//
// Built 32-bit like the firmware over the fence tests' board: a RAM store
// under the storage areas and a clock that starts at 0.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "mavlink/HK_MAVLinkMessages.hpp"
#include "tests/vehicle/fence/FenceTestHal.hpp"
#include "vehicle/fence/QV_PolyFence_loader.hpp"

namespace {

struct NullLink : QV_FenceLink {
    void send_text(uint8_t, const char *text) override
    {
        if (text == nullptr || strlen(text) >= 96) {
            __builtin_trap();
        }
    }
    bool send_fence_point(uint8_t, uint8_t, uint8_t, uint8_t, float, float) override
    {
        return true;
    }
};

int32_t read_i32(const uint8_t *p)
{
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                   uint32_t(p[3]) << 24);
}

void exercise(QV_PolyFence_loader &loader)
{
    (void)loader.load_from_eeprom();
    const uint16_t n = loader.num_stored_items();
    if (n > loader.max_items() + 64u) {
        __builtin_trap();
    }
    for (uint16_t i = 0; i <= n; i++) {
        QV_PolyFenceItem item;
        (void)loader.get_item(i, item);
    }
    for (int k = -2; k <= 2; k++) {
        (void)loader.breached(fence_test::location_m(100.0 * k, -50.0 * k));
    }
    Location rp;
    (void)loader.get_return_point(rp);
    (void)loader.contains_compatible_fence();
    for (uint8_t i = 0; i < loader.num_inclusion_polygons(); i++) {
        uint8_t count = 0;
        if (loader.get_inclusion_polygon(i, count) == nullptr || count < 3) {
            __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    fence_test::world().reset();
    fence_test::FakeFenceServices services;
    HK_Int8 total;
    HK_Int16 options;
    total.set(int8_t(data[1]));
    options.set(int16_t(data[0] >> 4));
    QV_PolyFence_loader loader(total, options, services);
    const uint8_t mode = data[0] % 3;
    const uint8_t *body = data + 2;
    const size_t len = size - 2;

    if (mode == 0) {
        for (uint16_t i = 0; i < 416 && i < len; i++) {
            fence_test::set_area_byte(i, body[i]);
        }
        loader.init();
        exercise(loader);
        loader.update();
        return 0;
    }
    loader.init();
    if (mode == 1) {
        std::vector<QV_PolyFenceItem> items;
        for (size_t at = 0; at + 14 <= len && items.size() < 300; at += 14) {
            QV_PolyFenceItem it;
            it.type = QV_PolyFenceType(body[at]);
            it.lat = read_i32(body + at + 1);
            it.lng = read_i32(body + at + 5);
            it.vertex_count = body[at + 9];
            memcpy(&it.radius_m, body + at + 10, 4);
            items.push_back(it);
        }
        const bool ok = loader.write_fence(items.data(), uint16_t(items.size()));
        if (ok) {
            // An accepted upload reads back item by item.
            if (loader.num_stored_items() != items.size()) {
                __builtin_trap();
            }
            for (uint16_t i = 0; i < items.size(); i++) {
                QV_PolyFenceItem back;
                if (!loader.get_item(i, back) || back.type != items[i].type ||
                    back.lat != items[i].lat || back.lng != items[i].lng) {
                    __builtin_trap();
                }
            }
        }
        exercise(loader);
        return 0;
    }
    NullLink link;
    for (size_t at = 0; at + 13 <= len; at += 13) {
        mavlink_message_t msg{};
        msg.msgid = (body[at] & 1) != 0 ? 160 : 161;
        msg.sysid = 255;
        msg.compid = 190;
        memcpy(msg.payload, body + at + 1, 12);
        loader.handle_msg(link, msg);
    }
    exercise(loader);
    return 0;
}
