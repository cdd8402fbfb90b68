#include "datamodel/FileEvent.h"

namespace gardelin {

FileEvent::FileEvent() : Event(EventType::File) {
    AssignKind(EventKindName::kFile);
}

FileEvent::~FileEvent() = default;

RegistryEvent::RegistryEvent() : Event(EventType::Registry) {
    AssignKind(EventKindName::kRegistry);
}

RegistryEvent::~RegistryEvent() = default;

}  // namespace gardelin
