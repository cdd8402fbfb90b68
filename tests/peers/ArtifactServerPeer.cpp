#include "tests/peers/ArtifactServerPeer.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <zip.h>

#include <cstdio>

namespace gardelin::testing {

namespace {

void FreeKey(evp_pkey_st* key) {
    EVP_PKEY_free(key);
}

std::string Hex(const unsigned char* bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0xf]);
    }
    return text;
}

std::string PathOf(const std::string& target) {
    const size_t query = target.find('?');
    return query == std::string::npos ? target : target.substr(0, query);
}

std::string JoinPath(const std::string& base, const std::string& relativeUrl) {
    if (!relativeUrl.empty() && relativeUrl.front() == '/') return base + relativeUrl;
    return base + "/" + relativeUrl;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

}  // namespace

ArtifactServerPeer::ArtifactServerPeer() : ArtifactServerPeer(Options{}) {}

ArtifactServerPeer::ArtifactServerPeer(Options options)
    : options_(std::move(options)), http_(options_.http), key_(nullptr, FreeKey) {
    if (options_.signingKeyPem.empty()) {
        key_.reset(EVP_RSA_gen(static_cast<unsigned>(options_.keyBits)));
    } else {
        const std::string& pem = options_.signingKeyPem;
        BIO* given = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (given != nullptr) key_.reset(PEM_read_bio_PrivateKey(given, nullptr, nullptr, nullptr));
        BIO_free(given);
        // Only an RSA key signs as the agent verifies.
        if (key_ && EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_RSA) key_.reset();
    }
    if (key_) {
        BIO* memory = BIO_new(BIO_s_mem());
        if (memory != nullptr && PEM_write_bio_PUBKEY(memory, key_.get()) == 1) {
            char* data = nullptr;
            const long length = BIO_get_mem_data(memory, &data);
            if (length > 0) publicKeyPem_.assign(data, static_cast<size_t>(length));
        }
        BIO_free(memory);
    }
    unsigned char random[16] = {};
    if (RAND_bytes(random, sizeof random) == 1) apiKey_ = "test-api-key-" + Hex(random, sizeof random);
    http_.SetHandler([this](const RecordedRequest& request) { return Answer(request); });
}

ArtifactServerPeer::~ArtifactServerPeer() {
    // The handler reaches this object: the serving threads end before the members do.
    http_.Stop();
}

bool ArtifactServerPeer::Start() {
    if (!key_ || publicKeyPem_.empty() || apiKey_.empty()) return false;
    return http_.Start();
}

void ArtifactServerPeer::Stop() {
    http_.Stop();
}

std::string ArtifactServerPeer::PublicKeyPemOneLine() const {
    std::string line;
    for (const char c : publicKeyPem_) {
        if (c != '\n' && c != '\r') line.push_back(c);
    }
    return line;
}

std::string ArtifactServerPeer::SigningKeyPem() const {
    if (!key_) return {};
    std::string pem;
    BIO* memory = BIO_new(BIO_s_mem());
    if (memory != nullptr &&
        PEM_write_bio_PrivateKey(memory, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* data = nullptr;
        const long length = BIO_get_mem_data(memory, &data);
        if (length > 0) pem.assign(data, static_cast<size_t>(length));
    }
    BIO_free(memory);
    return pem;
}

std::string ArtifactServerPeer::Sign(const std::string& bytes) const {
    if (!key_) return {};
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) return {};
    std::string signature;
    size_t length = 0;
    if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
        EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) == 1) {
        signature.resize(length);
        if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1) {
            signature.resize(length);
        } else {
            signature.clear();
        }
    }
    EVP_MD_CTX_free(context);
    return signature;
}

std::string ArtifactServerPeer::GlobalBaseUrl() const {
    return http_.Url(options_.globalBase);
}

std::string ArtifactServerPeer::UserBaseUrl() const {
    return http_.Url(options_.userBase);
}

std::string ArtifactServerPeer::GlobalArtifactPath(const std::string& relativeUrl) const {
    return JoinPath(options_.globalBase, relativeUrl);
}

std::string ArtifactServerPeer::UserArtifactPath(const std::string& relativeUrl) const {
    return JoinPath(options_.userBase, relativeUrl);
}

