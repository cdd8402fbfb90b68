// ConfigSection: the settings of one configuration section, and ConfigCallback: how a
// component receives them at every policy apply.
//
// A Configuration (config/Configuration.h) owns one object of each of the nine section
// classes (config/SectionConfigs.h) and fills them by calling Read during its parse. Every
// apply hands each component a private copy of its section (Configuration::CloneSection)
// through the callback the component registered for the section (Config::RegisterCallback).
#pragma once

#include <functional>
#include <string>

#include "config/Artifacts.h"
#include "datamodel/Map.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

class ConfigSection {
public:
    virtual ~ConfigSection() = default;

    // The section's name ("logging", "kernel", ...).
    virtual std::string Name() const = 0;
    // Fills this object from the policy document, recording the section's read action in the
    // policy response. Every reader here returns 0.
    virtual Status Read(const Map& document, Map& policyResponse) = 0;

protected:
    ConfigSection() = default;
    ConfigSection(const ConfigSection&) = default;
    ConfigSection& operator=(const ConfigSection&) = default;
};

// A component's configuration callback: its section's settings (a fresh copy, empty when the
// copy failed), the global artifacts of this apply (identifier to decoded contents) and the
// policy response into which it records its actions. Returns 0 when the component took the
// settings. Callbacks run on the applying thread with the apply lock held.
using ConfigCallback =
    std::function<Status(SharedHandle<ConfigSection> settings, ArtifactContents* globalArtifacts,
                         Map* policyResponse)>;

}  // namespace gardelin
