#include "driver/wire/Endpoints.h"

#include "platform/Paths.h"

namespace gardelin::driver {

namespace {

std::string InSocketDir(const char* name) {
    return Platform::SocketDir() + "/" + name;
}

}  // namespace

std::string ControlDevicePath() { return InSocketDir(kControlDeviceName); }
std::string PortPath() { return InSocketDir(kPortName); }
std::string CommandPortPath() { return InSocketDir(kCommandPortName); }
std::string InjectionSocketPath() { return InSocketDir(kInjectionSocketName); }
std::string HandshakeSecretPath() { return Platform::StateDir() + "/" + kHandshakeSecretFileName; }

}  // namespace gardelin::driver