void ArtifactServerPeer::SetEncoder(Encoder encoder) {
    std::lock_guard<std::mutex> lock(mutex_);
    encoder_ = std::move(encoder);
}

std::string ArtifactServerPeer::EncodeLocked(const std::string& decoded) const {
    return encoder_ ? encoder_(decoded) : decoded;
}

bool ArtifactServerPeer::RebuildManifestLocked() {
    std::string signature = Sign(manifestJson_);
    if (signature.empty()) return false;
    if (tamperSignature_)
        signature[signature.size() / 2] = static_cast<char>(signature[signature.size() / 2] ^ 0x01);
    std::string zip = MakeZip({{"manifest.json", manifestJson_}, {"manifest.sig", signature}});
    if (zip.empty()) return false;
    manifestZip_ = std::move(zip);
    return true;
}

bool ArtifactServerPeer::SetGlobalManifest(const std::string& json,
                                           const std::map<std::string, std::string>& artifacts) {
    std::lock_guard<std::mutex> lock(mutex_);
    manifestJson_ = json;
    manifestSigned_ = true;
    if (!RebuildManifestLocked()) return false;
    for (const auto& [relativeUrl, decoded] : artifacts)
        files_[GlobalArtifactPath(relativeUrl)] = EncodeLocked(decoded);
    return true;
}

bool ArtifactServerPeer::SetGlobalManifestEntries(
    const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string zip = MakeZip(entries);
    if (zip.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    manifestSigned_ = false;
    manifestZip_ = std::move(zip);
    return true;
}

void ArtifactServerPeer::SetGlobalArtifactEncoded(const std::string& relativeUrl, std::string encoded) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[GlobalArtifactPath(relativeUrl)] = std::move(encoded);
}

void ArtifactServerPeer::SetUserArtifacts(const std::map<std::string, std::string>& artifacts) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [relativeUrl, decoded] : artifacts)
        files_[UserArtifactPath(relativeUrl)] = EncodeLocked(decoded);
}

void ArtifactServerPeer::SetUserArtifactEncoded(const std::string& relativeUrl, std::string encoded) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[UserArtifactPath(relativeUrl)] = std::move(encoded);
}

void ArtifactServerPeer::RemoveArtifact(const std::string& relativeUrl) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.erase(GlobalArtifactPath(relativeUrl));
    files_.erase(UserArtifactPath(relativeUrl));
}

std::string ArtifactServerPeer::ManifestZip() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return manifestZip_;
}

std::string ArtifactServerPeer::Etag() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fixedEtag_.empty()) return fixedEtag_;
    return Sha256Hex(manifestZip_).substr(0, 32);
}

void ArtifactServerPeer::SetEtag(std::string tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    fixedEtag_ = std::move(tag);
}

void ArtifactServerPeer::SetEtagStyle(EtagStyle style) {
    std::lock_guard<std::mutex> lock(mutex_);
    etagStyle_ = style;
}

bool ArtifactServerPeer::SetTamperSignature(bool tamper) {
    std::lock_guard<std::mutex> lock(mutex_);
    tamperSignature_ = tamper;
    return manifestSigned_ ? RebuildManifestLocked() : false;
}

void ArtifactServerPeer::SetFault(const std::string& path, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[path] = std::move(fault);
}

void ArtifactServerPeer::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

std::vector<RecordedRequest> ArtifactServerPeer::RequestsTo(const std::string& path) const {
    std::vector<RecordedRequest> matching;
    for (RecordedRequest& request : http_.Requests()) {
        if (PathOf(request.path) == path) matching.push_back(std::move(request));
    }
    return matching;
}

