#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "foundation/testing/Files.h"
#include "foundation/testing/TempDir.h"
#include "platform/HostFacts.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/RegistryStore.h"

namespace gardelin::Platform::Registry {
namespace {

namespace fs = std::filesystem;
using gardelin::testing::WriteFile;
using Platform::kErrorAccessDenied;
using Platform::kErrorFilenameExcedRange;
using Platform::kErrorFileNotFound;
using Platform::kErrorInvalidData;
using Platform::kErrorInvalidHandle;
using Platform::kErrorInvalidName;
using Platform::kErrorInvalidParameter;

std::vector<uint8_t> Wide(std::u16string_view text, bool terminate = true) {
    std::vector<uint8_t> bytes;
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<uint8_t>(unit));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    if (terminate) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// Every test gets a fresh root, so the registry starts empty and the host facts come from
// files the test writes.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.Path();
        SetRoot(root_);
        SetBootIdForTesting("boot-1");
    }
    void TearDown() override {
        SetDeleteKeyHookForTesting(nullptr);
        SetRoot("");
    }

    Key Create(std::string_view path, bool* created = nullptr, bool isVolatile = false) {
        Key key = 0;
        EXPECT_EQ(CreateKey(kLocalMachine, path, isVolatile, kKeyAllAccess, &key, created), 0u) << path;
        return key;
    }

    std::string KeyDir(const std::string& encodedPath) {
        return RootDir() + "/HKEY_LOCAL_MACHINE/" + encodedPath;
    }

    testing::TempDir temp_{"registry"};
    std::string root_;
};

