// The artifact server peer the artifact download tests talk to, driven through the agent's
// own HTTP client: the signed manifest archive, its entity tag on HEAD and GET, the
// API-key check of the user endpoint and the scripted faults.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/ArtifactManifest.h"
#include "config/ArtifactSettings.h"
#include "foundation/Compression.h"
#include "foundation/HttpClient.h"
#include "tests/peers/ArtifactServerPeer.h"
#include "tests/peers/TestCertificates.h"

namespace gardelin {
namespace {

using namespace std::chrono_literals;
using testing::ArtifactServerPeer;
using testing::TestCertificates;

// The value of the first header line of that name in a raw header block; nullopt when none.
std::optional<std::string> HeaderValue(const std::string& block, const std::string& name) {
    std::istringstream lines(block);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon != name.size() ||
            strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) {
            continue;
        }
        const size_t start = line.find_first_not_of(' ', colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return std::nullopt;
}

// The one entry of that name in an archive; fails the test when there is not exactly one.
std::string ZipEntry(const std::string& zip, const char* name) {
    std::vector<SharedHandle<Buffer>> found;
    EXPECT_EQ(Compression::ExtractFromZipMemory(zip.data(), zip.size(), Unicode(name), &found,
                                                Compression::kDefaultZipEntryLimit, Unicode::CaseMode::Exact),
              Status::Success);
    EXPECT_EQ(found.size(), 1u) << name;
    return found.size() == 1 ? std::string(found[0]->View()) : std::string();
}

bool VerifiesWith(const std::string& publicKeyPem, const std::string& data, const std::string& signature) {
    BIO* memory = BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size()));
    EVP_PKEY* key = memory != nullptr ? PEM_read_bio_PUBKEY(memory, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(memory);
    if (key == nullptr) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool verified =
        context != nullptr && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return verified;
}

struct Reply {
    Status status = Status::Success;
    int32_t code = 0;
    std::string body;
    std::string headers;
};

class ArtifactServerPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.Start());
        client_ = HttpLib::CreateClient();
        ASSERT_TRUE(client_);
    }

    Reply Send(const std::string& url, HttpMethod method, const std::string& apiKey = {}) {
        HttpRequestOptions options;
        EXPECT_EQ(options.SetUrl(url.c_str()), Status::Success);
        EXPECT_EQ(options.SetCaCertificates(TestCertificates::Shared().ca.certificatePem.c_str()),
                  Status::Success);
        if (!apiKey.empty()) {
            EXPECT_EQ(options.SetApiKey(apiKey.c_str()), Status::Success);
        }
        options.method = method;
        options.requireTls = true;
        Buffer body;
        Buffer headers;
        Reply reply;
        reply.status = client_->Send(&options, nullptr, 0, &body, &headers, &reply.code);
        reply.body = std::string(body.View());
        reply.headers = std::string(headers.View());
        return reply;
    }

    const std::string json_ = R"({"manifest_version":"1.0.7","schema_version":"v1","artifacts":{}})";
    ArtifactServerPeer peer_;
    std::unique_ptr<HttpClient> client_;
};

TEST_F(ArtifactServerPeerTest, ManifestArchiveCarriesTheJsonAndItsSignature) {
    ASSERT_TRUE(peer_.SetGlobalManifest(json_));
    const Reply reply = Send(peer_.ManifestUrl(), HttpMethod::Get);
    ASSERT_EQ(reply.status, Status::Success);
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.body, peer_.ManifestZip());

    const std::string json = ZipEntry(reply.body, "manifest.json");
    const std::string signature = ZipEntry(reply.body, "manifest.sig");
    EXPECT_EQ(json, json_);  // the exact bytes that were signed
    EXPECT_TRUE(VerifiesWith(peer_.PublicKeyPem(), json, signature));
    EXPECT_NE(peer_.PublicKeyPem().find("-----BEGIN PUBLIC KEY-----\n"), std::string::npos);
    EXPECT_EQ(peer_.PublicKeyPemOneLine().find('\n'), std::string::npos);
    // A key of another peer does not verify it.
    ArtifactServerPeer other;
    EXPECT_FALSE(VerifiesWith(other.PublicKeyPem(), json, signature));

    // A tampered signature no longer verifies, and the archive's tag changes with it.
    const std::string tagBefore = peer_.Etag();
    ASSERT_TRUE(peer_.SetTamperSignature(true));
    const Reply tampered = Send(peer_.ManifestUrl(), HttpMethod::Get);
    ASSERT_EQ(tampered.status, Status::Success);
    EXPECT_EQ(ZipEntry(tampered.body, "manifest.json"), json_);
    EXPECT_FALSE(VerifiesWith(peer_.PublicKeyPem(), json_, ZipEntry(tampered.body, "manifest.sig")));
    EXPECT_NE(peer_.Etag(), tagBefore);

    // Raw archives: an entry inside a folder keeps its name's last part.
    ASSERT_TRUE(peer_.SetGlobalManifestEntries({{"set/manifest.json", json_}, {"set/manifest.sig", "x"}}));
    EXPECT_EQ(ZipEntry(Send(peer_.ManifestUrl(), HttpMethod::Get).body, "manifest.json"), json_);
}

