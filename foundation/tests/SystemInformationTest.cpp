#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "foundation/SystemInformation.h"
#include "foundation/Wmi.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// A private root with its own machine-id, os-release and SMBIOS tree.
class SystemInformationTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.Path();
        Platform::SetRoot(root_);
        fs::create_directories(root_ + "/etc");
        std::ofstream(root_ + "/etc/machine-id") << "0123456789abcdef0123456789abcdef\n";
        std::ofstream(root_ + "/etc/os-release")
            << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n";
    }
    void TearDown() override {
        Platform::SetRoot("");
    }
    void Dmi(const std::string& field, const std::string& text) {
        fs::create_directories(root_ + "/sys/class/dmi/id");
        std::ofstream(root_ + "/sys/class/dmi/id/" + field) << text;
    }
    testing::TempDir temp_{"system"};
    std::string root_;
};

TEST_F(SystemInformationTest, TimeConversions) {
    struct Case {
        uint64_t fileTime;
        int64_t seconds;
        int32_t nanoseconds;
    };
    const Case cases[] = {
        {116444736000000000ULL, 0, 0},
        {116444736000000000ULL + 15, 0, 1500},
        {116444736000000000ULL + 10000000ULL * 1700000000ULL + 1, 1700000000, 100},
        {116444736000000000ULL - 1, -1, 999999900},  // before 1970: no wrap-around
        {116444736000000000ULL - 10000000ULL, -1, 0},
        {0, -11644473600LL, 0},
    };
    for (const Case& c : cases) {
        TimeSpec out;
        System::FileTimeToTimespec(c.fileTime, &out);
        EXPECT_EQ(out.seconds, c.seconds) << c.fileTime;
        EXPECT_EQ(out.nanoseconds, c.nanoseconds) << c.fileTime;
    }
    TimeSpec out;
    System::TicksToTimespec(25000001, &out);
    EXPECT_EQ(out.seconds, 2);
    EXPECT_EQ(out.nanoseconds, 500000100);
    System::FileTimeToTimespec(1, nullptr);
}

TEST_F(SystemInformationTest, OsVersion) {
    uint32_t major = 0, minor = 0, build = 0;
    EXPECT_TRUE(System::ParseKernelRelease("6.1.0-13-amd64", &major, &minor, &build));
    EXPECT_EQ(major, 6u);
    EXPECT_EQ(minor, 1u);
    EXPECT_EQ(build, 0u);
    EXPECT_TRUE(System::ParseKernelRelease("5.15.133+", &major, &minor, &build));
    EXPECT_EQ(build, 133u);
    EXPECT_TRUE(System::ParseKernelRelease("4.19", &major, &minor, &build));
    EXPECT_EQ(minor, 19u);
    EXPECT_EQ(build, 0u);
    EXPECT_FALSE(System::ParseKernelRelease("linux", &major, &minor, &build));

    OsVersion version;
    ASSERT_EQ(System::GetOsVersion(&version), Status::Success);
    EXPECT_GT(version.major, 0u);
    EXPECT_EQ(version.productName, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_FALSE(version.updateBuildRevisionRead);  // no "UBR" here: still a success
    EXPECT_FALSE(version.isServer);
    EXPECT_EQ(version.productType, 1);
    bool server = true;
    EXPECT_EQ(System::IsServer(&server), Status::Success);
    EXPECT_FALSE(server);
    uint64_t uptime = 0;
    EXPECT_EQ(System::GetUptimeSeconds(&uptime), Status::Success);
    EXPECT_EQ(System::GetUptimeSeconds(nullptr), Status::InvalidParameter);
}

TEST_F(SystemInformationTest, SmbiosAndSystemUuid) {
    std::string smbios;
    EXPECT_EQ(System::GetSmbiosUuid(&smbios), Status::NotFound);  // no firmware facts
    Unicode withoutFirmware;
    ASSERT_EQ(System::GenerateSystemUuid(&withoutFirmware, true), Status::Success);
    Unicode plain;
    ASSERT_EQ(System::GenerateSystemUuid(&plain, false), Status::Success);
    EXPECT_EQ(withoutFirmware, plain);  // an unreadable SMBIOS UUID is left out

    Dmi("product_uuid", "4C4C4544-0042-3510-8052-B4C04F4E4D32\n");
    LogCapture log;
    ASSERT_EQ(System::GetSmbiosUuid(&smbios), Status::Success);
    EXPECT_EQ(smbios, "4C4C4544-0042-3510-8052-B4C04F4E4D32");
    EXPECT_TRUE(log.Contains("Found SMBIOS UUID: 4C4C4544-0042-3510-8052-B4C04F4E4D32"));

    Unicode first;
    Unicode second;
    ASSERT_EQ(System::GenerateSystemUuid(&first, true), Status::Success);
    ASSERT_EQ(System::GenerateSystemUuid(&second, true), Status::Success);
    EXPECT_EQ(first, second);
    EXPECT_FALSE(first == plain);
    const std::string text = first.GetUtf8(false);
    ASSERT_EQ(text.size(), 36u);
    for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[i], '-');
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_TRUE(log.Contains("Generated system UUID " + text));

    fs::remove(root_ + "/etc/machine-id");
    EXPECT_NE(System::GenerateSystemUuid(&first, true), Status::Success);
}

