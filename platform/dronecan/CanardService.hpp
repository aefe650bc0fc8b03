// Service wrappers over one driver's handler list.
//
// Server<S>: takes requests of service S, hands each decoded request to a
// callback and sends the callback's response back to the requester with
// the request's transfer id and priority.
//
// Client<S>: sends requests of service S to nodes (one transfer-id counter
// per destination) and takes a response only from the node asked, carrying
// the transfer id of the request still awaited from it; any other response
// (another node, an old transfer id, nothing asked) is dropped and counted.
#pragma once

#include "platform/dronecan/CanardHandlerList.hpp"
#include "platform/dronecan/CanardInterface.hpp"

namespace Canard {

template <typename S> class Server : public Handler {
public:
    typedef typename S::Request Request;
    typedef typename S::Response Response;
    // Fills response for request; false sends nothing.
    typedef bool (*Callback)(void *context, const RxTransfer &transfer, const Request &request,
                             Response &response);

    Server(Interface &iface, Callback callback, void *context, uint8_t driver_index)
        : Handler(S::ID, S::SIGNATURE, TransferKind::Request), _iface(iface), _callback(callback),
          _context(context), _list(HandlerList::of(driver_index))
    {
        if (_list != nullptr) {
            _list->add(this);
        }
    }
    ~Server() override
    {
        if (_list != nullptr) {
            _list->remove(this);
        }
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    void handle_message(const RxTransfer &transfer) override
    {
        _request = Request{};
        if (!_request.decode(transfer.payload, transfer.length)) {
            _decode_errors++;
            return;
        }
        _response = Response{};
        if (!_callback(_context, transfer, _request, _response)) {
            return;
        }
        const int32_t length = _response.encode(_buffer, sizeof(_buffer));
        if (length < 0) {
            return;
        }
        uint8_t transfer_id = transfer.transfer_id;
        const Transfer out{TransferKind::Response, S::SIGNATURE,      S::ID,
                           &transfer_id,           transfer.priority, _buffer,
                           uint16_t(length),       _timeout_ms};
        _iface.respond(transfer.source_node_id, out);
    }

    void set_timeout_ms(uint32_t timeout_ms) { _timeout_ms = timeout_ms; }
    uint32_t decode_errors() const { return _decode_errors; }

private:
    Interface &_iface;
    Callback _callback;
    void *_context;
    HandlerList *_list;
    uint32_t _timeout_ms = TIMEOUT_DEFAULT_MS;
    uint32_t _decode_errors = 0;
    Request _request;
    Response _response;
    uint8_t _buffer[Response::MAX_SIZE > 0 ? Response::MAX_SIZE : 1];
};

template <typename S> class Client : public Handler {
public:
    typedef typename S::Request Request;
    typedef typename S::Response Response;
    typedef void (*Callback)(void *context, const RxTransfer &transfer, const Response &response);

    Client(Interface &iface, Callback callback, void *context, uint8_t driver_index)
        : Handler(S::ID, S::SIGNATURE, TransferKind::Response), _iface(iface), _callback(callback),
          _context(context), _list(HandlerList::of(driver_index))
    {
        if (_list != nullptr) {
            _list->add(this);
        }
    }
    ~Client() override
    {
        if (_list != nullptr) {
            _list->remove(this);
        }
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Sends a request to node destination (1..127); true when queued. The
    // response awaited from that node is then this one's.
    bool request(uint8_t destination, const Request &req)
    {
        if (destination == 0 || destination > 127) {
            return false;
        }
        const int32_t length = req.encode(_buffer, sizeof(_buffer));
        if (length < 0) {
            return false;
        }
        const uint8_t tid = _transfer_ids[destination];
        const Transfer out{TransferKind::Request,
                           S::SIGNATURE,
                           S::ID,
                           &_transfer_ids[destination],
                           _priority,
                           _buffer,
                           uint16_t(length),
                           _timeout_ms};
        if (!_iface.request(destination, out)) {
            return false;
        }
        _awaited[destination] = uint8_t(AWAITING | tid);
        return true;
    }

    void handle_message(const RxTransfer &transfer) override
    {
        const uint8_t source = transfer.source_node_id;
        if (source == 0 || source > 127 ||
            _awaited[source] != uint8_t(AWAITING | transfer.transfer_id)) {
            _unexpected++;
            return;
        }
        _awaited[source] = 0;
        _response = Response{};
        if (!_response.decode(transfer.payload, transfer.length)) {
            _decode_errors++;
            return;
        }
        _callback(_context, transfer, _response);
    }

    void set_priority(uint8_t priority) { _priority = priority; }
    void set_timeout_ms(uint32_t timeout_ms) { _timeout_ms = timeout_ms; }
    // Whether a response from the node is still awaited.
    bool awaiting(uint8_t node_id) const
    {
        return node_id <= 127 && (_awaited[node_id] & AWAITING) != 0;
    }
    uint32_t unexpected_responses() const { return _unexpected; }
    uint32_t decode_errors() const { return _decode_errors; }

private:
    static constexpr uint8_t AWAITING = 0x80;

    Interface &_iface;
    Callback _callback;
    void *_context;
    HandlerList *_list;
    uint8_t _priority = PRIORITY_DEFAULT;
    uint32_t _timeout_ms = TIMEOUT_DEFAULT_MS;
    uint32_t _unexpected = 0;
    uint32_t _decode_errors = 0;
    uint8_t _transfer_ids[128] = {};
    uint8_t _awaited[128] = {};
    Response _response;
    uint8_t _buffer[Request::MAX_SIZE > 0 ? Request::MAX_SIZE : 1];
};

} // namespace Canard
