// Artifact manifests: the identifier tables, parsing, the signature check, decoding one
// artifact against its entry, the validators, and the key settings in the state directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/ArtifactManifest.h"
#include "config/ArtifactSettings.h"
#include "config/tests/ConfigTestSupport.h"
#include "foundation/Compression.h"
#include "foundation/Crypto.h"
#include "foundation/Hash.h"
#include "foundation/testing/Files.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

using testing::PrivateRoot;

// An RSA key pair made for the test: its public PEM and a signer of SHA-256 PKCS#1 v1.5.
class TestKey {
public:
    TestKey() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* made = nullptr;
        if (context && EVP_PKEY_keygen_init(context.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) == 1 &&
            EVP_PKEY_keygen(context.get(), &made) == 1) {
            key_.reset(made);
        }
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        if (key_ && bio && PEM_write_bio_PUBKEY(bio.get(), key_.get()) == 1) {
            char* data = nullptr;
            const long length = BIO_get_mem_data(bio.get(), &data);
            pem_.assign(data, static_cast<size_t>(length));
        }
    }

    const std::string& Pem() const { return pem_; }

    Buffer Sign(const Buffer& data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        size_t length = 0;
        if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
            EVP_DigestSign(context.get(), nullptr, &length, data.Data(), data.Size()) != 1) {
            return Buffer();
        }
        std::vector<uint8_t> signature(length);
        if (EVP_DigestSign(context.get(), signature.data(), &length, data.Data(), data.Size()) != 1) return Buffer();
        return Buffer(signature.data(), length);
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
    std::string pem_;
};

const TestKey& KeyA() {
    static const TestKey* key = new TestKey();
    return *key;
}
const TestKey& KeyB() {
    static const TestKey* key = new TestKey();
    return *key;
}

std::string Sha256(const Buffer& bytes) {
    FileHashes hashes;
    EXPECT_EQ(Hash::HashBuffer(bytes.Data(), bytes.Size(), &hashes, false, false, true), Status::Success);
    return hashes.sha256;
}

// Writes a state-directory setting as the installation would (0600 in a 0700 directory).
void WriteSetting(const char* name, const std::string& content, unsigned mode = 0600) {
    ASSERT_TRUE(Platform::MakeDirectories(Platform::StateDir(), 0700));
    ASSERT_EQ(::chmod(Platform::StateDir().c_str(), 0700), 0);
    testing::WriteFile(Platform::StateDir() + "/" + name, content, {.mode = mode});
}

std::string EntryJson(const std::string& url = "a/b.bin", const std::string& size = "10") {
    return "{\"relative_url\":\"" + url + "\",\"decoded_sha256\":\"00\",\"decoded_size\":" + size +
           ",\"encoded_sha256\":\"11\",\"encoded_size\":" + size +
           ",\"compression_algorithm\":\"zlib\",\"encryption_algorithm\":\"none\"}";
}

// A manifest of the kind with every identifier of its table; `replace` swaps one member's
// JSON (an empty text drops the member).
std::string ManifestJson(int32_t kind, const std::string& replaceId = "", const std::string& replacement = "",
                         const std::string& versions = "\"manifest_version\":12,\"schema_version\":\"1.0\",") {
    std::vector<Unicode> ids;
    EXPECT_EQ(Artifacts::GetIdentifiers(kind, &ids), Status::Success);
    std::string members;
    for (const Unicode& id : ids) {
        const std::string name = id.GetUtf8(true);
        std::string value = EntryJson("x/" + name);
        if (name == replaceId) {
            if (replacement.empty()) continue;
            value = replacement;
        }
        if (!members.empty()) members += ",";
        members += "\"" + name + "\":" + value;
    }
    return "{" + versions + "\"artifacts\":{" + members + "}}";
}

class ArtifactManifestTest : public ::testing::Test {
protected:
    PrivateRoot root_;
};

