#include <gtest/gtest.h>

#include <string>

#include "platform/ServiceManager.h"

namespace gardelin::Platform {
namespace {

// Units were written Type=simple: systemd gave the service no NOTIFY_SOCKET, so the agent
// ran as in the console and a failed start exited non-zero, which the unit's restart
// setting repeated for ever. A unit is a notify unit now, and only the main process may
// report for it.
TEST(SystemdUnit, IsANotifyUnitOfTheMainProcess) {
    ServiceDefinition definition;
    definition.name = "CorvaneGardelin";
    definition.displayName = "Corvane Gardelin";
    definition.binaryPath = "\"/opt/Corvane/Gardelin/corvane-gardelin\" run";
    const std::string unit = SystemdUnitText(definition);
    EXPECT_NE(unit.find("\n[Service]\nType=notify\nNotifyAccess=main\n"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("Type=simple"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nExecStart=\"/opt/Corvane/Gardelin/corvane-gardelin\" \"run\"\n"),
              std::string::npos)
        << unit;
    definition.binaryPath.clear();
    EXPECT_EQ(SystemdUnitText(definition), "");
}

}  // namespace
}  // namespace gardelin::Platform
