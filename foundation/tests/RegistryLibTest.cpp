#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "foundation/MachineIdentity.h"
#include "foundation/Memory.h"
#include "foundation/RegistryApi.h"
#include "foundation/RegistryLib.h"
#include "foundation/SystemStatus.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;
namespace Reg = Platform::Registry;
using testing::LogCapture;

constexpr RegistryKey kHklm = RegistryLib::kLocalMachine;
constexpr RegistryKey kBadKey = static_cast<RegistryKey>(-1);

// A fresh root per test: an empty registry and host facts from the test's own files.
class RegistryLibTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.Path();
        Platform::SetRoot(root_);
    }
    void TearDown() override {
        Reg::SetDeleteKeyHookForTesting(nullptr);
        Platform::SetRoot("");
    }

    // Opens (creating) a key under HKLM for the test to fill.
    RegistryKey Key(const char16_t* path) {
        RegistryKey key = 0;
        EXPECT_EQ(RegistryLib::CreateKey(kHklm, path, &key, nullptr, false), Status::Success);
        return key;
    }

    void Set(RegistryKey key, const char16_t* name, uint32_t type, const void* data, size_t size) {
        ASSERT_EQ(RegistryLib::SetValue(key, name, data, static_cast<uint32_t>(size), type), Status::Success);
    }

    testing::TempDir temp_{"registrylib"};
    std::string root_;
};

TEST_F(RegistryLibTest, ArgumentsAreChecked) {
    RegistryKey key = 0;
    uint32_t size = 0;
    uint32_t dword = 0;
    char buffer[8];
    for (const RegistryKey root : {RegistryKey{0}, kBadKey}) {
        EXPECT_EQ(RegistryLib::CreateKey(root, u"X", &key, nullptr, false), Status::InvalidParameter);
        EXPECT_EQ(RegistryLib::OpenKey(root, nullptr, &key), Status::InvalidParameter);
        EXPECT_EQ(RegistryLib::SetValue(root, u"v", "x", 1, Reg::kTypeBinary), Status::InvalidParameter);
        EXPECT_EQ(RegistryLib::GetValueSize(root, u"X", u"v", &size), Status::InvalidParameter);
        EXPECT_EQ(RegistryLib::GetValue(root, u"X", u"v", buffer, &size), Status::InvalidParameter);
        EXPECT_EQ(RegistryLib::GetDword(root, u"X", u"v", &dword), Status::InvalidParameter);
        EXPECT_EQ(RegistryApi::DeleteKeyTree(root, u"X"), Status::InvalidParameter);
    }
    EXPECT_EQ(RegistryLib::CreateKey(kHklm, nullptr, &key, nullptr, false), Status::InvalidParameter);
    EXPECT_EQ(RegistryLib::CreateKey(kHklm, u"X", nullptr, nullptr, false), Status::InvalidParameter);
    EXPECT_EQ(RegistryLib::OpenKey(kHklm, u"X", nullptr), Status::InvalidParameter);

    // The size query wants a zero size on entry and leaves zero behind when refusing.
    size = 5;
    EXPECT_EQ(RegistryLib::GetValueSize(kHklm, u"X", u"v", &size), Status::InvalidParameter);
    EXPECT_EQ(size, 0u);
    size = 5;
    EXPECT_EQ(RegistryLib::GetValueSizeA(kHklm, "X", "v", &size), Status::InvalidParameter);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(RegistryLib::GetValueA(kHklm, "X", nullptr, buffer, &size), Status::InvalidParameter);
    EXPECT_EQ(RegistryLib::GetDword(kHklm, u"X", nullptr, &dword), Status::InvalidParameter);

    char16_t* wide = nullptr;
    char* narrow = buffer;
    EXPECT_EQ(RegistryLib::ReadStringAlloc(kHklm, u"X", nullptr, &wide, nullptr), Status::InvalidParameter);
    EXPECT_EQ(RegistryLib::ReadStringAllocA(kHklm, "X", "v", &narrow, nullptr), Status::InvalidParameter);

    // Data and size must agree; no data with size 0 is an empty value.
    const RegistryKey target = Key(u"Software\\Args");
    EXPECT_EQ(RegistryLib::SetValue(target, u"v", "x", 0, Reg::kTypeBinary), Status::InvalidParameter);
    EXPECT_EQ(RegistryLib::SetValue(target, u"v", nullptr, 1, Reg::kTypeBinary), Status::InvalidParameter);
    EXPECT_EQ(RegistryLib::SetValue(target, u"v", nullptr, 0, Reg::kTypeBinary), Status::Success);
    size = 0;
    EXPECT_EQ(RegistryLib::GetValueSize(target, nullptr, u"v", &size), Status::Success);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(RegistryLib::CloseKey(target), Status::Success);
    EXPECT_EQ(RegistryLib::CloseKey(target), Status::InvalidHandle);
}

