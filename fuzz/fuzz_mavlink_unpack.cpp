// Fuzz target: unpacking. The input, cut to at most 255 bytes, is the
// payload of a received frame for every message of the definitions in turn:
// decoding must stay inside the frame buffer and a record of exactly the
// message's size, and packing the record again must give back the payload
// bytes (the protocol-version byte aside) up to the message's length.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "mavlink/HK_MAVLinkCatalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t len = size < MAVLINK_MAX_PAYLOAD_LEN ? size : MAVLINK_MAX_PAYLOAD_LEN;
    std::unique_ptr<mavlink_message_t> msg(new mavlink_message_t());
    for (const HK_MAVCatalogMessage &m : hk_mav_catalog) {
        memset(msg->payload, 0, sizeof(msg->payload));
        memcpy(msg->payload, data, len);
        msg->len = uint8_t(len);
        msg->msgid = m.id;
        std::vector<uint8_t> record(m.record_size);
        m.decode(msg.get(), record.data());

        std::unique_ptr<mavlink_message_t> again(new mavlink_message_t());
        m.encode(1, 1, again.get(), record.data());
        for (uint8_t i = 0; i < m.field_count; i++) {
            const HK_MAVCatalogField &f = m.fields[i];
            if (f.version_byte)
                continue;
            const size_t n = size_t(f.element_size) * (f.array_length ? f.array_length : 1);
            if (memcmp(again->payload + f.wire_offset, msg->payload + f.wire_offset, n) != 0)
                __builtin_trap();
        }
    }
    return 0;
}