TEST_F(RegistryTest, CreateSetQueryDeleteRoundTrip) {
    bool created = false;
    const Key key = Create("Software\\Corvane\\Gardelin", &created);
    EXPECT_TRUE(created);
    Key again = 0;
    EXPECT_EQ(CreateKey(kLocalMachine, "Software\\Corvane\\Gardelin", false, kKeyAllAccess, &again, &created),
              0u);
    EXPECT_FALSE(created);
    EXPECT_EQ(CloseKey(again), 0u);

    const std::vector<uint8_t> path = Wide(u"C:\\Program Files");
    EXPECT_EQ(SetValue(key, "InstallPath", kTypeSz, path.data(), static_cast<uint32_t>(path.size())), 0u);
    const uint32_t flags = 7;
    EXPECT_EQ(SetValue(key, "", kTypeDword, &flags, sizeof(flags)), 0u);

    Key opened = 0;
    ASSERT_EQ(OpenKey(kLocalMachine, "Software\\Corvane\\Gardelin", kKeyRead, &opened), 0u);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(QueryValue(opened, "InstallPath", &type, &data), 0u);
    EXPECT_EQ(type, kTypeSz);
    EXPECT_EQ(data, path);
    ASSERT_EQ(QueryValue(opened, "", &type, &data), 0u);
    EXPECT_EQ(type, kTypeDword);
    EXPECT_EQ(data, (std::vector<uint8_t>{7, 0, 0, 0}));

    EXPECT_EQ(FlushKey(key), 0u);
    EXPECT_EQ(DeleteValue(key, "InstallPath"), 0u);
    EXPECT_EQ(QueryValue(opened, "InstallPath", &type, &data), kErrorFileNotFound);
    EXPECT_EQ(DeleteValue(key, "InstallPath"), kErrorFileNotFound);
    EXPECT_EQ(OpenKey(kLocalMachine, "Software\\Corvane\\Missing", kKeyRead, &again), kErrorFileNotFound);

    EXPECT_EQ(CloseKey(opened), 0u);
    EXPECT_EQ(CloseKey(key), 0u);
    EXPECT_EQ(CloseKey(key), kErrorInvalidHandle);
    EXPECT_EQ(QueryValue(key, "", &type, &data), kErrorInvalidHandle);
    EXPECT_EQ(CloseKey(kLocalMachine), 0u);

    // Root-only on disk.
    struct stat st {};
    ASSERT_EQ(::stat(KeyDir("k-software/k-corvane/k-gardelin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(KeyDir("k-software/k-corvane/k-gardelin/v-").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, EveryTypeKeepsItsNumberAndBytes) {
    const Key key = Create("Software\\Types");
    const uint64_t qword = 0x0102030405060708ull;
    const struct {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> data;
    } cases[] = {
        {"sz", kTypeSz, Wide(u"text")},
        {"expand", kTypeExpandSz, Wide(u"%SystemRoot%\\x")},
        {"binary", kTypeBinary, {0, 1, 2, 0xff}},
        {"dword", kTypeDword, {1, 0, 0, 0}},
        {"qword", kTypeQword,
         std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&qword),
                              reinterpret_cast<const uint8_t*>(&qword) + 8)},
        {"multi", kTypeMultiSz, Wide(std::u16string(u"a\0bc\0\0", 6), false)},
        {"empty", kTypeMultiSz, {}},
        {"none", kTypeNone, {9}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SetValue(key, c.name, c.type, c.data.empty() ? nullptr : c.data.data(),
                           static_cast<uint32_t>(c.data.size())),
                  0u)
            << c.name;
    }
    for (const auto& c : cases) {
        uint32_t type = 99;
        std::vector<uint8_t> data{1};
        ASSERT_EQ(QueryValue(key, c.name, &type, &data), 0u) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(data, c.data) << c.name;
    }
    EXPECT_EQ(SetValue(key, "bad", kTypeBinary, nullptr, 4), kErrorInvalidParameter);
    EXPECT_EQ(CloseKey(key), 0u);
}

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepTheirSpelling) {
    const Key key = Create("Software\\MyVendor");
    const uint32_t one = 1;
    EXPECT_EQ(SetValue(key, "ServiceName", kTypeDword, &one, 4), 0u);
    EXPECT_EQ(CloseKey(key), 0u);

    Key upper = 0;
    ASSERT_EQ(OpenKey(kLocalMachine, "SOFTWARE\\myvendor", kKeyAllAccess, &upper), 0u);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(QueryValue(upper, "SERVICENAME", &type, &data), 0u);
    std::string name;
    EXPECT_EQ(EnumValue(upper, 0, &name), 0u);
    EXPECT_EQ(name, "ServiceName");
    // Same name in another case is the same value, not a second one.
    EXPECT_EQ(SetValue(upper, "servicename", kTypeDword, &one, 4), 0u);
    EXPECT_EQ(EnumValue(upper, 1, &name), kErrorNoMoreItems);

    Key software = 0;
    ASSERT_EQ(OpenKey(kLocalMachine, "software", kKeyRead, &software), 0u);
    bool created = true;
    Key child = 0;
    ASSERT_EQ(CreateKey(kLocalMachine, "SOFTWARE\\MYVENDOR", false, kKeyAllAccess, &child, &created), 0u);
    EXPECT_FALSE(created);
    std::vector<std::string> names;
    for (uint32_t i = 0; EnumKey(software, i, &name) == 0; ++i) names.push_back(name);
    EXPECT_NE(std::find(names.begin(), names.end(), "MyVendor"), names.end());
    EXPECT_EQ(CloseKey(child), 0u);
    EXPECT_EQ(CloseKey(software), 0u);
    EXPECT_EQ(CloseKey(upper), 0u);
}