TEST_F(ArtifactManifestTest, IdentifierTablesAndKinds) {
    std::vector<Unicode> ids;
    EXPECT_EQ(Artifacts::GetIdentifiers(0, &ids), Status::UnexpectedFailure);
    ASSERT_EQ(Artifacts::GetIdentifiers(1, &ids), Status::Success);
    ASSERT_EQ(ids.size(), 7u);
    EXPECT_EQ(ids.front().GetUtf8(true), "gardelinpe-v4-model");
    EXPECT_EQ(ids.back().GetUtf8(true), "global-trustlist-windows-v1");
    ASSERT_EQ(Artifacts::GetIdentifiers(2, &ids), Status::Success);
    EXPECT_EQ(ids.size(), 2u);

    EXPECT_EQ(Artifacts::KindOf(Unicode("global-exceptionlist-windows")), 1);
    EXPECT_EQ(Artifacts::KindOf(Unicode("gardelin-trustlist-windows-v1")), 2);
    EXPECT_EQ(Artifacts::KindOf(Unicode("GARDELIN-trustlist-windows-v1")), 0);
    EXPECT_EQ(Artifacts::KindOf(Unicode("")), 0);
    EXPECT_TRUE(Artifacts::IsOptionalIdentifier(Unicode("invalid-artifact-identifier"), 0));
    EXPECT_FALSE(Artifacts::IsOptionalIdentifier(Unicode("gardelin-trustlist-windows-v1"), 2));
}

TEST_F(ArtifactManifestTest, ParsesGoodManifestsInTableOrder) {
    ManifestDocument global;
    ASSERT_EQ(Artifacts::ParseManifest(1, Buffer(ManifestJson(1)), &global), Status::Success);
    EXPECT_EQ(global.manifestVersion, "12");
    EXPECT_EQ(global.schemaVersion, "1.0");
    ASSERT_EQ(global.entries.size(), 7u);
    EXPECT_EQ(global.entries[3].identifier.GetUtf8(true), "global-exceptionlist-windows");
    EXPECT_EQ(global.entries[3].relativeUrl.GetUtf8(true), "x/global-exceptionlist-windows");
    EXPECT_EQ(global.entries[3].decodedSize, 10u);
    EXPECT_EQ(global.entries[3].compression, ArtifactCompression::Zlib);
    EXPECT_EQ(global.entries[3].encryption, ArtifactEncryption::None);

    // Members naming no identifier of the kind are ignored.
    std::string user = ManifestJson(2);
    user.insert(user.find("\"artifacts\":{") + 13, "\"global-exceptionlist-windows\":7,\"other\":{},");
    ManifestDocument parsed;
    ASSERT_EQ(Artifacts::ParseManifest(2, Buffer(user), &parsed), Status::Success);
    ASSERT_EQ(parsed.entries.size(), 2u);
    EXPECT_EQ(parsed.entries[1].identifier.GetUtf8(true), "gardelin-trustlist-windows-v1");
}

TEST_F(ArtifactManifestTest, AlgorithmNamesAreComparedExactly) {
    struct Case {
        const char* compression;
        const char* encryption;
        ArtifactCompression wantCompression;
        ArtifactEncryption wantEncryption;
    };
    const std::string rc4 = ArtifactSettings::kDefaultRc4Identifier;
    const Case cases[] = {
        {"none", "none", ArtifactCompression::None, ArtifactEncryption::None},
        {"zlib", rc4.c_str(), ArtifactCompression::Zlib, ArtifactEncryption::Rc4},
        {"ZLIB", "rc4", ArtifactCompression::Unknown, ArtifactEncryption::Unknown},
        {"gzip", "NONE", ArtifactCompression::Unknown, ArtifactEncryption::Unknown},
    };
    for (const Case& c : cases) {
        const std::string entry = std::string("{\"relative_url\":\"u\",\"decoded_sha256\":\"a\",\"decoded_size\":1,") +
                                  "\"encoded_sha256\":\"b\",\"encoded_size\":1,\"compression_algorithm\":\"" +
                                  c.compression + "\",\"encryption_algorithm\":\"" + c.encryption + "\"}";
        ManifestDocument parsed;
        ASSERT_EQ(Artifacts::ParseManifest(2, Buffer(ManifestJson(2, "gardelin-trustlist-windows-v1", entry)), &parsed),
                  Status::Success);
        EXPECT_EQ(parsed.entries[1].compression, c.wantCompression) << c.compression;
        EXPECT_EQ(parsed.entries[1].encryption, c.wantEncryption) << c.encryption;
    }
}

