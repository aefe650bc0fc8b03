// The log download of the front end: LOG_REQUEST_LIST answered with one
// LOG_ENTRY per call, LOG_REQUEST_DATA with LOG_DATA packets of 90 bytes
// from the first back end, LOG_ERASE and LOG_REQUEST_END, only while the
// vehicle is disarmed. One transfer runs at a time, on the link that asked;
// the others are told "Log download in progress".
//
// Where the transfer ends: a listing after its last entry (or at once
// when its start lies past the last one); a download after a short packet
// or the last bytes, a read failure ("Log read failed" to the link, and no
// count-0 packet, which would tell the client the log ended there), or a
// LOG_REQUEST_END from the transferring link.

#include "core/logger/HK_Logger.hpp"

#include "core/logger/HK_Logger_Backend.hpp"
#include "hal/WithSemaphore.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"

#include <cstring>

namespace {

constexpr uint8_t SEVERITY_ERROR = 3;
constexpr uint8_t SEVERITY_INFO = 6;

} // namespace

bool HK_Logger::in_log_download() const
{
    if ((_params.backend_type & 4) != 0) {
        return _transfer_state != TransferState::IDLE;
    }
    return _transfer_state == TransferState::SENDING;
}

bool HK_Logger::in_log_transfer_quiet() const
{
    if (in_log_download() && !_armed) {
        return true;
    }
    return !_armed && _last_log_message_ms != 0 &&
           _services.millis() - _last_log_message_ms < LOG_TRANSFER_QUIET_MS;
}

void HK_Logger::handle_log_message(HK_LoggerLink &link, const mavlink_message_t &msg)
{
    if (!_writes_enabled) {
        return;
    }
    if (_armed) {
        if (!_warned_log_disarm) {
            link.send_log_text(SEVERITY_ERROR, "Disarm for log download");
            _warned_log_disarm = true;
        }
        return;
    }
    _warned_log_disarm = false;
    _last_log_message_ms = _services.millis();
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_LOG_REQUEST_LIST:
        handle_log_request_list(link, msg);
        break;
    case MAVLINK_MSG_ID_LOG_REQUEST_DATA:
        handle_log_request_data(link, msg);
        break;
    case MAVLINK_MSG_ID_LOG_ERASE:
        handle_log_request_erase(link);
        break;
    case MAVLINK_MSG_ID_LOG_REQUEST_END:
        handle_log_request_end(link);
        break;
    default:
        break;
    }
}

void HK_Logger::end_transfer()
{
    _transfer_state = TransferState::IDLE;
    _transfer_link = nullptr;
}

bool HK_Logger::link_heard(const HK_LoggerLink &link) const
{
    const uint32_t heard_ms = link.last_heartbeat_ms();
    return heard_ms != 0 && _services.millis() - heard_ms <= LOG_HEARTBEAT_TIMEOUT_MS;
}

void HK_Logger::handle_log_request_list(HK_LoggerLink &link, const mavlink_message_t &msg)
{
    WITH_SEMAPHORE(_log_send_sem);
    if (_transfer_state != TransferState::IDLE) {
        link.send_log_text(SEVERITY_INFO, "Log download in progress");
        return;
    }
    if (_num_backends != 0 && _backends[0]->erase_in_progress()) {
        return; // half-erased numbers would list as a wrapped set; the retry is answered
    }
    mavlink_log_request_list_t packet;
    mavlink_msg_log_request_list_decode(&msg, &packet);
    _log_num_logs = get_num_logs();
    if (_log_num_logs == 0) {
        _log_next_list_entry = 0;
        _log_last_list_entry = 0;
    } else {
        _log_next_list_entry = packet.start == 0 ? 1 : packet.start;
        _log_last_list_entry = packet.end < _log_num_logs ? packet.end : _log_num_logs;
        if (_log_next_list_entry > _log_last_list_entry) {
            return; // nothing in that range: stay idle
        }
    }
    _transfer_state = TransferState::LISTING;
    _transfer_link = &link;
    handle_log_send_listing();
}

void HK_Logger::handle_log_send_listing()
{
    HK_LoggerLink &link = *_transfer_link;
    if (link.txspace() < uint32_t(link.packet_overhead()) + LOG_ENTRY_ROOM) {
        link.out_of_space_to_send();
        return;
    }
    if (!link_heard(link)) {
        return;
    }
    uint32_t size = 0;
    uint32_t time_utc = 0;
    if (_log_next_list_entry != 0 && _num_backends != 0) {
        _backends[0]->get_log_info(_log_next_list_entry, size, time_utc);
    }
    (void)mavlink_msg_log_entry_send(mavlink_channel_t(link.log_chan()), _log_next_list_entry,
                                     _log_num_logs, _log_last_list_entry, time_utc, size);
    if (_log_next_list_entry >= _log_last_list_entry) {
        end_transfer();
    } else {
        _log_next_list_entry++;
    }
}