TEST_F(RegistryLibTest, CreateOpenAndFailures) {
    bool created = false;
    RegistryKey key = 0;
    ASSERT_EQ(RegistryLib::CreateKey(kHklm, u"Software\\Corvane", &key, &created, false), Status::Success);
    EXPECT_TRUE(created);
    (void)RegistryLib::CloseKey(key);
    ASSERT_EQ(RegistryLib::CreateKey(kHklm, u"SOFTWARE\\corvane", &key, &created, false), Status::Success);
    EXPECT_FALSE(created);
    (void)RegistryLib::CloseKey(key);

    LogCapture log;
    EXPECT_EQ(RegistryLib::CreateKey(kHklm, u"Software\\..", &key, &created, false),
              Status::RegistryOpenOrCreateFailed);
    int found = 0;
    EXPECT_EQ(SystemStatus::Get(&found), static_cast<int32_t>(Platform::kErrorInvalidName));
    EXPECT_TRUE(log.Contains("Function returned error status (Failed to open or create registry key)"));
    EXPECT_EQ(RegistryLib::OpenKey(kHklm, u"Software\\Missing", &key), Status::RegistryOpenFailed);
    const char16_t lone[] = {u'a', static_cast<char16_t>(0xd800), u'\0'};
    EXPECT_EQ(RegistryLib::CreateKey(kHklm, lone, &key, &created, false), Status::RegistryOpenOrCreateFailed);

    ASSERT_EQ(RegistryLib::OpenKey(kHklm, u"Software\\Corvane", &key), Status::Success);
    const uint32_t one = 1;
    EXPECT_EQ(RegistryLib::SetValue(key, u"..", &one, 4, Reg::kTypeDword), Status::RegistrySetValueFailed);
    EXPECT_EQ(SystemStatus::Get(&found), static_cast<int32_t>(Platform::kErrorInvalidName));
    (void)RegistryLib::CloseKey(key);
}

