/*
 * Separates text from MAVLink frames in a byte stream that may be cut anywhere. feed() sends text
 * straight out until a magic byte, then collects bytes in _held and asks frame_at_start() for a
 * verdict after each one. Between calls _held is either empty or starts with a magic byte, so an
 * unfinished candidate simply waits for the next call.
 */
#include "sim/board/ConsoleFrameFilter.hpp"

#include "platform/mavlink/HK_MAVLink.hpp"
#include "platform/mavlink/HK_MAVLinkCRC.hpp"

namespace sim {

int ConsoleFrameFilter::frame_at_start() const
{
    const size_t have = _held.size();
    if (have < 2) {
        return -1;
    }
    const bool v2 = _held[0] == MAVLINK_STX;
    const size_t header = v2 ? MAVLINK_NUM_HEADER_BYTES : MAVLINK_CORE_HEADER_MAVLINK1_LEN + 1;
    if (have < header) {
        return -1;
    }
    const uint8_t len = _held[1];
    const bool signed_frame = v2 && (_held[2] & MAVLINK_IFLAG_SIGNED) != 0;
    // An unknown incompatibility flag means the layout cannot be relied on, so the candidate
    // fails.
    if (v2 && (_held[2] & ~MAVLINK_IFLAG_MASK) != 0) {
        return 0;
    }
    const uint32_t msgid =
        v2 ? uint32_t(_held[7]) | uint32_t(_held[8]) << 8 | uint32_t(_held[9]) << 16 : _held[5];
    const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msgid);
    // Without an entry there is no crc_extra, and the checksum could not be verified.
    if (entry == nullptr) {
        return 0;
    }
    // A 9-byte payload makes 6 + 9 + 2 = 17 bytes in MAVLink 1 and 10 + 9 + 2 = 21 in MAVLink 2,
    // or 34 with the 13-byte signature.
    const size_t total = header + len + MAVLINK_NUM_CHECKSUM_BYTES +
                         (signed_frame ? MAVLINK_SIGNATURE_BLOCK_LEN : 0);
    if (have < total) {
        return -1;
    }
    // The checksum skips the magic byte and ends with crc_extra. The signature's length is
    // counted, but its content is not checked.
    uint16_t crc = HK_MAVLinkCRC::accumulate(&_held[1], header - 1 + len, HK_MAVLinkCRC::INIT);
    crc = HK_MAVLinkCRC::accumulate(entry->crc_extra, crc);
    const uint16_t wire = uint16_t(_held[header + len] | _held[header + len + 1] << 8);
    return crc == wire ? int(total) : 0;
}

void ConsoleFrameFilter::feed(const uint8_t *data, size_t n, const Sink &out)
{
    for (size_t i = 0; i < n; i++) {
        const uint8_t c = data[i];
        if (_held.empty()) {
            if (c == MAVLINK_STX || c == MAVLINK_STX_MAVLINK1) {
                _held.push_back(c);
            } else {
                // Runs of text go out together.
                size_t j = i;
                while (j < n && data[j] != MAVLINK_STX && data[j] != MAVLINK_STX_MAVLINK1) {
                    j++;
                }
                out(&data[i], j - i);
                i = j - 1;
            }
            continue;
        }
        _held.push_back(c);
        // Settle the held bytes: drop frames, release failed starts.
        while (!_held.empty()) {
            const int r = frame_at_start();
            if (r < 0) {
                break;
            }
            if (r > 0) {
                _held.erase(_held.begin(), _held.begin() + r);
            } else {
                // Only one byte is released because a real frame may begin among the bytes held
                // behind a false start.
                out(&_held[0], 1);
                _held.erase(_held.begin());
            }
            // Text after a settled start goes out up to the next magic byte.
            size_t k = 0;
            while (k < _held.size() && _held[k] != MAVLINK_STX &&
                   _held[k] != MAVLINK_STX_MAVLINK1) {
                k++;
            }
            if (k > 0) {
                out(&_held[0], k);
                _held.erase(_held.begin(), _held.begin() + long(k));
            }
        }
    }
}

} // namespace sim
