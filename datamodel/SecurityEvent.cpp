#include "datamodel/SecurityEvent.h"

namespace gardelin {

SecurityEvent::SecurityEvent() : Event(EventType::Security) {
    AssignKind(EventKindName::kSecurity);
}

SecurityEvent::~SecurityEvent() = default;

EtwEvent::EtwEvent() : Event(EventType::Etw) {
    AssignKind(EventKindName::kEtw);
}

EtwEvent::~EtwEvent() = default;

RemovableDeviceEvent::RemovableDeviceEvent() : Event(EventType::RemovableDevice) {
    AssignKind(EventKindName::kRemovableDevice);
}

RemovableDeviceEvent::~RemovableDeviceEvent() = default;

}  // namespace gardelin