TEST_F(SystemInformationTest, WmiClientServesTheProductClass) {
    Dmi("product_uuid", "abc\n");
    Dmi("sys_vendor", "Corvane Labs\n");
    SharedHandle<WmiClient> client = WmiClient::Create();
    ASSERT_TRUE(client);
    std::vector<SharedHandle<WmiObject>> objects;
    EXPECT_EQ(client->Query(u"SELECT UUID FROM Win32_ComputerSystemProduct", &objects), Status::InvalidState);
    EXPECT_EQ(client->Connect(u""), Status::InvalidParameter);
    EXPECT_EQ(client->Connect(u"ROOT\\Nothing"), Status::ExternalFailure);
    ASSERT_EQ(client->Connect(u"root\\cimv2"), Status::Success);
    EXPECT_EQ(client->Connect(u"ROOT\\Nothing"), Status::Success);  // already connected

    ASSERT_EQ(client->Query(u"SELECT Vendor, uuid FROM win32_computersystemproduct", &objects),
              Status::Success);
    ASSERT_EQ(objects.size(), 1u);
    ASSERT_EQ(objects[0]->values.size(), 2u);
    EXPECT_EQ(objects[0]->values[0]->name, u"UUID");  // class order
    EXPECT_EQ(objects[0]->values[0]->ToString(), "abc");
    EXPECT_EQ(objects[0]->values[1]->ToString(), "Corvane Labs");

    objects.clear();
    ASSERT_EQ(client->Query(u"SELECT * FROM Win32_ComputerSystemProduct", &objects), Status::Success);
    ASSERT_EQ(objects[0]->values.size(), 8u);
    EXPECT_EQ(objects[0]->values[2]->name, u"IdentifyingNumber");
    EXPECT_EQ(objects[0]->values[2]->ToString(), "<null>");  // not readable here

    for (const char16_t* refused :
         {u"SELECT Nope FROM Win32_ComputerSystemProduct", u"SELECT UUID FROM Win32_Bios", u"DELETE FROM x",
          u"SELECT UUID FROM Win32_ComputerSystemProduct WHERE a=1",
          u"SELECT FROM Win32_ComputerSystemProduct"}) {
        EXPECT_EQ(client->Query(refused, &objects), Status::ExternalFailure);
    }
    EXPECT_EQ(client->Query(u"", &objects), Status::InvalidParameter);
    EXPECT_EQ(client->Query(u"SELECT * FROM Win32_ComputerSystemProduct", nullptr), Status::InvalidParameter);
    client->Disconnect();
    EXPECT_FALSE(client->IsConnected());
}

TEST(WmiObjectTest, ValuesFollowTheirCimTypes) {
    auto property = [](const char16_t* name, uint32_t type, uint64_t bits) {
        WmiProperty p;
        p.name = name;
        p.cimType = type;
        p.bits = bits;
        return p;
    };
    WmiClassObject object;
    object.properties = {property(u"a", Cim::kUInt64, 18446744073709551615ULL),
                         property(u"b", Cim::kSInt8, 0xFF),
                         property(u"c", Cim::kSInt32, 0x80000000u),
                         property(u"d", Cim::kUInt16, 65535),
                         property(u"e", Cim::kBoolean, 0xFFFF),
                         property(u"f", Cim::kReal64, 42),
                         property(u"g", Cim::kString | Cim::kFlagArray, 0),
                         property(u"h", Cim::kSInt64, static_cast<uint64_t>(-5)),
                         property(u"i", Cim::kUInt8, 200),
                         property(u"j", Cim::kReference, 0),
                         property(u"k", Cim::kString, 0)};
    object.properties[9].text = u"\\\\host\\root:Class";
    object.properties[10].isNull = true;
    WmiProperty broken = property(u"Broken", Cim::kString, 0);
    broken.readable = false;
    object.properties.push_back(broken);

    LogCapture log;
    WmiObject read;
    ASSERT_EQ(read.Read(&object), Status::Success);
    const char* expected[] = {"18446744073709551615",
                              "-1",
                              "-2147483648",
                              "65535",
                              "true",
                              "<null>",
                              "<array type>",
                              "-5",
                              "200",
                              "\\\\host\\root:Class",
                              "<null>",
                              "<null>"};
    ASSERT_EQ(read.values.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(read.values[i]->ToString(), expected[i]) << i;
    EXPECT_EQ(read.values[11]->name, u"Broken");
    EXPECT_TRUE(log.Contains("Failed to get WMI data for field [Broken]"));

    WmiValue odd;
    odd.kind = static_cast<WmiValueKind>(10);
    EXPECT_EQ(odd.ToString(), "Unknown Value");
    EXPECT_EQ(read.Read(nullptr), Status::InvalidState);
}

}  // namespace
}  // namespace gardelin
