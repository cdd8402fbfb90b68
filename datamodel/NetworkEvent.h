// Network and DNS records.
// - NetworkEvent: a connection was made or ended, or an HTTP request was seen (type code
//   3, kind name "network_event"), 36 marks; the slots between the listed marks are unused.
//   The network source fills DestinationBytes and SourceBytes from the in and out totals
//   according to the connection's direction.
// - DnsEvent: a name was looked up (type code 1, kind name "dns_event"), 8 marks.
//   QueryResults has no getter (its mark is what the DNS categoriser reads); QueryTypeKordex
//   has no setter, so it is never rendered.
// Accessors, marks and rendering come from the tables in EventRecordTables.h; see Event.h.
//
// Threads: as Event.
#pragma once

#include "datamodel/Event.h"

namespace gardelin {

class NetworkEvent final : public Event {
public:
    NetworkEvent();
    ~NetworkEvent() override;

    // A record used again (EventPool): the base and this class's properties.
    void Empty() noexcept;

    GARDELIN_EVENT_RECORD_OPERATIONS()
    GARDELIN_EVENT_RECORD_PROPERTIES(NetworkEvent, GARDELIN_NETWORK_EVENT_TABLE,
                                     GARDELIN_NETWORK_EVENT_MARK_COUNT)

    // The connection's transport as the kernel source read it: 0 unknown, 1 TCP, 2 UDP. A
    // plain number without a mark, not rendered; the categorisation turns it into
    // NetworkTransport.
    uint32_t TransportCode() const noexcept { return transportCode_; }
    void SetTransportCode(uint32_t code) noexcept {
        transportCode_ = code;
        MarkDirty();
    }

private:
    uint32_t transportCode_ = 0;
};

class DnsEvent final : public Event {
public:
    DnsEvent();
    ~DnsEvent() override;

    // A record used again (EventPool): the base and this class's properties.
    void Empty() noexcept;

    GARDELIN_EVENT_RECORD_OPERATIONS()
    GARDELIN_EVENT_RECORD_PROPERTIES(DnsEvent, GARDELIN_DNS_EVENT_TABLE, GARDELIN_DNS_EVENT_MARK_COUNT)
};

}  // namespace gardelin