ScriptedReply ArtifactServerPeer::Answer(const RecordedRequest& request) {
    const std::string path = PathOf(request.path);
    ScriptedReply reply;
    reply.contentType = "application/octet-stream";

    std::lock_guard<std::mutex> lock(mutex_);
    const auto fault = faults_.find(path);
    Fault scripted;
    if (fault != faults_.end()) {
        scripted = fault->second;
        // A counted fault answers its last request now and is gone afterwards.
        if (fault->second.times > 0 && --fault->second.times == 0) faults_.erase(fault);
    }
    reply.delay = scripted.delay;

    if (request.method != "GET" && request.method != "HEAD") {
        reply.status = 405;
        reply.body = "method not allowed";
        reply.contentType = "text/plain";
        return reply;
    }

    std::string body;
    if (path == options_.manifestPath && !manifestZip_.empty()) {
        const std::string tag = fixedEtag_.empty() ? Sha256Hex(manifestZip_).substr(0, 32) : fixedEtag_;
        if (etagStyle_ == EtagStyle::Strong) reply.headers.emplace_back("ETag", "\"" + tag + "\"");
        if (etagStyle_ == EtagStyle::Weak) reply.headers.emplace_back("ETag", "W/\"" + tag + "\"");
        reply.contentType = "application/zip";
        body = manifestZip_;
    } else {
        const std::string userPrefix = options_.userBase + "/";
        if (path.compare(0, userPrefix.size(), userPrefix) == 0 &&
            request.Header("Authorization") != "ApiKey " + apiKey_) {
            reply.status = 401;
            reply.body = "unauthorized";
            reply.contentType = "text/plain";
            return reply;
        }
        const auto file = files_.find(path);
        if (file != files_.end()) {
            body = file->second;
        } else if (scripted.status == 0) {
            reply.status = 404;
            reply.body = "not found";
            reply.contentType = "text/plain";
            return reply;
        }
    }

    if (scripted.status != 0) {
        reply.status = scripted.status;
        reply.contentType = "text/html";
        body = scripted.errorBody;
    }
    if (scripted.oneByteLonger) body.push_back('\n');
    reply.body = std::move(body);
    return reply;
}

std::string ArtifactServerPeer::MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        return {};
    }
    zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    if (archive == nullptr) {
        zip_source_free(source);
        return {};
    }
    // The archive is written back into the source when it closes; keep the source for that.
    zip_source_keep(source);
    bool added = true;
    for (const auto& [name, bytes] : entries) {
        // The entry reads the caller's bytes at close time; they outlive this call.
        zip_source_t* data = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        if (data == nullptr) {
            added = false;
            break;
        }
        if (zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(data);
            added = false;
            break;
        }
    }
    // A failed close leaves the archive open: it is discarded like one never closed.
    if (!added || zip_close(archive) != 0) {
        zip_discard(archive);
        zip_source_free(source);
        return {};
    }

    std::string zip;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(source, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0 &&
        zip_source_open(source) == 0) {
        zip.resize(static_cast<size_t>(stat.size));
        const zip_int64_t read = zip_source_read(source, zip.data(), zip.size());
        if (read < 0 || static_cast<size_t>(read) != zip.size()) zip.clear();
        zip_source_close(source);
    }
    zip_source_free(source);
    return zip;
}

std::string ArtifactServerPeer::Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return Hex(digest, length);
}

std::string ArtifactServerPeer::BuildManifestJson(const std::string& manifestVersion,
                                                  const std::vector<ManifestArtifact>& artifacts,
                                                  const std::string& schemaVersion) {
    std::string json = "{\"manifest_version\":" + JsonString(manifestVersion) +
                       ",\"schema_version\":" + JsonString(schemaVersion) + ",\"artifacts\":{";
    bool first = true;
    for (const ManifestArtifact& artifact : artifacts) {
        if (!first) json += ",";
        first = false;
        json += JsonString(artifact.identifier) + ":{";
        json += "\"relative_url\":" + JsonString(artifact.relativeUrl);
        json += ",\"decoded_sha256\":" + JsonString(Sha256Hex(artifact.decoded));
        json += ",\"decoded_size\":" + std::to_string(artifact.decoded.size());
        json += ",\"encoded_sha256\":" + JsonString(Sha256Hex(artifact.encoded));
        json += ",\"encoded_size\":" + std::to_string(artifact.encoded.size());
        json += ",\"compression_algorithm\":" + JsonString(artifact.compression);
        json += ",\"encryption_algorithm\":" + JsonString(artifact.encryption);
        json += "}";
    }
    return json + "}}";
}

}  // namespace gardelin::testing
