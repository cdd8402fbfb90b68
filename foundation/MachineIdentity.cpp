#include "foundation/MachineIdentity.h"

#include "foundation/Logging.h"
#include "foundation/RegistryLib.h"

namespace gardelin::SystemLib {

namespace {

constexpr char kLogSource[] = "SystemLib";

}  // namespace

Status GetMachineGuid(std::string* out) {
    const Status status = RegistryLib::GetStringA(RegistryLib::kLocalMachine,
                                                  "Software\\Microsoft\\Cryptography", "MachineGuid", out);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace gardelin::SystemLib
