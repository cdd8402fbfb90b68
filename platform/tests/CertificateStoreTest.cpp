#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/tests/FileTestSupport.h"
#include "platform/CertificateStore.h"
#include "platform/LastError.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

namespace Store = Platform::CertificateStore;
using testing::TempDirectory;

TEST(CertificateStoreTest, BinaryToStringWritesBase64WithHeader) {
    // 100 bytes: 136 base64 characters, two full lines and one of 8.
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    uint32_t needed = 0;
    ASSERT_EQ(Store::BinaryToString(data.data(), data.size(), Store::kStringBase64Header, nullptr, &needed),
              0u);
    const std::string expected =
        "-----BEGIN CERTIFICATE-----\r\n"
        "AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tng5+71/AMKERgfJi00O0JJ\r\n"
        "UFdeZWxzeoGIj5adpKuyucDHztXc4+rx+P8GDRQbIikwNz5FTFNaYWhvdn2Ei5KZ\r\n"
        "oKeutQ==\r\n"
        "-----END CERTIFICATE-----\r\n";
    EXPECT_EQ(needed, expected.size() + 1);

    std::string text(needed, 'x');
    uint32_t length = needed - 1;
    EXPECT_EQ(
        Store::BinaryToString(data.data(), data.size(), Store::kStringBase64Header, text.data(), &length),
        Platform::kErrorMoreData);
    length = needed;
    ASSERT_EQ(
        Store::BinaryToString(data.data(), data.size(), Store::kStringBase64Header, text.data(), &length),
        0u);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(text.substr(0, length), expected);
    EXPECT_EQ(text[length], '\0');

    EXPECT_EQ(Store::BinaryToString(data.data(), 0, Store::kStringBase64Header, nullptr, &needed),
              Platform::kErrorInvalidParameter);
    EXPECT_EQ(Store::BinaryToString(data.data(), data.size(), 7, nullptr, &needed),
              Platform::kErrorInvalidParameter);
}

TEST(CertificateStoreTest, StoreNamesAndLocations) {
    TempDirectory root;
    Platform::SetRoot(root.Path());
    EXPECT_EQ(Store::StorePath(Store::kLocalMachine, "ROOT"),
              root.Path() + "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(Store::StorePath(Store::kCurrentUser, "root"),
              root.Path() + "/var/lib/corvane-gardelin/certstores/current-user.pem");
    EXPECT_EQ(Store::StorePath(Store::kCurrentUser, "MY"), "");
    EXPECT_EQ(Store::StorePath(Store::kCurrentUser, std::string("ROOT\0x", 6)), "");

    Store::SystemStore store;
    EXPECT_EQ(store.Open(0x30000 | Store::kReadOnlyFlag, "ROOT"), Platform::kErrorInvalidParameter);
    EXPECT_EQ(store.Open(Store::kUsers | Store::kReadOnlyFlag, "CA"), Platform::kErrorFileNotFound);
    EXPECT_EQ(store.Close(Store::kCloseForceFlag), Platform::kErrorInvalidHandle);
    // Missing file: an open, empty store.
    ASSERT_EQ(store.Open(Store::kUsers | Store::kOpenExistingFlag | Store::kReadOnlyFlag, "ROOT"), 0u);
    EXPECT_TRUE(store.IsOpen());
    EXPECT_TRUE(store.Certificates().empty());
    EXPECT_EQ(store.Close(Store::kCloseForceFlag), 0u);
    Platform::SetRoot("");
}

}  // namespace
}  // namespace gardelin