TEST_F(RegistryTest, EnumerationSortsWithoutCaseAndEnds) {
    const Key key = Create("Software\\Order");
    for (const char* name : {"b", "A", "c", "_x"}) {
        Key child = 0;
        ASSERT_EQ(CreateKey(key, name, false, kKeyAllAccess, &child, nullptr), 0u);
        EXPECT_EQ(CloseKey(child), 0u);
        ASSERT_EQ(SetValue(key, name, kTypeBinary, nullptr, 0), 0u);
    }
    std::vector<std::string> keys;
    std::vector<std::string> values;
    std::string name;
    for (uint32_t i = 0; EnumKey(key, i, &name) == 0; ++i) keys.push_back(name);
    for (uint32_t i = 0; EnumValue(key, i, &name) == 0; ++i) values.push_back(name);
    // Windows order: as upper-case text, so "_" (0x5F) comes after the letters.
    const std::vector<std::string> expected{"A", "b", "c", "_x"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(values, expected);
    EXPECT_EQ(EnumKey(key, 4, &name), kErrorNoMoreItems);
    EXPECT_EQ(CloseKey(key), 0u);
}

TEST_F(RegistryTest, HostileNamesNeverLeaveTheTree) {
    const Key key = Create("Software\\Safe");
    const struct {
        std::string path;
        uint32_t code;
    } keyCases[] = {
        {"..", kErrorInvalidName},
        {".", kErrorInvalidName},
        {"a\\..\\..\\..\\..\\etc", kErrorInvalidName},
        {"a/b", kErrorInvalidName},
        {"../../../../tmp", kErrorInvalidName},
        {std::string("a\0b", 3), kErrorInvalidName},
        {"\\leading", kErrorBadPathname},
        {"a\\\\b", kErrorBadPathname},
        {std::string(300, 'x'), kErrorFilenameExcedRange},
    };
    for (const auto& c : keyCases) {
        Key child = 0;
        EXPECT_EQ(CreateKey(key, c.path, false, kKeyAllAccess, &child, nullptr), c.code) << c.path;
        EXPECT_EQ(OpenKey(key, c.path, kKeyRead, &child), c.code) << c.path;
        EXPECT_EQ(DeleteKey(key, c.path), c.code) << c.path;
    }
    const uint32_t one = 1;
    for (const std::string& name : {std::string(".."), std::string("a/b"), std::string("x\0y", 3)}) {
        EXPECT_EQ(SetValue(key, name, kTypeDword, &one, 4), kErrorInvalidName);
    }

    // Names that are merely odd are stored safely and read back as written.
    const std::string odd[] = {
        "100%",     "%2e%2e",  "tab\tname", "new\nline", "a:b*c?<>|\"", "\xc3\x9cml\xc3\xa4ut",
        " spaced ", ".hidden", "trailing.", "-dash"};
    for (const std::string& name : odd) {
        Key child = 0;
        ASSERT_EQ(CreateKey(key, name, false, kKeyAllAccess, &child, nullptr), 0u) << name;
        EXPECT_EQ(CloseKey(child), 0u);
        ASSERT_EQ(SetValue(key, name, kTypeDword, &one, 4), 0u) << name;
    }
    std::set<std::string> keys;
    std::set<std::string> values;
    std::string name;
    for (uint32_t i = 0; EnumKey(key, i, &name) == 0; ++i) keys.insert(name);
    for (uint32_t i = 0; EnumValue(key, i, &name) == 0; ++i) values.insert(name);
    EXPECT_EQ(keys, std::set<std::string>(std::begin(odd), std::end(odd)));
    EXPECT_EQ(values, keys);

    // Nothing was made beside the registry, and inside it nothing but keys and values.
    std::vector<std::string> state;
    for (const auto& entry : fs::directory_iterator(StateDir())) state.push_back(entry.path().filename());
    EXPECT_EQ(state, std::vector<std::string>{"registry"});
    for (const auto& entry : fs::recursive_directory_iterator(RootDir())) {
        const std::string leaf = entry.path().filename();
        EXPECT_TRUE(leaf.rfind("k-", 0) == 0 || leaf.rfind("v-", 0) == 0 || leaf == ".name" ||
                    leaf == ".lock" || leaf == "HKEY_LOCAL_MACHINE")
            << entry.path();
    }
    EXPECT_EQ(CloseKey(key), 0u);
}

TEST_F(RegistryTest, CrashLeftoversAreNeverRead) {
    const Key key = Create("Software\\Atomic");
    const uint32_t before = 1;
    ASSERT_EQ(SetValue(key, "Value", kTypeDword, &before, 4), 0u);
    const std::string dir = KeyDir("k-software/k-atomic");

    // A write that died before its rename: a temporary file, complete or half written.
    RegistryStore::ValueRecord newer{"Value", kTypeDword, {2, 0, 0, 0}};
    const std::vector<uint8_t> record = RegistryStore::EncodeRecord(newer);
    WriteFile(dir + "/.tmp-00000000000000aa", std::string(record.begin(), record.end()),
              {.makeDirectories = true});
    WriteFile(dir + "/.tmp-00000000000000bb", std::string(record.begin(), record.begin() + 9),
              {.makeDirectories = true});
    // A key creation that died before its rename.
    fs::create_directory(dir + "/.tmp-00000000000000cc");
    WriteFile(dir + "/.tmp-00000000000000cc/.name", "junk", {.makeDirectories = true});

    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(QueryValue(key, "Value", &type, &data), 0u);
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 0, 0, 0}));
    std::string name;
    EXPECT_EQ(EnumValue(key, 0, &name), 0u);
    EXPECT_EQ(EnumValue(key, 1, &name), kErrorNoMoreItems);
    EXPECT_EQ(EnumKey(key, 0, &name), kErrorNoMoreItems);

    // A damaged record is refused, not half read, and left out of the listing.
    const uint32_t two = 2;
    ASSERT_EQ(SetValue(key, "Torn", kTypeDword, &two, 4), 0u);
    ASSERT_EQ(::truncate((dir + "/v-torn").c_str(), 10), 0);
    EXPECT_EQ(QueryValue(key, "Torn", &type, &data), kErrorInvalidData);
    EXPECT_EQ(EnumValue(key, 1, &name), kErrorNoMoreItems);
    // A record moved under another value's name is damage as well.
    fs::copy_file(dir + "/v-value", dir + "/v-other");
    EXPECT_EQ(QueryValue(key, "Other", &type, &data), kErrorInvalidData);

    // The key still deletes cleanly, leftovers included.
    EXPECT_EQ(CloseKey(key), 0u);
    EXPECT_EQ(DeleteKey(kLocalMachine, "Software\\Atomic"), 0u);
    EXPECT_FALSE(fs::exists(dir));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(KeyDir("k-software")))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{".name"});
}

