// ArtifactServerPeer: a stand-in artifact server on 127.0.0.1 for tests, built on HttpsPeer
// (TLS with the test certificates unless the options turn it off).
//
// It serves, to HEAD and GET alike (HEAD answers the same status and headers without body):
// - the global manifest archive at ManifestRelativeUrl(): a zip carrying "manifest.json" and
//   "manifest.sig", the signature being RSASSA-PKCS1-v1_5 with SHA-256 over the exact JSON
//   bytes, made with an RSA key pair generated when the peer is constructed. The reply
//   carries an entity tag: strong ("ETag: \"TAG\"") by default, weak (W/"TAG") or none when
//   scripted. TAG is letters and digits only (the first 32 hex digits of the archive's
//   SHA-256 unless SetEtag fixes it), so it changes whenever the archive does;
// - every global artifact at GlobalBaseUrl() + "/" + relative_url;
// - every user artifact at UserBaseUrl() + "/" + relative_url, only to requests carrying
//   "Authorization: ApiKey <ApiKey()>" exactly; any other request there gets 401;
// - anything else: 404.
// Artifacts are handed in decoded and served encoded with the encoder of SetEncoder (the
// agent's zlib-then-RC4 encoding in the tests that install it; the bytes as given when none
// is set), or handed in already encoded.
//
// Scripted faults, per request path (the manifest's or an artifact's, served or not): a status
// in place of 200 (the entity tag is still sent, as servers do with error pages), a body one byte longer
// than the real one, a delay before the reply (ended early when the peer stops); for every
// request, or for the first few only (then the path is served normally again). The
// signature in the archive can be tampered with (one bit flipped), and raw archives can be
// served for the archive-handling cases (entries in folders, missing or doubled entries).
//
// Every request is recorded by the underlying HttpsPeer (method, path with query, headers)
// and is available through Requests().
//
// Threads: every public member may be called from any thread; the serving threads read the
// peer's state under its lock. The key pair and the API key are fixed at construction.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/peers/HttpsPeer.h"

struct evp_pkey_st;

namespace gardelin::testing {

class ArtifactServerPeer {
public:
    struct Options {
        HttpsPeer::Options http;
        // Request paths; artifacts lie at base + "/" + relative_url.
        std::string manifestPath = "/downloads/gardelin/manifest/artifacts-test.zip";
        std::string globalBase = "/global";
        std::string userBase = "/user";
        // Size of the manifest signing key (the agent's built-in key is 4,096 bits; tests
        // that do not care about the size take the quicker 2,048).
        int keyBits = 2048;
        // The signing key pair as a PEM private key (SigningKeyPem of an earlier peer), so
        // that a set signed before still verifies; a new pair is made when empty. A key that
        // does not load leaves the peer without one (Start fails).
        std::string signingKeyPem;
    };

    enum class EtagStyle { Strong, Weak, None };

    struct Fault {
        int status = 0;  // answered in place of 200 when nonzero, with errorBody as the body
        std::string errorBody = "artifact server error";
        bool oneByteLonger = false;  // the real body with one byte ("\n") appended
        std::chrono::milliseconds delay{0};
        // The number of requests the fault answers before it is gone (0: every request).
        int times = 0;
    };

    // Turns decoded artifact bytes into the bytes the server hands out.
    using Encoder = std::function<std::string(const std::string& decoded)>;

    // One artifact of a manifest made by BuildManifestJson.
    struct ManifestArtifact {
        std::string identifier;
        std::string relativeUrl;
        std::string decoded;
        std::string encoded;
        std::string compression = "zlib";
        std::string encryption = "none";
    };

    ArtifactServerPeer();
    explicit ArtifactServerPeer(Options options);
    ~ArtifactServerPeer();
    ArtifactServerPeer(const ArtifactServerPeer&) = delete;
    ArtifactServerPeer& operator=(const ArtifactServerPeer&) = delete;

    // False when the key pair could not be made or the server could not bind.
    bool Start();
    void Stop();

