// Fuzzes the policy parse: Configuration::ParseYaml with every section reader, the copy of
// every section and the policy response document.
//
// The input is the policy's YAML text. The checks:
// - the parse ends, whatever the text holds (no crash, no hang), and always records its
//   load_config action;
// - a parsed configuration has an identity (the defaults stand in for missing keys);
// - every one of the nine sections can be copied, and the copy is of the section asked for;
// - the policy response document can be built and written as JSON.
//
// Section readers touch the installation tree (the resources directory is created under the
// root): the process runs under a private temporary root, removed at exit, and with no log
// sink, so nothing outside that root is touched and logging costs nothing.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "config/Configuration.h"
#include "config/Response.h"
#include "datamodel/Map.h"
#include "datamodel/Vector.h"
#include "foundation/Buffer.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/testing/fuzz/PrivateRoot.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

constexpr const char* kSections[] = {
    "brindlebaseComms", "endUserNotification", "events", "fileScore", "kernel",
    "logging",          "osintegration",       "qa",     "ransomware"};

void Check(bool condition) {
    if (!condition) std::abort();
}

void PrepareProcess() {
    static const bool ready = [] {
        testing::EnterPrivateFuzzRoot("gardelin-policyfuzz");
        InstallConfig::Initialize();
        return true;
    }();
    (void)ready;
}

bool RecordedLoadConfig(Map& response) {
    Vector* actions = nullptr;
    if (response.GetVector("actions", &actions) != Status::Success) return false;
    const std::string wanted = Response::ActionName(PolicyAction::LoadConfig);
    for (size_t i = 0; i < actions->Size(); ++i) {
        Map entry;
        std::string name;
        if (actions->GetMapAt(i, &entry) == Status::Success &&
            entry.GetString("name", &name) == Status::Success && name == wanted) {
            return true;
        }
    }
    return false;
}

void Run(const uint8_t* data, size_t size) {
    Configuration configuration;
    (void)configuration.ParseYaml(Buffer(data, size));
    Map& response = configuration.GetPolicyResponse();
    Check(RecordedLoadConfig(response));

    if (configuration.IsParsed()) {
        Check(!configuration.GetPolicyId().IsEmpty());
        Check(!configuration.GetPolicyVersion().IsEmpty());
        Check(!configuration.GetConfigVersion().IsEmpty());
        SharedHandle<Map> document = configuration.GetDocument();
        Check(static_cast<bool>(document));
    }

    for (const char* name : kSections) {
        SharedHandle<ConfigSection> copy;
        Check(configuration.CloneSection(name, &copy) == Status::Success);
        Check(static_cast<bool>(copy) && copy->Name() == name);
    }

    Map out;
    ActionStatus overall = ActionStatus::Unknown;
    (void)Response::Create(&out, &overall, configuration.GetPolicyName(), configuration.GetPolicyId(),
                           configuration.GetPolicyVersion(), configuration.GetConfigVersion(), response);
    (void)out.ToJsonString();
}

}  // namespace
}  // namespace gardelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gardelin::PrepareProcess();
    gardelin::Run(data, size);
    return 0;
}