TEST_F(ArtifactManifestTest, BrokenManifestsAreRefused) {
    const std::string trust = "global-trustlist-windows-v1";
    std::string sizeAsString = EntryJson();
    sizeAsString.replace(sizeAsString.find("\"decoded_size\":10"), 17, "\"decoded_size\":\"10\"");
    std::string missingField = EntryJson();
    missingField.replace(missingField.find(",\"encoded_size\":10"), 18, "");
    std::string urlNumber = EntryJson();
    urlNumber.replace(urlNumber.find("\"a/b.bin\""), 9, "5");
    struct Case {
        const char* name;
        std::string json;
        Status want;  // Success here stands for "any failure" (the parser's own status).
    };
    const Case cases[] = {
        {"required identifier missing", ManifestJson(1, trust, ""), Status::NotFound},
        {"size as a string", ManifestJson(1, trust, sizeAsString), Status::InvalidType},
        {"negative size", ManifestJson(1, trust, EntryJson("u", "-1")), Status::InvalidType},
        {"fractional size", ManifestJson(1, trust, EntryJson("u", "1.5")), Status::InvalidType},
        {"field missing", ManifestJson(1, trust, missingField), Status::NotFound},
        {"url not a string", ManifestJson(1, trust, urlNumber), Status::InvalidType},
        {"entry not an object", ManifestJson(1, trust, "[]"), Status::InvalidType},
        {"no manifest_version", ManifestJson(1, "", "", "\"schema_version\":1,"), Status::NotFound},
        {"artifacts not an object", "{\"manifest_version\":1,\"schema_version\":1,\"artifacts\":[]}",
         Status::InvalidType},
        {"no artifacts", "{\"manifest_version\":1,\"schema_version\":1}", Status::NotFound},
        {"not JSON", "{\"manifest_version\":", Status::Success},
        {"top level array", "[1,2]", Status::Success},
        {"empty", "", Status::InvalidParameter},
    };
    for (const Case& c : cases) {
        ManifestDocument parsed;
        const Status result = Artifacts::ParseManifest(1, Buffer(c.json), &parsed);
        if (c.want == Status::Success) {
            EXPECT_NE(result, Status::Success) << c.name;
        } else {
            EXPECT_EQ(result, c.want) << c.name;
        }
        EXPECT_TRUE(parsed.entries.empty()) << c.name;
    }
    ManifestDocument parsed;
    EXPECT_EQ(Artifacts::ParseManifest(0, Buffer(ManifestJson(1)), &parsed), Status::UnexpectedFailure);
}

TEST_F(ArtifactManifestTest, SignatureVerifiesWithConfiguredOrInstalledKeyOnly) {
    const Buffer json(ManifestJson(1));
    const Buffer signedA = KeyA().Sign(json);
    ASSERT_FALSE(signedA.IsEmpty());
    Buffer tampered = json;
    tampered.Data()[tampered.Size() / 2] ^= 0x01;
    Buffer badSignature = signedA;
    badSignature.Data()[0] ^= 0x80;

    Buffer used;
    // Neither the configured key nor the built-in one made this signature.
    EXPECT_NE(Artifacts::VerifyManifestSignature(json, signedA, "", &used), Status::Success);
    EXPECT_NE(Artifacts::VerifyManifestSignature(json, signedA, KeyB().Pem(), &used), Status::Success);

    // The configured key verifies; the verifying key is handed out.
    ASSERT_EQ(Artifacts::VerifyManifestSignature(json, signedA, KeyA().Pem(), &used), Status::Success);
    EXPECT_EQ(used.View(), KeyA().Pem());

    // The installed manifest key stands in for the built-in one; a configured key that does
    // not verify adds nothing and takes nothing away.
    WriteSetting(ArtifactSettings::kManifestKeyFileName, KeyA().Pem());
    ASSERT_EQ(Artifacts::VerifyManifestSignature(json, signedA, KeyB().Pem(), &used), Status::Success);
    EXPECT_EQ(used.View(), KeyA().Pem());
    EXPECT_NE(Artifacts::VerifyManifestSignature(tampered, signedA, "", &used), Status::Success);
    EXPECT_NE(Artifacts::VerifyManifestSignature(json, badSignature, "", &used), Status::Success);
    EXPECT_NE(Artifacts::VerifyManifestSignature(json, KeyB().Sign(json), "", &used), Status::Success);
    EXPECT_EQ(Artifacts::VerifyManifestSignature(json, Buffer(), "", &used), Status::InvalidParameter);

    // A key file that fails its checks is refused: no fallback to the built-in key.
    WriteSetting(ArtifactSettings::kManifestKeyFileName, KeyA().Pem(), 0644);
    EXPECT_EQ(Artifacts::VerifyManifestSignature(json, signedA, "", &used), Status::InvalidConfiguration);
    WriteSetting(ArtifactSettings::kManifestKeyFileName, "not a key");
    EXPECT_EQ(Artifacts::VerifyManifestSignature(json, signedA, "", &used), Status::InvalidConfiguration);
}