TEST_F(RegistryLibTest, FailureStatusesFollowTheTable) {
    const RegistryKey key = Key(u"Software\\Table");
    const uint64_t qword = 5;
    Set(key, u"Eight", Reg::kTypeQword, &qword, sizeof(qword));
    const uint32_t four = 4;
    Set(key, u"Four", Reg::kTypeDword, &four, sizeof(four));

    uint32_t dword = 0;
    EXPECT_EQ(RegistryLib::GetDword(kHklm, u"Software\\Table", u"Four", &dword), Status::Success);
    EXPECT_EQ(dword, 4u);

    LogCapture log;
    int found = 0;
    // An 8-byte value does not fit the 4-byte buffer.
    EXPECT_EQ(RegistryLib::GetDword(kHklm, u"Software\\Table", u"Eight", &dword),
              Status::RegistryGetValueFailed);
    EXPECT_EQ(SystemStatus::Get(&found), static_cast<int32_t>(Platform::kErrorMoreData));
    EXPECT_EQ(log.Count("Function returned error status (Failed to get registry value)"), 1u);

    // Missing values: -14 (InvalidFile) unlogged (wide read), -182 (RegistryGetValueFailed)
    // unlogged with the code kept (narrow).
    log.Clear();
    char buffer[16];
    uint32_t size = sizeof(buffer);
    EXPECT_EQ(RegistryLib::GetValue(kHklm, u"Software\\Table", u"Missing", buffer, &size),
              Status::InvalidFile);
    EXPECT_EQ(RegistryLib::GetValue(kHklm, u"Software\\Nowhere", u"Missing", buffer, &size),
              Status::InvalidFile);
    SystemStatus::Set(0);
    EXPECT_EQ(RegistryLib::GetValueA(kHklm, "Software\\Table", "Missing", buffer, &size),
              Status::RegistryGetValueFailed);
    EXPECT_EQ(SystemStatus::Get(&found), static_cast<int32_t>(Platform::kErrorFileNotFound));
    size = 0;
    EXPECT_EQ(RegistryLib::GetValueSizeA(kHklm, "Software\\Table", "Missing", &size),
              Status::RegistryValueSizeFailed);
    EXPECT_FALSE(log.Contains("RegistryLib:"));

    // The wide size query logs its failure and leaves a zero size.
    EXPECT_EQ(RegistryLib::GetValueSize(kHklm, u"Software\\Table", u"Missing", &size),
              Status::RegistryValueSizeFailed);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(log.Contains("Function returned error status (Failed to get registry value size)"));

    // A buffer too small reports the size it needs.
    size = 2;
    EXPECT_EQ(RegistryLib::GetValue(kHklm, u"Software\\Table", u"Eight", buffer, &size),
              Status::RegistryGetValueFailed);
    EXPECT_EQ(size, 8u);
    (void)RegistryLib::CloseKey(key);
}

TEST_F(RegistryLibTest, StringsComeBackTerminatedAndConverted) {
    const RegistryKey key = Key(u"Software\\Strings");
    const std::u16string greeting = u"Gr\u00fc\u00dfe";
    Set(key, u"Bare", Reg::kTypeSz, greeting.data(), greeting.size() * 2);  // stored without terminator
    const char16_t multi[] = u"one\0two";
    Set(key, u"Multi", Reg::kTypeMultiSz, multi, 7 * 2);
    ASSERT_EQ(::setenv("GARDELIN_REGISTRY_TEST", "/opt/x", 1), 0);
    const char16_t expand[] = u"%GARDELIN_REGISTRY_TEST%\\bin";
    Set(key, u"Expand", Reg::kTypeExpandSz, expand, sizeof(expand));
    Set(key, nullptr, Reg::kTypeSz, u"default", 16);

    std::u16string wide;
    ASSERT_EQ(RegistryLib::GetString(kHklm, u"Software\\Strings", u"Bare", &wide), Status::Success);
    EXPECT_EQ(wide, greeting);
    std::string narrow;
    ASSERT_EQ(RegistryLib::GetStringA(kHklm, "Software\\Strings", "Bare", &narrow), Status::Success);
    EXPECT_EQ(narrow,
              "Gr\xc3\xbc\xc3\x9f"
              "e");
    uint32_t size = 0;
    ASSERT_EQ(RegistryLib::GetValueSizeA(kHklm, "Software\\Strings", "Bare", &size), Status::Success);
    EXPECT_EQ(size, narrow.size() + 1);
    size = 0;
    ASSERT_EQ(RegistryLib::GetValueSize(kHklm, u"Software\\Strings", u"Bare", &size), Status::Success);
    EXPECT_EQ(size, (greeting.size() + 1) * 2);

    ASSERT_EQ(RegistryLib::GetString(kHklm, u"Software\\Strings", u"Expand", &wide), Status::Success);
    EXPECT_EQ(wide, u"/opt/x\\bin");
    // The default value is read with no name; the string reads insist on one.
    char16_t units[16] = {};
    size = sizeof(units);
    ASSERT_EQ(RegistryLib::GetValue(kHklm, u"Software\\Strings", nullptr, units, &size), Status::Success);
    EXPECT_EQ(std::u16string(units), u"default");
    EXPECT_EQ(RegistryLib::GetString(kHklm, u"Software\\Strings", nullptr, &wide), Status::InvalidParameter);

    char16_t* text = nullptr;
    uint32_t textSize = 0;
    ASSERT_EQ(RegistryLib::ReadStringAlloc(kHklm, u"Software\\Strings", u"Multi", &text, &textSize),
              Status::Success);
    EXPECT_EQ(textSize, 9u * 2);  // "one\0two\0\0"
    EXPECT_EQ(std::u16string(text, 9), std::u16string(u"one\0two\0\0", 9));
    Memory::Free(text);

    LogCapture log;
    EXPECT_EQ(RegistryLib::GetStringA(kHklm, "Software\\Strings", "Missing", &narrow),
              Status::RegistryValueSizeFailed);
    EXPECT_TRUE(log.Contains("Function returned error status (Failed to get registry value size)"));
    ::unsetenv("GARDELIN_REGISTRY_TEST");
    (void)RegistryLib::CloseKey(key);
}