// A writer killed in mid-change leaves temporary value files, keys still being made and
// keys on their way out; never read, they would pile up over the agent's life unless
// removed. The first writer of a process clears them; the keys and values
// beside them stay as they were.
TEST_F(RegistryTest, LeftoversOfAKilledWriterGoAtTheFirstWrite) {
    // The tree as an earlier process left it, made below the registry's API so that this
    // process has not written yet.
    Descriptor hive;
    ASSERT_EQ(RegistryStore::OpenHive(kLocalMachine, true, &hive), 0u);
    Descriptor software;
    Descriptor kept;
    bool created = false;
    ASSERT_EQ(RegistryStore::CreateChild(hive.Get(), "Software", false, &created, &software), 0u);
    ASSERT_EQ(RegistryStore::CreateChild(software.Get(), "Kept", false, &created, &kept), 0u);
    ASSERT_EQ(RegistryStore::WriteValue(kept.Get(), {"Value", kTypeDword, {7, 0, 0, 0}}), 0u);
    const std::string dir = KeyDir("k-software/k-kept");
    const std::vector<std::string> leftovers = {
        KeyDir(".tmp-00000000000000a1"),             // a key being made in the hive
        KeyDir("k-software/.del-00000000000000a2"),  // a key being removed
        dir + "/.tmp-00000000000000a3",              // a value being written
        dir + "/.tmp-00000000000000a4",              // a key being made, with content
    };
    fs::create_directory(leftovers[0]);
    fs::create_directory(leftovers[1]);
    WriteFile(leftovers[1] + "/k-deep/v-x", "junk", {.makeDirectories = true});
    WriteFile(leftovers[2], "half a record", {.makeDirectories = true});
    fs::create_directory(leftovers[3]);
    WriteFile(leftovers[3] + "/.name", "junk", {.makeDirectories = true});

    const Key other = Create("Software\\Other");
    for (const std::string& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
    Key key = 0;
    ASSERT_EQ(OpenKey(kLocalMachine, "Software\\Kept", kKeyRead, &key), 0u);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(QueryValue(key, "Value", &type, &data), 0u);
    EXPECT_EQ(data, (std::vector<uint8_t>{7, 0, 0, 0}));
    EXPECT_EQ(CloseKey(key), 0u);
    EXPECT_EQ(CloseKey(other), 0u);
}

// The default value (the empty name) was stored and read but never listed.
TEST_F(RegistryTest, TheDefaultValueIsListed) {
    const Key key = Create("Software\\Default");
    std::string name = "unset";
    EXPECT_EQ(EnumValue(key, 0, &name), kErrorNoMoreItems);
    const uint32_t one = 1;
    ASSERT_EQ(SetValue(key, "", kTypeDword, &one, 4), 0u);
    ASSERT_EQ(SetValue(key, "Named", kTypeDword, &one, 4), 0u);
    std::vector<std::string> values;
    for (uint32_t i = 0; EnumValue(key, i, &name) == 0; ++i) values.push_back(name);
    EXPECT_EQ(values, (std::vector<std::string>{"", "Named"}));
    ASSERT_EQ(DeleteValue(key, ""), 0u);
    EXPECT_EQ(EnumValue(key, 0, &name), 0u);
    EXPECT_EQ(name, "Named");
    EXPECT_EQ(EnumValue(key, 1, &name), kErrorNoMoreItems);
    EXPECT_EQ(CloseKey(key), 0u);
}

TEST_F(RegistryTest, DeleteKeyRules) {
    const Key parent = Create("Software\\Tree\\Child");
    EXPECT_EQ(CloseKey(parent), 0u);
    Key tree = 0;
    ASSERT_EQ(OpenKey(kLocalMachine, "Software\\Tree", kKeyAllAccess, &tree), 0u);
    EXPECT_EQ(DeleteKey(kLocalMachine, "Software\\Tree"), kErrorAccessDenied);
    EXPECT_EQ(DeleteKey(kLocalMachine, "Software\\Tree\\Missing"), kErrorFileNotFound);
    EXPECT_EQ(DeleteKey(tree, "CHILD"), 0u);
    EXPECT_EQ(DeleteKey(kLocalMachine, "Software\\Tree"), 0u);

    // The handle outlives its key.
    const uint32_t one = 1;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    std::string name;
    EXPECT_EQ(SetValue(tree, "x", kTypeDword, &one, 4), kErrorKeyDeleted);
    EXPECT_EQ(QueryValue(tree, "x", &type, &data), kErrorKeyDeleted);
    EXPECT_EQ(EnumKey(tree, 0, &name), kErrorKeyDeleted);
    Key child = 0;
    EXPECT_EQ(CreateKey(tree, "New", false, kKeyAllAccess, &child, nullptr), kErrorKeyDeleted);
    EXPECT_FALSE(fs::exists(KeyDir("k-software/k-tree")));
    EXPECT_EQ(CloseKey(tree), 0u);

    EXPECT_EQ(DeleteKey(kLocalMachine, ""), kErrorAccessDenied);
}

TEST_F(RegistryTest, HandleAccessIsEnforced) {
    EXPECT_EQ(CloseKey(Create("Software\\Access")), 0u);
    Key readOnly = 0;
    ASSERT_EQ(OpenKey(kLocalMachine, "Software\\Access", kKeyRead, &readOnly), 0u);
    const uint32_t one = 1;
    EXPECT_EQ(SetValue(readOnly, "x", kTypeDword, &one, 4), kErrorAccessDenied);
    EXPECT_EQ(DeleteValue(readOnly, "x"), kErrorAccessDenied);
    Key child = 0;
    EXPECT_EQ(CreateKey(readOnly, "Sub", false, kKeyAllAccess, &child, nullptr), kErrorAccessDenied);
    EXPECT_EQ(CloseKey(readOnly), 0u);

    Key queryOnly = 0;
    ASSERT_EQ(OpenKey(kLocalMachine, "Software\\Access", kKeyQueryValue, &queryOnly), 0u);
    std::string name;
    EXPECT_EQ(EnumKey(queryOnly, 0, &name), kErrorAccessDenied);
    EXPECT_EQ(CloseKey(queryOnly), 0u);
}

TEST_F(RegistryTest, VolatileKeysEndWithTheBoot) {
    const Key key = Create("Software\\Volatile", nullptr, true);
    const uint32_t one = 1;
    ASSERT_EQ(SetValue(key, "x", kTypeDword, &one, 4), 0u);
    Key child = 0;
    EXPECT_EQ(CreateKey(key, "Lasting", false, kKeyAllAccess, &child, nullptr), kErrorChildMustBeVolatile);
    ASSERT_EQ(CreateKey(key, "Passing", true, kKeyAllAccess, &child, nullptr), 0u);
    EXPECT_EQ(CloseKey(child), 0u);
    EXPECT_EQ(CloseKey(key), 0u);

    SetBootIdForTesting("boot-2");
    Key reopened = 0;
    EXPECT_EQ(OpenKey(kLocalMachine, "Software\\Volatile", kKeyRead, &reopened), kErrorFileNotFound);
    Key software = 0;
    ASSERT_EQ(OpenKey(kLocalMachine, "Software", kKeyRead, &software), 0u);
    std::string name;
    for (uint32_t i = 0; EnumKey(software, i, &name) == 0; ++i) EXPECT_NE(name, "Volatile");
    EXPECT_EQ(CloseKey(software), 0u);

    bool created = false;
    const Key fresh = Create("Software\\Volatile", &created);
    EXPECT_TRUE(created);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(QueryValue(fresh, "x", &type, &data), kErrorFileNotFound);
    EXPECT_EQ(CloseKey(fresh), 0u);
}

TEST_F(RegistryTest, HostFactsAreServedReadOnly) {
    WriteFile(root_ + "/etc/machine-id", "0123456789ABCDEF0123456789abcdef\n", {.makeDirectories = true});
    WriteFile(root_ + "/etc/os-release",
              "# comment\nNAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
              "VERSION_ID='12'\nBUILD_ID=rolling\n",
              {.makeDirectories = true});

    Key crypto = 0;
    ASSERT_EQ(OpenKey(kLocalMachine, "SOFTWARE\\Microsoft\\Cryptography", kKeyAllAccess, &crypto), 0u);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(QueryValue(crypto, "machineguid", &type, &data), 0u);
    EXPECT_EQ(type, kTypeSz);
    EXPECT_EQ(data, Wide(u"01234567-89ab-cdef-0123-456789abcdef"));
    // Reading made nothing on disk.
    EXPECT_FALSE(fs::exists(RootDir()));

    Key version = 0;
    ASSERT_EQ(OpenKey(kLocalMachine, "Software\\Microsoft\\Windows NT\\CurrentVersion", kKeyRead, &version),
              0u);
    const struct {
        const char* name;
        std::u16string text;
    } facts[] = {{"ProductName", u"Debian GNU/Linux 12 (bookworm)"},
                 {"CurrentVersion", u"12"},
                 {"CurrentBuild", u"rolling"},
                 {"CurrentBuildNumber", u"rolling"}};
    for (const auto& fact : facts) {
        ASSERT_EQ(QueryValue(version, fact.name, &type, &data), 0u) << fact.name;
        EXPECT_EQ(data, Wide(fact.text)) << fact.name;
    }
    std::string name;
    EXPECT_EQ(EnumValue(version, 0, &name), 0u);
    EXPECT_EQ(name, "CurrentBuild");

    // Facts cannot be changed or deleted, nor can their keys; other values live beside them.
    const uint32_t one = 1;
    EXPECT_EQ(SetValue(crypto, "MachineGuid", kTypeDword, &one, 4), kErrorAccessDenied);
    EXPECT_EQ(DeleteValue(crypto, "MACHINEGUID"), kErrorAccessDenied);
    EXPECT_EQ(DeleteKey(kLocalMachine, "Software\\Microsoft\\Cryptography"), kErrorAccessDenied);
    EXPECT_EQ(DeleteKey(kLocalMachine, "Software"), kErrorAccessDenied);
    EXPECT_EQ(SetValue(crypto, "Extra", kTypeDword, &one, 4), 0u);
    std::vector<std::string> values;
    for (uint32_t i = 0; EnumValue(crypto, i, &name) == 0; ++i) values.push_back(name);
    EXPECT_EQ(values, (std::vector<std::string>{"Extra", "MachineGuid"}));
    ASSERT_EQ(QueryValue(crypto, "MachineGuid", &type, &data), 0u);
    EXPECT_EQ(EnumKey(kLocalMachine, 0, &name), 0u);
    EXPECT_EQ(name, "SOFTWARE");

    // Facts that are missing or malformed are absent values.
    WriteFile(root_ + "/etc/machine-id", "uninitialized\n", {.makeDirectories = true});
    EXPECT_EQ(QueryValue(crypto, "MachineGuid", &type, &data), kErrorFileNotFound);
    fs::remove(root_ + "/etc/os-release");
    WriteFile(root_ + "/usr/lib/os-release", "NAME=Fallback\nVERSION_ID=3\n", {.makeDirectories = true});
    ASSERT_EQ(QueryValue(version, "ProductName", &type, &data), 0u);
    EXPECT_EQ(data, Wide(u"Fallback"));
    ASSERT_EQ(QueryValue(version, "CurrentBuild", &type, &data), 0u);
    EXPECT_EQ(data, Wide(u"3"));
    fs::remove(root_ + "/usr/lib/os-release");
    EXPECT_EQ(QueryValue(version, "CurrentVersion", &type, &data), kErrorFileNotFound);
    EXPECT_EQ(CloseKey(version), 0u);
    EXPECT_EQ(CloseKey(crypto), 0u);
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
    EXPECT_EQ(CloseKey(Create("Software\\Busy")), 0u);
    constexpr int kThreads = 6;
    constexpr int kPerThread = 10;
    std::atomic<int> createdCount{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &createdCount] {
            Key key = 0;
            bool created = false;
            if (CreateKey(kLocalMachine, "Software\\Busy\\Shared", false, kKeyAllAccess, &key, &created) != 0)
                return;
            if (created) ++createdCount;
            for (int i = 0; i < kPerThread; ++i) {
                const uint32_t value = static_cast<uint32_t>(t * 1000 + i);
                const std::string name = "v" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_EQ(SetValue(key, name, kTypeDword, &value, 4), 0u);
                EXPECT_EQ(SetValue(key, "contended", kTypeDword, &value, 4), 0u);
            }
            EXPECT_EQ(CloseKey(key), 0u);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(createdCount.load(), 1);
    Key key = 0;
    ASSERT_EQ(OpenKey(kLocalMachine, "Software\\Busy\\Shared", kKeyRead, &key), 0u);
    std::string name;
    uint32_t count = 0;
    while (EnumValue(key, count, &name) == 0) ++count;
    EXPECT_EQ(count, static_cast<uint32_t>(kThreads * kPerThread + 1));
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(QueryValue(key, "contended", &type, &data), 0u);
    EXPECT_EQ(data.size(), 4u);
    EXPECT_EQ(CloseKey(key), 0u);
}

TEST(HostFacts, OsReleaseQuoting) {
    const OsRelease release = ParseOsRelease(
        "NAME=Plain\n"
        "PRETTY_NAME=\"Quoted \\\"name\\\" \\$HOME \\\\ end\"\n"
        "VERSION='single \\n kept'\n"
        "  VERSION_ID = 7 \n"
        "BUILD_ID=\"unterminated\n"
        "# BUILD_ID=commented\n"
        "garbage line\n");
    EXPECT_EQ(release.name, "Plain");
    EXPECT_EQ(release.prettyName, "Quoted \"name\" $HOME \\ end");
    EXPECT_EQ(release.version, "single \\n kept");
    EXPECT_EQ(release.versionId, "");
    EXPECT_EQ(release.buildId, "");
}

TEST(HostFacts, MachineIdBecomesGuidText) {
    std::string guid;
    EXPECT_TRUE(MachineGuidFromMachineId("3d1219c7c4c5404aaa1f6d2a48adfda4", &guid));
    EXPECT_EQ(guid, "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
    for (const char* bad : {"", "uninitialized\n", "3d1219c7c4c5404aaa1f6d2a48adfda",
                            "3d1219c7c4c5404aaa1f6d2a48adfdaz", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"}) {
        EXPECT_FALSE(MachineGuidFromMachineId(bad, &guid)) << bad;
    }
}

// Regression: the registry's directory was made and used whatever lay above it: a link in
// place of the state directory sent every key elsewhere, and a directory others could
// write to let them replace the keys the agent trusts.
TEST_F(RegistryTest, RefusesADirectoryOthersCouldReplace) {
    EXPECT_EQ(CloseKey(Create("Software\\Corvane")), 0u);
    const std::string state = StateDir();
    ASSERT_EQ(::chmod(RootDir().c_str(), 0777), 0);
    Key key = 0;
    EXPECT_EQ(OpenKey(kLocalMachine, "Software\\Corvane", kKeyRead, &key), kErrorAccessDenied);
    ASSERT_EQ(::chmod(RootDir().c_str(), 0700), 0);

    const std::string moved = root_ + "/moved";
    ASSERT_EQ(::rename(state.c_str(), moved.c_str()), 0);
    fs::create_directory(state + ".elsewhere");
    ASSERT_EQ(::symlink((state + ".elsewhere").c_str(), state.c_str()), 0);
    EXPECT_NE(CreateKey(kLocalMachine, "Software\\Planted", false, kKeyAllAccess, &key, nullptr), 0u);
    EXPECT_TRUE(fs::is_empty(state + ".elsewhere"));
    ASSERT_EQ(::unlink(state.c_str()), 0);
    ASSERT_EQ(::rename(moved.c_str(), state.c_str()), 0);
    ASSERT_EQ(OpenKey(kLocalMachine, "Software\\Corvane", kKeyRead, &key), 0u);
    EXPECT_EQ(CloseKey(key), 0u);
}

}  // namespace
}  // namespace gardelin::Platform::Registry