TEST_F(ArtifactManifestTest, BuiltInKeysHaveTheirForm) {
    Buffer pem;
    ASSERT_EQ(ArtifactSettings::GetManifestPublicKey(&pem), Status::Success);
    EXPECT_EQ(pem.Size(), 786u);
    // It reads as a key: a signature check fails on the signature, not on the key.
    EXPECT_EQ(Crypto::VerifyRsaSignature(pem, Buffer("x"), Buffer("y")), Status::SignatureUnverified);
    Buffer key;
    ASSERT_EQ(ArtifactSettings::GetRc4Key(&key), Status::Success);
    EXPECT_EQ(key.Size(), 256u);
    EXPECT_TRUE(ArtifactSettings::IsRc4IdentifierForm(ArtifactSettings::kDefaultRc4Identifier));
}

struct Encoded {
    ArtifactEntry entry;
    Buffer bytes;
};

Encoded Make(const std::string& content, ArtifactCompression compression, ArtifactEncryption encryption) {
    Encoded made;
    Buffer key;
    EXPECT_EQ(ArtifactSettings::GetRc4Key(&key), Status::Success);
    const Buffer decoded(content);
    EXPECT_EQ(Artifacts::Encode(decoded, compression, encryption, key, &made.bytes), Status::Success);
    made.entry.identifier = Unicode("gardelin-exceptionlist-windows-v1");
    made.entry.decodedSha256 = Sha256(decoded);
    made.entry.decodedSize = decoded.Size();
    made.entry.encodedSha256 = Sha256(made.bytes);
    made.entry.encodedSize = made.bytes.Size();
    made.entry.compression = compression;
    made.entry.encryption = encryption;
    return made;
}

TEST_F(ArtifactManifestTest, DecodesAndChecksOneArtifact) {
    const std::string content(5000, 'q');
    struct Case {
        const char* name;
        void (*spoil)(Encoded&);
        Status want;
    };
    const Case cases[] = {
        {"sound", [](Encoded&) {}, Status::Success},
        {"upper-case digests", [](Encoded& e) {
             for (char& c : e.entry.encodedSha256) c = static_cast<char>(std::toupper(c));
             for (char& c : e.entry.decodedSha256) c = static_cast<char>(std::toupper(c));
         }, Status::Success},
        {"body one byte too long", [](Encoded& e) { (void)e.bytes.Append("x", 1); },
         Status::DataSizeIncorrect},
        {"body one byte short", [](Encoded& e) { (void)e.bytes.Assign(e.bytes.Data(), e.bytes.Size() - 1); },
         Status::DataSizeIncorrect},
        {"wrong encoded digest", [](Encoded& e) { e.entry.encodedSha256[0] ^= 1; }, Status::HashMismatch},
        {"empty encoded digest", [](Encoded& e) { e.entry.encodedSha256.clear(); }, Status::HashMismatch},
        {"wrong decoded digest", [](Encoded& e) { e.entry.decodedSha256[5] ^= 1; }, Status::HashMismatch},
        {"decoded size differs", [](Encoded& e) { e.entry.decodedSize -= 1; }, Status::DecompressFailed},
        {"decoded size larger", [](Encoded& e) { e.entry.decodedSize += 1; }, Status::DecompressFailed},
        {"unknown compression", [](Encoded& e) { e.entry.compression = ArtifactCompression::Unknown; },
         Status::InvalidType},
        {"unknown encryption", [](Encoded& e) { e.entry.encryption = ArtifactEncryption::Unknown; },
         Status::UnexpectedFailure},
    };
    for (const auto compression : {ArtifactCompression::None, ArtifactCompression::Zlib}) {
        for (const Case& c : cases) {
            Encoded made = Make(content, compression, ArtifactEncryption::Rc4);
            c.spoil(made);
            Buffer decoded;
            const Status result = Artifacts::DecodeArtifact(made.entry, made.bytes, &decoded);
            EXPECT_EQ(result, c.want) << c.name << " compression " << static_cast<int>(compression);
            if (c.want == Status::Success) {
                EXPECT_EQ(decoded.View(), content) << c.name;
            }
        }
    }
}