TEST_F(RegistryLibTest, DeleteKeyTreeRemovesEverything) {
    for (const char16_t* path :
         {u"Software\\Tree\\A\\Deep", u"Software\\Tree\\A\\Other", u"Software\\Tree\\B"}) {
        const RegistryKey key = Key(path);
        const uint32_t one = 1;
        Set(key, u"v", Reg::kTypeDword, &one, 4);
        (void)RegistryLib::CloseKey(key);
    }
    EXPECT_EQ(RegistryApi::DeleteKeyTree(kHklm, u"software\\TREE"), Status::Success);
    RegistryKey key = 0;
    EXPECT_EQ(RegistryLib::OpenKey(kHklm, u"Software\\Tree", &key), Status::RegistryOpenFailed);
    EXPECT_EQ(RegistryApi::DeleteKeyTree(kHklm, u"Software\\Tree"), Status::Success);
    EXPECT_EQ(RegistryApi::DeleteKeyTree(kHklm, u"Software\\Never\\There"), Status::Success);
    // Keys that stand for host facts cannot go.
    EXPECT_EQ(RegistryApi::DeleteKeyTree(kHklm, u"Software\\Microsoft"), Status::ExternalFailure);
}

int g_stuckCalls = 0;

// A delete that says yes and leaves the key in place (and, should it be asked again and
// again, finally says no, so that a caller without a guard fails instead of hanging).
bool StuckDelete(Reg::Key, std::string_view subKey, Platform::ErrorCode* result) {
    if (subKey != "Software\\Stuck\\Child") return false;
    *result = ++g_stuckCalls < 100 ? Platform::kErrorSuccess : Platform::kErrorAccessDenied;
    return true;
}

TEST_F(RegistryLibTest, DeleteKeyTreeStopsOnAChildThatStays) {
    (void)RegistryLib::CloseKey(Key(u"Software\\Stuck\\Child"));
    Reg::SetDeleteKeyHookForTesting(StuckDelete);
    g_stuckCalls = 0;
    LogCapture log;
    EXPECT_EQ(RegistryApi::DeleteKeyTree(kHklm, u"Software\\Stuck"), Status::ExternalFailure);
    EXPECT_EQ(g_stuckCalls, 1);
    EXPECT_TRUE(log.Contains("Sub key Child was reported deleted but is still present"));
}

TEST_F(RegistryLibTest, MachineGuidComesFromTheMachineId) {
    fs::create_directories(root_ + "/etc");
    std::ofstream(root_ + "/etc/machine-id") << "3D1219C7C4C5404AAA1F6D2A48ADFDA4\n";
    std::string guid;
    ASSERT_EQ(SystemLib::GetMachineGuid(&guid), Status::Success);
    EXPECT_EQ(guid, "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");

    fs::remove(root_ + "/etc/machine-id");
    LogCapture log;
    EXPECT_NE(SystemLib::GetMachineGuid(&guid), Status::Success);
    EXPECT_TRUE(log.Contains("SystemLib:"));
}

}  // namespace
}  // namespace gardelin