TEST_F(ArtifactServerPeerTest, HeadAndGetCarryTheSameEntityTag) {
    ASSERT_TRUE(peer_.SetGlobalManifest(json_));
    const std::string tag = peer_.Etag();
    ASSERT_FALSE(tag.empty());
    for (const char c : tag) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << tag;

    const struct {
        ArtifactServerPeer::EtagStyle style;
        std::optional<std::string> header;
    } cases[] = {
        {ArtifactServerPeer::EtagStyle::Strong, "\"" + tag + "\""},
        {ArtifactServerPeer::EtagStyle::Weak, "W/\"" + tag + "\""},
        {ArtifactServerPeer::EtagStyle::None, std::nullopt},
    };
    for (const auto& c : cases) {
        peer_.SetEtagStyle(c.style);
        const Reply head = Send(peer_.ManifestUrl(), HttpMethod::Head);
        const Reply get = Send(peer_.ManifestUrl(), HttpMethod::Get);
        ASSERT_EQ(head.status, Status::Success);
        ASSERT_EQ(get.status, Status::Success);
        EXPECT_EQ(head.code, 200);
        EXPECT_TRUE(head.body.empty());
        EXPECT_EQ(get.body, peer_.ManifestZip());
        EXPECT_EQ(HeaderValue(head.headers, "ETag"), c.header) << head.headers;
        EXPECT_EQ(HeaderValue(get.headers, "ETag"), c.header) << get.headers;
    }

    // A new manifest gets a new tag; a fixed tag is served as set.
    peer_.SetEtagStyle(ArtifactServerPeer::EtagStyle::Strong);
    ASSERT_TRUE(
        peer_.SetGlobalManifest(R"({"manifest_version":"1.0.8","schema_version":"v1","artifacts":{}})"));
    EXPECT_NE(peer_.Etag(), tag);
    peer_.SetEtag("fixed42");
    EXPECT_EQ(HeaderValue(Send(peer_.ManifestUrl(), HttpMethod::Head).headers, "ETag"), "\"fixed42\"");

    const auto requests = peer_.RequestsTo(peer_.ManifestPath());
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().method, "HEAD");
}

TEST_F(ArtifactServerPeerTest, UserEndpointRequiresTheApiKey) {
    peer_.SetUserArtifacts({{"lists/user-exceptions.bin", "user list"}});
    peer_.SetGlobalArtifactEncoded("model.bin", "model bytes");
    const std::string userUrl = peer_.UserBaseUrl() + "/lists/user-exceptions.bin";

    const struct {
        std::string apiKey;
        int32_t code;
    } cases[] = {
        {"", 401},
        {"wrong-key", 401},
        {peer_.ApiKey() + "x", 401},
        {peer_.ApiKey(), 200},
    };
    for (const auto& c : cases) {
        const Reply reply = Send(userUrl, HttpMethod::Get, c.apiKey);
        ASSERT_EQ(reply.status, Status::Success) << c.apiKey;
        EXPECT_EQ(reply.code, c.code) << c.apiKey;
        if (c.code == 200) {
            EXPECT_EQ(reply.body, "user list");
        }
    }
    // A missing user artifact is 404 only to a request with the key.
    EXPECT_EQ(Send(peer_.UserBaseUrl() + "/absent", HttpMethod::Get).code, 401);
    EXPECT_EQ(Send(peer_.UserBaseUrl() + "/absent", HttpMethod::Get, peer_.ApiKey()).code, 404);
    // Global artifacts need no key.
    const Reply global = Send(peer_.GlobalBaseUrl() + "/model.bin", HttpMethod::Get);
    EXPECT_EQ(global.code, 200);
    EXPECT_EQ(global.body, "model bytes");

    const auto recorded = peer_.RequestsTo(peer_.UserArtifactPath("lists/user-exceptions.bin"));
    ASSERT_EQ(recorded.size(), 4u);
    EXPECT_FALSE(recorded[0].HasHeader("Authorization"));
    EXPECT_EQ(recorded[3].method, "GET");
    EXPECT_EQ(recorded[3].Header("Authorization"), "ApiKey " + peer_.ApiKey());
}