TEST_F(ArtifactManifestTest, ZlibBombBeyondTheDecodedSizeStopsThere) {
    // 16 MiB of zeros squeezes into a few dozen KiB; the entry claims 1 KiB. The decoder
    // inflates no further than the claimed size and fails.
    const std::string huge(16u << 20, '\0');
    Encoded bomb = Make(huge, ArtifactCompression::Zlib, ArtifactEncryption::None);
    ASSERT_LT(bomb.bytes.Size(), 1u << 20);
    bomb.entry.decodedSize = 1024;
    Buffer decoded;
    EXPECT_EQ(Artifacts::DecodeArtifact(bomb.entry, bomb.bytes, &decoded), Status::DecompressFailed);
    EXPECT_TRUE(decoded.IsEmpty());
    // A claimed size above what the library will inflate is refused before inflating.
    Buffer out;
    EXPECT_NE(Artifacts::Decompress(ArtifactCompression::Zlib, (1ull << 30) + 1, bomb.bytes, &out), Status::Success);
}

TEST_F(ArtifactManifestTest, InstalledRc4SettingsReplaceTheBuiltInOnesAndRefusalsFail) {
    std::string installedKey(256, '\0');
    for (size_t i = 0; i < installedKey.size(); ++i) installedKey[i] = static_cast<char>(i * 7 + 3);
    WriteSetting(ArtifactSettings::kRc4KeyFileName, installedKey);
    const Encoded made = Make("the list", ArtifactCompression::Zlib, ArtifactEncryption::Rc4);
    Buffer plain;
    ASSERT_EQ(Artifacts::Encode(Buffer("the list"), ArtifactCompression::Zlib, ArtifactEncryption::Rc4,
                                Buffer(installedKey), &plain),
              Status::Success);
    EXPECT_EQ(plain, made.bytes);  // Make read the installed key.
    Buffer decoded;
    ASSERT_EQ(Artifacts::DecodeArtifact(made.entry, made.bytes, &decoded), Status::Success);
    EXPECT_EQ(decoded.View(), "the list");

    struct Case {
        const char* name;
        const char* file;
        std::string content;
        unsigned mode;
    };
    const Case cases[] = {
        {"key of 255 bytes", ArtifactSettings::kRc4KeyFileName, installedKey.substr(1), 0600},
        {"key of 257 bytes", ArtifactSettings::kRc4KeyFileName, installedKey + "x", 0600},
        {"key readable by group", ArtifactSettings::kRc4KeyFileName, installedKey, 0640},
    };
    for (const Case& c : cases) {
        WriteSetting(c.file, c.content, c.mode);
        EXPECT_EQ(Artifacts::DecodeArtifact(made.entry, made.bytes, &decoded), Status::InvalidConfiguration) << c.name;
    }
    WriteSetting(ArtifactSettings::kRc4KeyFileName, installedKey);

    // The identifier: an installed one names RC4 instead of the built-in text; a malformed
    // one names nothing (never the built-in text).
    const std::string rc4Entry = std::string("{\"relative_url\":\"u\",\"decoded_sha256\":\"a\",\"decoded_size\":1,") +
                                 "\"encoded_sha256\":\"b\",\"encoded_size\":1,\"compression_algorithm\":\"none\"," +
                                 "\"encryption_algorithm\":\"";
    const std::string mine = "rc4-0123456789abcdef0123456789abcdef";
    struct IdCase {
        std::string file;
        std::string named;
        ArtifactEncryption want;
    };
    const IdCase ids[] = {
        {mine + "\n", mine, ArtifactEncryption::Rc4},
        {mine, ArtifactSettings::kDefaultRc4Identifier, ArtifactEncryption::Unknown},
        {"rc4-0123456789ABCDEF0123456789abcdef", ArtifactSettings::kDefaultRc4Identifier, ArtifactEncryption::Unknown},
        {"rc4-0123", ArtifactSettings::kDefaultRc4Identifier, ArtifactEncryption::Unknown},
    };
    for (const IdCase& c : ids) {
        WriteSetting(ArtifactSettings::kRc4IdentifierFileName, c.file);
        ManifestDocument parsed;
        ASSERT_EQ(Artifacts::ParseManifest(
                      2, Buffer(ManifestJson(2, "gardelin-trustlist-windows-v1", rc4Entry + c.named + "\"}")), &parsed),
                  Status::Success);
        EXPECT_EQ(parsed.entries[1].encryption, c.want) << c.file;
    }
}

