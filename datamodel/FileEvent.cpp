#include "datamodel/FileEvent.h"

namespace gardelin {

FileEvent::FileEvent() : Event(EventType::File) {
    AssignKind(EventKindName::kFile);
}

FileEvent::~FileEvent() = default;

void FileEvent::Empty() noexcept {
    EmptyBaseProperties();
    EmptyOwnProperties();
}

RegistryEvent::RegistryEvent() : Event(EventType::Registry) {
    AssignKind(EventKindName::kRegistry);
}

RegistryEvent::~RegistryEvent() = default;

void RegistryEvent::Empty() noexcept {
    EmptyBaseProperties();
    EmptyOwnProperties();
}

}  // namespace gardelin