TEST_F(ArtifactServerPeerTest, ScriptedFaults) {
    ASSERT_TRUE(peer_.SetGlobalManifest(json_, {{"a/model.bin", "model"}}));
    const std::string artifactUrl = peer_.GlobalBaseUrl() + "/a/model.bin";
    ArtifactServerPeer::Fault notFound;
    notFound.status = 404;
    ArtifactServerPeer::Fault serverError;
    serverError.status = 500;
    serverError.errorBody = "fail\xC3\xA9";
    ArtifactServerPeer::Fault longer;
    longer.oneByteLonger = true;

    const struct {
        const char* name;
        std::string path;
        std::string url;
        ArtifactServerPeer::Fault fault;
        int32_t code;
        std::string body;
    } cases[] = {
        {"manifest 404", peer_.ManifestPath(), peer_.ManifestUrl(), notFound, 404, notFound.errorBody},
        {"artifact 500", peer_.GlobalArtifactPath("a/model.bin"), artifactUrl, serverError, 500,
         "fail\xC3\xA9"},
        {"artifact longer", peer_.GlobalArtifactPath("/a/model.bin"), artifactUrl, longer, 200, "model\n"},
        {"manifest longer", peer_.ManifestPath(), peer_.ManifestUrl(), longer, 200,
         peer_.ManifestZip() + "\n"},
    };
    for (const auto& c : cases) {
        peer_.ClearFaults();
        peer_.SetFault(c.path, c.fault);
        const Reply reply = Send(c.url, HttpMethod::Get);
        ASSERT_EQ(reply.status, Status::Success) << c.name;
        EXPECT_EQ(reply.code, c.code) << c.name;
        EXPECT_EQ(reply.body, c.body) << c.name;
    }

    // An error page of the manifest still carries the tag.
    peer_.ClearFaults();
    peer_.SetFault(peer_.ManifestPath(), notFound);
    const Reply head = Send(peer_.ManifestUrl(), HttpMethod::Head);
    EXPECT_EQ(head.code, 404);
    EXPECT_EQ(HeaderValue(head.headers, "ETag"), "\"" + peer_.Etag() + "\"");
    peer_.ClearFaults();
    peer_.RemoveArtifact("a/model.bin");
    EXPECT_EQ(Send(artifactUrl, HttpMethod::Get).code, 404);

    // A delayed reply is held until the peer stops, which does not wait the delay out.
    ArtifactServerPeer::Fault slow;
    slow.delay = 10min;
    peer_.SetFault(peer_.ManifestPath(), slow);
    peer_.Http().ClearRequests();
    std::atomic<bool> answered{false};
    std::thread client([&] {
        Send(peer_.ManifestUrl(), HttpMethod::Get);
        answered = true;
    });
    ASSERT_TRUE(peer_.Http().WaitForRequests(1, 30s));
    EXPECT_FALSE(answered.load());
    peer_.Stop();
    client.join();
    EXPECT_TRUE(answered.load());
}

// Artifacts served through the agent's own encoding decode against the manifest entry the
// peer builds for them.
TEST_F(ArtifactServerPeerTest, EncodedArtifactsDecodeAgainstTheirManifestEntry) {
    Buffer rc4Key;
    ASSERT_EQ(ArtifactSettings::GetRc4Key(&rc4Key), Status::Success);
    std::string rc4Identifier;
    ASSERT_EQ(ArtifactSettings::GetRc4Identifier(&rc4Identifier), Status::Success);
    peer_.SetEncoder([rc4Key](const std::string& decoded) {
        Buffer encoded;
        EXPECT_EQ(Artifacts::Encode(Buffer(std::string_view(decoded)), ArtifactCompression::Zlib,
                                    ArtifactEncryption::Rc4, rc4Key, &encoded),
                  Status::Success);
        return std::string(encoded.View());
    });
    const std::string decoded = R"({"entries":[]})";
    peer_.SetUserArtifacts({{"u/trust.bin", decoded}});
    const Reply reply = Send(peer_.UserBaseUrl() + "/u/trust.bin", HttpMethod::Get, peer_.ApiKey());
    ASSERT_EQ(reply.code, 200);
    EXPECT_NE(reply.body, decoded);

    ArtifactServerPeer::ManifestArtifact artifact;
    artifact.identifier = "gardelin-trustlist-windows-v1";
    artifact.relativeUrl = "u/trust.bin";
    artifact.decoded = decoded;
    artifact.encoded = reply.body;
    artifact.encryption = rc4Identifier;
    ManifestDocument document;
    const std::string exceptions = R"({"entries":[]})";
    ArtifactServerPeer::ManifestArtifact exceptionList{
        "gardelin-exceptionlist-windows-v1", "u/exc.bin", exceptions, exceptions, "none", "none"};
    const std::string json = ArtifactServerPeer::BuildManifestJson("5", {exceptionList, artifact});
    ASSERT_EQ(Artifacts::ParseManifest(static_cast<int32_t>(ArtifactKind::User),
                                       Buffer(std::string_view(json)), &document),
              Status::Success)
        << json;
    ASSERT_EQ(document.entries.size(), 2u);
    Buffer out;
    ASSERT_EQ(Artifacts::DecodeArtifact(document.entries[1], Buffer(std::string_view(reply.body)), &out),
              Status::Success);
    EXPECT_EQ(out.View(), decoded);
}

}  // namespace
}  // namespace gardelin