// Writes the files into a zip archive and hands back the archive's bytes.
Buffer MakeArchive(const std::string& directory, const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string archive = directory + "/manifest.zip";
    std::filesystem::remove(archive);
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string source = directory + "/entry" + std::to_string(i);
        std::FILE* file = std::fopen(source.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (file == nullptr) return Buffer();
        std::fwrite(files[i].second.data(), 1, files[i].second.size(), file);
        std::fclose(file);
        EXPECT_EQ(Compression::AddFileToZip(Unicode(source), Unicode(archive), Unicode(files[i].first), 6, i != 0),
                  Status::Success);
    }
    return Buffer(testing::ReadFile(archive));
}

TEST_F(ArtifactManifestTest, ManifestArchiveYieldsBothFilesWithinItsBudget) {
    const std::string json = ManifestJson(1);
    const std::string signature(512, 's');
    const std::string oversized((7u << 20), 'j');  // beyond one entry's share of 100 MiB
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        Status want;
    };
    const Case cases[] = {
        {"both", {{"manifest.json", json}, {"manifest.sig", signature}}, Status::Success},
        {"in a folder", {{"out/manifest.sig", signature}, {"out/manifest.json", json}}, Status::Success},
        {"no signature", {{"manifest.json", json}}, Status::NotFound},
        {"other case", {{"Manifest.json", json}, {"manifest.sig", signature}}, Status::NotFound},
        {"twice", {{"a/manifest.json", json}, {"b/manifest.json", json}, {"manifest.sig", signature}},
         Status::InvalidFormat},
        {"oversized", {{"manifest.json", oversized}, {"manifest.sig", signature}}, Status::NotFound},
    };
    for (const Case& c : cases) {
        const Buffer archive = MakeArchive(root_.Path(), c.files);
        Buffer gotJson;
        Buffer gotSignature;
        EXPECT_EQ(Artifacts::ExtractManifestArchive(archive, &gotJson, &gotSignature), c.want) << c.name;
        if (c.want == Status::Success) {
            EXPECT_EQ(gotJson.View(), json) << c.name;
            EXPECT_EQ(gotSignature.View(), signature) << c.name;
        }
    }
    Buffer gotJson;
    Buffer gotSignature;
    EXPECT_NE(Artifacts::ExtractManifestArchive(Buffer(json), &gotJson, &gotSignature), Status::Success);
}

std::atomic<int32_t> gUserValidatorResult{0};

TEST_F(ArtifactManifestTest, ValidatorsAndFilterListsDecideTheSet) {
    static const bool registered = [] {
        (void)Artifacts::RegisterUserArtifactValidator([](const ArtifactContents&, std::string* error) {
            *error = "scripted";
            return Status(gUserValidatorResult.load());
        });
        return true;
    }();
    (void)registered;
    const Buffer emptyList("{\"entries\":[]}");
    const Unicode exceptions("gardelin-exceptionlist-windows-v1");
    const Unicode trust("gardelin-trustlist-windows-v1");

    EXPECT_EQ(Artifacts::ValidateArtifacts({{exceptions, emptyList}}, 2), Status::Success);
    EXPECT_EQ(Artifacts::ValidateArtifacts({{exceptions, emptyList}, {trust, emptyList}}, 2), Status::Success);
    EXPECT_NE(Artifacts::ValidateArtifacts({{exceptions, Buffer("not json")}}, 2), Status::Success);
    EXPECT_NE(Artifacts::ValidateArtifacts({{exceptions, emptyList}, {trust, Buffer("{}")}}, 2), Status::Success);
    EXPECT_EQ(Artifacts::ValidateArtifacts({{trust, emptyList}}, 2), Status::InvalidState);
    EXPECT_EQ(Artifacts::ValidateArtifacts({{exceptions, emptyList}}, 0), Status::UnexpectedFailure);

    gUserValidatorResult = static_cast<int32_t>(Status::InvalidModel);
    EXPECT_EQ(Artifacts::ValidateArtifacts({{exceptions, emptyList}}, 2), Status::InvalidModel);
    gUserValidatorResult = 0;
    // The global list is its own.
    EXPECT_EQ(Artifacts::ValidateArtifacts({{Unicode("global-exceptionlist-windows"), emptyList}}, 1),
              Status::Success);
}

}  // namespace
}  // namespace gardelin
