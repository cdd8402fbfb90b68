#include "foundation/CanonicalizePem.h"

#include <openssl/crypto.h>

#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "foundation/Logging.h"
#include "foundation/Strings.h"

namespace gardelin::CanonicalizePem {

namespace {

constexpr char kLogSource[] = "CanonicalizePem";

constexpr size_t kLineLength = 64;

struct Kind {
    const char* compactBegin;
    const char* compactEnd;
    const char* canonicalBegin;
    const char* canonicalEnd;
};

constexpr Kind kCertificate = {"-----BEGINCERTIFICATE-----", "-----ENDCERTIFICATE-----",
                               "-----BEGIN CERTIFICATE-----\n", "-----END CERTIFICATE-----\n"};
constexpr Kind kRsaPrivateKey = {"-----BEGINRSAPRIVATEKEY-----", "-----ENDRSAPRIVATEKEY-----",
                                 "-----BEGIN RSA PRIVATE KEY-----\n", "-----END RSA PRIVATE KEY-----\n"};
constexpr Kind kPrivateKey = {"-----BEGINPRIVATEKEY-----", "-----ENDPRIVATEKEY-----",
                              "-----BEGIN PRIVATE KEY-----\n", "-----END PRIVATE KEY-----\n"};
constexpr Kind kPublicKey = {"-----BEGINPUBLICKEY-----", "-----ENDPUBLICKEY-----",
                             "-----BEGIN PUBLIC KEY-----\n", "-----END PUBLIC KEY-----\n"};

void Wipe(std::string* text) {
    if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
    text->clear();
}

void Wipe(std::vector<std::string>* texts) {
    for (auto& text : *texts) Wipe(&text);
    texts->clear();
}

bool StartsWith(std::string_view text, const char* prefix) {
    return text.substr(0, std::strlen(prefix)) == prefix;
}

}  // namespace

Status ExtractBlocks(const char* text, const char* compactBegin, const char* compactEnd,
                     const char* canonicalBegin, const char* canonicalEnd, std::vector<std::string>* blocks) {
    // Empty markers would match everywhere without advancing.
    if (!text || !compactBegin || !compactEnd || !canonicalBegin || !canonicalEnd || !blocks ||
        !*compactBegin || !*compactEnd) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    const std::string_view source(text);
    const std::string_view begin(compactBegin);
    const std::string_view end(compactEnd);
    const std::string_view beginLine(canonicalBegin);
    const std::string_view endLine(canonicalEnd);

    std::vector<std::string> found;
    Status status = Status::Success;
    try {
        for (size_t at = source.find(begin); at != std::string_view::npos;) {
            const size_t bodyStart = at + begin.size();
            const size_t bodyEnd = source.find(end, bodyStart);
            if (bodyEnd == std::string_view::npos) {
                status = Status::InvalidParameter;
                break;
            }
            const std::string_view body = source.substr(bodyStart, bodyEnd - bodyStart);
            const size_t lines = (body.size() + kLineLength - 1) / kLineLength;

            std::string block;
            block.reserve(beginLine.size() + body.size() + lines + endLine.size());
            block.append(beginLine);
            for (size_t offset = 0; offset < body.size(); offset += kLineLength) {
                block.append(body.substr(offset, kLineLength));
                block.push_back('\n');
            }
            block.append(endLine);
            found.push_back(std::move(block));

            at = source.find(begin, bodyEnd + end.size());
        }
    } catch (const std::bad_alloc&) {
        status = Status::OutOfMemory;
    } catch (...) {
        status = Status::UnknownException;
    }
    if (status != Status::Success) {
        Wipe(&found);
        return GLOG_FAIL(status);
    }
    blocks->swap(found);
    Wipe(&found);
    return Status::Success;
}

Status SplitBlocks(const char* text, std::vector<std::string>* blocks) {
    if (!text || !blocks) return GLOG_FAIL(Status::InvalidParameter);
    std::string copy;
    try {
        copy.assign(text);
    } catch (...) {
        return GLOG_FAIL(Status::ExternalFailure);
    }
    // RemoveWhitespaceInPlace moves bytes towards the front: wipe the whole original length.
    const size_t copied = copy.size();
    Status status = Strings::RemoveWhitespaceInPlace(copy.data());
    std::vector<std::string> found;
    if (status == Status::Success) {
        const std::string_view compact(copy.c_str());
        const Kind* kind = nullptr;
        if (compact.find(kCertificate.compactBegin) != std::string_view::npos) {
            kind = &kCertificate;
        } else if (compact.find(kRsaPrivateKey.compactBegin) != std::string_view::npos) {
            kind = &kRsaPrivateKey;
        } else if (StartsWith(compact, kPublicKey.compactBegin)) {
            kind = &kPublicKey;
        } else if (StartsWith(compact, kPrivateKey.compactBegin)) {
            kind = &kPrivateKey;
        }
        if (kind) {
            status = ExtractBlocks(copy.c_str(), kind->compactBegin, kind->compactEnd, kind->canonicalBegin,
                                   kind->canonicalEnd, &found);
        } else {
            status = Status::InvalidInput;
            GLOG_STATUS(status);
        }
    }
    OPENSSL_cleanse(copy.data(), copied);
    copy.clear();
    if (status != Status::Success) return status;
    blocks->swap(found);
    Wipe(&found);
    return Status::Success;
}

Status SplitBlocks(const std::string& text, std::vector<std::string>* blocks) {
    return SplitBlocks(text.c_str(), blocks);
}

std::string Canonicalize(const char* text) {
    std::vector<std::string> blocks;
    std::string result;
    if (SplitBlocks(text, &blocks) == Status::Success) {
        try {
            size_t total = 0;
            for (const auto& block : blocks) total += block.size();
            result.reserve(total);
            for (const auto& block : blocks) result.append(block);
        } catch (...) {
            Wipe(&result);
            GLOG_STATUS(Status::OutOfMemory);
        }
    }
    Wipe(&blocks);
    return result;
}

std::string Canonicalize(const std::string& text) {
    return Canonicalize(text.c_str());
}

}  // namespace gardelin::CanonicalizePem