    // The public key in PEM form (a "PUBLIC KEY" block holding a SubjectPublicKeyInfo, with
    // its line breaks), for the agent's manifest-key setting; and the same on one line.
    const std::string& PublicKeyPem() const { return publicKeyPem_; }
    std::string PublicKeyPemOneLine() const;
    // The signing key pair as an unencrypted PEM private key (PKCS#8); empty on failure.
    std::string SigningKeyPem() const;
    // The RSASSA-PKCS1-v1_5 SHA-256 signature of bytes with the peer's key; empty on failure.
    std::string Sign(const std::string& bytes) const;
    const std::string& ApiKey() const { return apiKey_; }

    // "https://127.0.0.1:PORT" + the base paths, and the manifest's relative URL.
    std::string GlobalBaseUrl() const;
    std::string UserBaseUrl() const;
    const std::string& ManifestRelativeUrl() const { return options_.manifestPath; }
    std::string ManifestUrl() const { return http_.Url(options_.manifestPath); }

    void SetEncoder(Encoder encoder);

    // Signs json, builds the archive and replaces the served manifest; artifacts (relative
    // URL to decoded bytes) are encoded and added to the served global artifacts. False
    // when signing or building the archive failed.
    bool SetGlobalManifest(const std::string& json, const std::map<std::string, std::string>& artifacts = {});
    // Serves an archive of exactly these entries (name, bytes) as the manifest; nothing is
    // signed. False when the archive could not be built.
    bool SetGlobalManifestEntries(const std::vector<std::pair<std::string, std::string>>& entries);
    void SetGlobalArtifactEncoded(const std::string& relativeUrl, std::string encoded);
    void SetUserArtifacts(const std::map<std::string, std::string>& artifacts);
    void SetUserArtifactEncoded(const std::string& relativeUrl, std::string encoded);
    void RemoveArtifact(const std::string& relativeUrl);

    // The served archive and its tag text (without quotes).
    std::string ManifestZip() const;
    std::string Etag() const;
    // Fixes the tag text; empty goes back to the tag derived from the archive.
    void SetEtag(std::string tag);
    void SetEtagStyle(EtagStyle style);
    // Serves the current manifest with one bit of its signature flipped, or mends it.
    bool SetTamperSignature(bool tamper);

    // Faults by request path without query (ManifestPath(), ArtifactPath(...)).
    void SetFault(const std::string& path, Fault fault);
    void ClearFaults();
    const std::string& ManifestPath() const { return options_.manifestPath; }
    std::string GlobalArtifactPath(const std::string& relativeUrl) const;
    std::string UserArtifactPath(const std::string& relativeUrl) const;

    std::vector<RecordedRequest> Requests() const { return http_.Requests(); }
    // The recorded requests whose path (without query) is path.
    std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
    HttpsPeer& Http() { return http_; }
    const HttpsPeer& Http() const { return http_; }

    // A zip archive in memory of the entries (name, bytes), deflated; empty on failure.
    static std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries);
    // Lower-case hex SHA-256 of bytes.
    static std::string Sha256Hex(const std::string& bytes);
    // The text of a manifest.json naming the artifacts with their digests and sizes.
    static std::string BuildManifestJson(const std::string& manifestVersion,
                                         const std::vector<ManifestArtifact>& artifacts,
                                         const std::string& schemaVersion = "v1");

private:
    ScriptedReply Answer(const RecordedRequest& request);
    bool RebuildManifestLocked();
    std::string EncodeLocked(const std::string& decoded) const;

    Options options_;
    HttpsPeer http_;
    std::unique_ptr<evp_pkey_st, void (*)(evp_pkey_st*)> key_;
    std::string publicKeyPem_;
    std::string apiKey_;

    mutable std::mutex mutex_;
    Encoder encoder_;
    std::string manifestJson_;
    bool manifestSigned_ = false;  // the archive holds manifestJson_ and its signature
    bool tamperSignature_ = false;
    std::string manifestZip_;
    std::string fixedEtag_;
    EtagStyle etagStyle_ = EtagStyle::Strong;
    std::map<std::string, std::string> files_;  // request path to the bytes served
    std::map<std::string, Fault> faults_;
};

}  // namespace gardelin::testing
