// ServiceConfig: the description of a service to create, filled by the installer and read
// by Service::Create. Every text starts empty and every number 0.
//
// The password is kept only as long as the object lives and is wiped when it goes; the
// service manager here runs services as root and never stores it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/Unicode.h"

namespace gardelin {

struct ServiceConfig {
    ServiceConfig();
    ~ServiceConfig();
    ServiceConfig(const ServiceConfig&) = default;
    ServiceConfig& operator=(const ServiceConfig&) = default;

    Unicode serviceName;
    Unicode displayName;
    uint32_t desiredAccess = 0;
    uint32_t serviceType = 0;
    uint32_t startType = 0;
    uint32_t errorControl = 0;
    // A Windows-form command line: the program (quoted when it holds blanks) and arguments.
    Unicode binaryPath;
    Unicode loadOrderGroup;
    // 0: none. Otherwise the service manager may write the assigned tag here.
    uint32_t tagId = 0;
    // UTF-16LE names, each NUL-terminated, the list ended by an empty name; empty: none.
    Buffer dependencies;
    // Empty: the default account.
    Unicode serviceStartName;
    Unicode password;

    // The dependency names of the list, in order (stops at the empty name or the end).
    std::vector<std::string> DependencyNames() const;
};

}  // namespace gardelin
