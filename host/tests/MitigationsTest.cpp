// The process hardening of start-up: which policies each Windows version and configuration
// asks for, what the system's switches really change (in a child process, since they cannot
// be undone), the library-load filter and the program's binding.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "datamodel/Map.h"
#include "datamodel/YamlLib.h"
#include "foundation/Buffer.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "host/Mitigations.h"
#include "platform/LastError.h"
#include "platform/WindowsVersion.h"

namespace gardelin {
namespace {

using Mitigations::ProcessPolicy;

struct Request {
    ProcessPolicy policy;
    uint32_t flags;
    bool operator==(const Request&) const = default;
};

std::vector<Request> g_requests;
uint32_t g_switchResult = 0;

uint32_t RecordingSwitch(ProcessPolicy policy, uint32_t flags) {
    g_requests.push_back({policy, flags});
    return g_switchResult;
}

Map Document(const std::string& mitigations) {
    std::string text = "inputs:\n  - id: test\n";
    if (!mitigations.empty()) {
        text += "    policy:\n      windows:\n        advanced:\n          mitigations:\n" + mitigations;
    }
    Buffer buffer;
    (void)buffer.Assign(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    Map document;
    EXPECT_EQ(YamlLib::LoadBuffer(buffer, document), Status::Success) << text;
    return document;
}

std::vector<ProcessPolicy> Policies(const std::vector<Request>& requests) {
    std::vector<ProcessPolicy> policies;
    for (const Request& request : requests) policies.push_back(request.policy);
    return policies;
}

class MitigationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_requests.clear();
        g_switchResult = 0;
        Mitigations::SetPolicySwitchForTesting(RecordingSwitch);
    }
    void TearDown() override {
        Mitigations::SetPolicySwitchForTesting(nullptr);
        Mitigations::ResetLoadLibraryFilterForTesting();
        Platform::ResetWindowsVersion();
    }
};

constexpr ProcessPolicy kDep = ProcessPolicy::Dep;
constexpr ProcessPolicy kAslr = ProcessPolicy::Aslr;
constexpr ProcessPolicy kDynamicCode = ProcessPolicy::DynamicCode;
constexpr ProcessPolicy kStrictHandles = ProcessPolicy::StrictHandleCheck;
constexpr ProcessPolicy kExtensionPoints = ProcessPolicy::ExtensionPointDisable;
constexpr ProcessPolicy kSignature = ProcessPolicy::Signature;
constexpr ProcessPolicy kImageLoad = ProcessPolicy::ImageLoad;

TEST_F(MitigationsTest, PoliciesRequestedPerWindowsVersionAndConfiguration) {
    struct Case {
        const char* name;
        Platform::WindowsVersion version;
        std::string mitigations;
        std::vector<ProcessPolicy> expected;
    };
    const std::vector<ProcessPolicy> all = {
        kDep, kAslr, kDynamicCode, kStrictHandles, kExtensionPoints, kSignature, kImageLoad};
    const std::vector<ProcessPolicy> withoutBuildGated = {kDep, kAslr, kStrictHandles, kExtensionPoints};
    const Case cases[] = {
        {"empty document", {10, 0, 0, 19045}, "", all},
        {"signature off",
         {10, 0, 0, 19045},
         "            policies:\n              signature: false\n",
         {kDep, kAslr, kDynamicCode, kStrictHandles, kExtensionPoints, kImageLoad}},
        {"a text is not a boolean",
         {10, 0, 0, 19045},
         "            policies:\n              aslr: \"off\"\n",
         all},
        {"the first build with them", {10, 0, 0, 10586}, "", all},
        {"Windows 10 build 10240", {10, 0, 0, 10240}, "", withoutBuildGated},
        {"Windows 8.1", {6, 3, 0, 9600}, "", withoutBuildGated},
        {"Windows 8", {6, 2, 0, 9200}, "", withoutBuildGated},
        {"Windows 7", {6, 1, 1, 7601}, "", {}},
        {"a later major version", {11, 0, 0, 0}, "", all},
        {"every policy off",
         {10, 0, 0, 19045},
         "            policies:\n              dep: false\n              aslr: false\n"
         "              prohibit_dynamic_code: false\n              strict_handle_check: false\n"
         "              extension_point_disable: false\n              signature: false\n"
         "              image_load: false\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_requests.clear();
        Platform::SetWindowsVersion(c.version);
        Mitigations::ApplyProcessPolicies(Document(c.mitigations));
        EXPECT_EQ(Policies(g_requests), c.expected);
    }
}

TEST_F(MitigationsTest, EachPolicyGetsItsFlags) {
    Mitigations::ApplyProcessPolicies(Map());
    const std::vector<Request> expected = {{kDep, 0x1},
                                           {kAslr, 0xF},
                                           {kDynamicCode, 0x1},
                                           {kStrictHandles, 0x3},
                                           {kExtensionPoints, 0x1},
                                           {kSignature, 0x1},
                                           {kImageLoad, 0x7}};
    EXPECT_EQ(g_requests, expected);
}

TEST_F(MitigationsTest, FailuresAreWarningsExceptNotSupportedAndNeverStopTheNext) {
    {
        g_switchResult = Platform::kErrorAccessDenied;
        testing::LogCapture log;
        Mitigations::ApplyProcessPolicies(Map());
        EXPECT_EQ(g_requests.size(), 7u);
        std::vector<std::string> warnings;
        for (const testing::CapturedLine& line : log.Lines()) {
            if (line.level == Logging::Warning) warnings.push_back(line.text.substr(line.text.find(' ') + 1));
        }
        const std::vector<std::string> expected = {
            "Failed to enable DEP Policy process mitigation",
            "Failed to enable ASLR Policy process mitigation",
            "Failed to enable Dynamic Code Policy process mitigation",
            "Failed to enable Strict Handle Check Policy process mitigation",
            "Failed to enable Extension Point Disable Policy process mitigation",
            "Failed to enable Signature Policy process mitigation",
            "Failed to enable Image Load Policy process mitigation",
        };
        EXPECT_EQ(warnings, expected);
    }
    g_requests.clear();
    g_switchResult = Platform::kErrorNotSupported;
    testing::LogCapture log;
    Mitigations::ApplyProcessPolicies(Map());
    EXPECT_EQ(g_requests.size(), 7u);
    EXPECT_FALSE(log.Contains("Failed to enable"));
}

TEST_F(MitigationsTest, Windows10BuildTest) {
    struct Case {
        Platform::WindowsVersion version;
        bool expected;
    };
    const Case cases[] = {
        {{10, 0, 0, 19045}, true}, {{10, 0, 0, 10586}, true}, {{10, 0, 0, 10585}, false},
        {{11, 0, 0, 0}, true},     {{6, 3, 0, 20000}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.buildNumber));
        Platform::SetWindowsVersion(c.version);
        testing::LogCapture log;
        EXPECT_EQ(Mitigations::IsWindows10BuildOrGreater(10586), c.expected);
        EXPECT_EQ(log.Contains("Invalid Version"), !c.expected);
    }
    Platform::ResetWindowsVersion();
    EXPECT_TRUE(Mitigations::IsWindowsVersionOrGreater(6, 2, 0));
    EXPECT_FALSE(Mitigations::IsWindowsVersionOrGreater(10, 0, 1));
}

// The system's switches change the process for good: they run in a child, which reports
// what it finds as bits of its exit code.
TEST_F(MitigationsTest, SystemSwitchesHardenTheProcess) {
    Mitigations::SetPolicySwitchForTesting(nullptr);
    const bool hasMdwe = ::prctl(66 /* PR_GET_MDWE */, 0UL, 0UL, 0UL, 0UL) >= 0;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As a program that asked for an executable stack would start.
        ::personality(static_cast<unsigned long>(::personality(0xffffffff)) | READ_IMPLIES_EXEC);
        Mitigations::ApplyProcessPolicies(Map());
        int failures = 0;
        if ((::personality(0xffffffff) & READ_IMPLIES_EXEC) != 0) failures |= 1;
        if (::prctl(PR_GET_DUMPABLE, 0UL, 0UL, 0UL, 0UL) != 0) failures |= 2;
        if (hasMdwe) {
            void* both =
                ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (both != MAP_FAILED) failures |= 4;
            void* data = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (data == MAP_FAILED || ::mprotect(data, 4096, PROT_READ | PROT_EXEC) == 0) failures |= 8;
            // Children start without it, as they start without the other policies.
            const pid_t grandchild = ::fork();
            if (grandchild == 0) {
                void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                ::_exit(mapped == MAP_FAILED ? 1 : 0);
            }
            int status = 0;
            if (grandchild < 0 || ::waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0)
                failures |= 16;
        }
        // A process started without randomisation is reported, and does not pass it on.
        ::personality(static_cast<unsigned long>(::personality(0xffffffff)) | ADDR_NO_RANDOMIZE);
        if (Mitigations::SwitchProcessPolicy(kAslr, 0xF) == 0) failures |= 64;
        if ((::personality(0xffffffff) & ADDR_NO_RANDOMIZE) != 0) failures |= 64;
        for (ProcessPolicy unsupported : {kStrictHandles, kSignature, kImageLoad}) {
            if (Mitigations::SwitchProcessPolicy(unsupported, 0) != Platform::kErrorNotSupported)
                failures |= 32;
        }
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1 read-implies-exec kept, 2 still dumpable, 4 writable-executable "
           "memory mapped, 8 exec gained, 16 a child inherited it, 32 unsupported, "
           "64 no randomisation unreported";
}

TEST_F(MitigationsTest, FilterRefusesListedNamesWithoutCallingTheLoader) {
    testing::TempDir temp{"mitigations"};
    // Real files of those names: a refused one must not reach the loader at all.
    for (const char* name : {"SymSrv.DLL", "symsrv.dll.bak"}) std::ofstream(temp / name) << "not a library";

    struct Case {
        std::string path;
        bool refused;
    };
    const Case cases[] = {
        {temp / "SymSrv.DLL", true},   {"C:\\Windows\\System32\\SYMSRV.dll", true},
        {"symsrv.dll", true},          {temp / "symsrv.dll.bak", false},
        {temp / "xsymsrv.dll", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Mitigations::IsRefusedLibrary(c.path.c_str()), c.refused);
        (void)::dlerror();
        EXPECT_EQ(Mitigations::LoadLibraryExWHook(c.path.c_str(), RTLD_NOW), nullptr);
        // The loader, when called, says why it failed; a refusal leaves it untouched.
        const char* error = ::dlerror();
        EXPECT_EQ(error == nullptr, c.refused) << (error != nullptr ? error : "");
    }
    EXPECT_FALSE(Mitigations::IsRefusedLibrary(nullptr));
    void* loaded = Mitigations::LoadLibraryExWHook("libm.so.6", RTLD_NOW);
    EXPECT_NE(loaded, nullptr);
    if (loaded != nullptr) ::dlclose(loaded);
    void* program = Mitigations::LoadLibraryExWHook(nullptr, RTLD_NOW);
    EXPECT_NE(program, nullptr);
    if (program != nullptr) ::dlclose(program);

    // Switched off by the configuration, the filter lets every name through.
    Mitigations::HardenDllLoading(Document("            loadlibrary: false\n"));
    EXPECT_FALSE(Mitigations::IsLoadLibraryFilterEnabled());
    (void)::dlerror();
    EXPECT_EQ(Mitigations::LoadLibraryExWHook((temp / "SymSrv.DLL").c_str(), RTLD_NOW), nullptr);
    EXPECT_NE(::dlerror(), nullptr);
    // A value that is not a boolean leaves it on.
    Mitigations::HardenDllLoading(Document("            loadlibrary: \"no\"\n"));
    EXPECT_TRUE(Mitigations::IsLoadLibraryFilterEnabled());
}

// The program is linked with immediate binding and RELRO (as every program of the build is),
// and every library it needs is loaded: start-up has nothing to report.
TEST_F(MitigationsTest, ProgramIsBoundAtStart) {
    testing::LogCapture log;
    EXPECT_EQ(Mitigations::ResolveDelayLoadImports(), Status::Success);
    EXPECT_FALSE(log.Contains("Failed to load delay-load DLL"));
    EXPECT_FALSE(log.Contains("not linked"));

    log.Clear();
    Mitigations::HardenDllLoading(Map());
    EXPECT_FALSE(log.Contains("Failed to resolve all delay-load imports"));
    EXPECT_EQ(g_requests.size(), 7u);
}

}  // namespace
}  // namespace gardelin
