#include "datamodel/NetworkEvent.h"

namespace gardelin {

NetworkEvent::NetworkEvent() : Event(EventType::Network) {
    AssignKind(EventKindName::kNetwork);
}

NetworkEvent::~NetworkEvent() = default;

DnsEvent::DnsEvent() : Event(EventType::Dns) {
    AssignKind(EventKindName::kDns);
}

DnsEvent::~DnsEvent() = default;

}  // namespace gardelin