void HK_Logger::handle_log_request_data(HK_LoggerLink &link, const mavlink_message_t &msg)
{
    WITH_SEMAPHORE(_log_send_sem);
    if (_transfer_state != TransferState::IDLE) {
        if (_transfer_link != nullptr && _transfer_link->log_chan() != link.log_chan()) {
            link.send_log_text(SEVERITY_INFO, "Log download in progress");
        }
        return;
    }
    if (_num_backends != 0 && _backends[0]->erase_in_progress()) {
        return;
    }
    mavlink_log_request_data_t packet;
    mavlink_msg_log_request_data_decode(&msg, &packet);
    _log_num_logs = get_num_logs();
    if (packet.id == 0 || packet.id > _log_num_logs || _num_backends == 0) {
        end_transfer();
        return;
    }
    uint32_t time_utc = 0;
    uint32_t end_page = 0;
    _backends[0]->get_log_info(packet.id, _log_data_size, time_utc);
    _backends[0]->get_log_boundaries(packet.id, _log_data_page, end_page);
    _log_num_data = packet.id;
    _log_data_offset = packet.ofs;
    if (packet.ofs >= _log_data_size) {
        _log_data_remaining = 0;
    } else {
        const uint32_t left = _log_data_size - packet.ofs;
        _log_data_remaining = packet.count < left ? packet.count : left;
    }
    _transfer_state = TransferState::SENDING;
    _transfer_link = &link;
    handle_log_send();
}

void HK_Logger::handle_log_request_erase(HK_LoggerLink &link)
{
    {
        WITH_SEMAPHORE(_log_send_sem);
        if (_transfer_state != TransferState::IDLE) {
            link.send_log_text(SEVERITY_INFO, "Log download in progress");
            return;
        }
    }
    EraseAll();
}

void HK_Logger::handle_log_request_end(HK_LoggerLink &link)
{
    WITH_SEMAPHORE(_log_send_sem);
    if (_transfer_link == &link) {
        end_transfer();
    }
}

void HK_Logger::handle_log_send()
{
    WITH_SEMAPHORE(_log_send_sem);
    if (_transfer_link == nullptr || _armed) {
        return;
    }
    if (_transfer_state == TransferState::LISTING) {
        handle_log_send_listing();
    } else if (_transfer_state == TransferState::SENDING) {
        handle_log_sending();
    }
}

void HK_Logger::handle_log_sending()
{
    const HK_LoggerLink &link = *_transfer_link;
    uint8_t budget = LOG_BUDGET_OTHER;
    if (link.log_chan() == 0 && _services.usb_connected()) {
        budget = LOG_BUDGET_USB;
    } else if (link.have_flow_control()) {
        budget = LOG_BUDGET_FLOW;
    }
    for (uint8_t sent = 0; sent < budget && _transfer_state == TransferState::SENDING; sent++) {
        if (!handle_log_send_data()) {
            break;
        }
    }
}

bool HK_Logger::handle_log_send_data()
{
    HK_LoggerLink &link = *_transfer_link;
    if (link.txspace() < uint32_t(link.packet_overhead()) + LOG_DATA_ROOM) {
        link.out_of_space_to_send();
        return false;
    }
    if (!link_heard(link)) {
        return false;
    }
    const uint32_t before = _log_data_remaining;
    const uint16_t len = uint16_t(before < LOG_DATA_BYTES ? before : LOG_DATA_BYTES);
    uint8_t data[LOG_DATA_BYTES] = {};
    int16_t n = 0;
    if (len > 0) {
        n = get_log_data(_log_num_data, uint16_t(_log_data_page), _log_data_offset, len, data);
        if (n < 0) {
            // A count-0 packet would end the client's file here as if
            // complete: say why instead, and let the client ask again.
            link.send_log_text(SEVERITY_ERROR, "Log read failed");
            end_transfer();
            return false;
        }
        if (n > len) {
            n = int16_t(len);
        }
        memset(data + n, 0, LOG_DATA_BYTES - uint16_t(n));
    }
    (void)mavlink_msg_log_data_send(mavlink_channel_t(link.log_chan()), _log_num_data,
                                    _log_data_offset, uint8_t(n), data);
    _log_data_offset += uint32_t(n);
    _log_data_remaining -= uint32_t(n);
    if (n < LOG_DATA_BYTES || uint32_t(n) == before) {
        end_transfer();
    }
    return true;
}
