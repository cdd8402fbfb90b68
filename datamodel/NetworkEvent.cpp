#include "datamodel/NetworkEvent.h"

namespace gardelin {

NetworkEvent::NetworkEvent() : Event(EventType::Network) {
    AssignKind(EventKindName::kNetwork);
}

NetworkEvent::~NetworkEvent() = default;

void NetworkEvent::Empty() noexcept {
    EmptyBaseProperties();
    EmptyOwnProperties();
    transportCode_ = 0;
}

DnsEvent::DnsEvent() : Event(EventType::Dns) {
    AssignKind(EventKindName::kDns);
}

DnsEvent::~DnsEvent() = default;

void DnsEvent::Empty() noexcept {
    EmptyBaseProperties();
    EmptyOwnProperties();
}

}  // namespace gardelin
