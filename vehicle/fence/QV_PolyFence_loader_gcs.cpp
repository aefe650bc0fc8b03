// The older fence protocol over a ground-station link: the loader's
// QV_FenceLink answered by GCS_MAVLINK (its texts, and FENCE_POINT only
// when the link has room). Kept apart so the loader builds without the
// link layer (its fuzz target).
#include "gcs/GCS_MAVLINK.hpp"
#include "vehicle/fence/QV_PolyFence_loader.hpp"

namespace {

// The link half of the older protocol over a ground-station link.
class LinkAdapter : public QV_FenceLink {
public:
    explicit LinkAdapter(GCS_MAVLINK &link) : _link(link) {}
    void send_text(uint8_t severity, const char *text) override
    {
        _link.send_text(severity, "%s", text);
    }
    bool send_fence_point(uint8_t target_system, uint8_t target_component, uint8_t idx,
                          uint8_t count, float lat_deg, float lng_deg) override
    {
        const unsigned needed = unsigned(GCS_MAVLINK::packet_overhead_chan(_link.get_chan())) +
                                MAVLINK_MSG_ID_FENCE_POINT_LEN;
        if (_link.txspace() < needed) {
            return false;
        }
        return mavlink_msg_fence_point_send(_link.get_chan(), target_system, target_component, idx,
                                            count, lat_deg, lng_deg);
    }

private:
    GCS_MAVLINK &_link;
};

} // namespace

void QV_PolyFence_loader::handle_msg(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    LinkAdapter adapter(link);
    handle_msg(adapter, msg);
}
