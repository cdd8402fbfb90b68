#include "fileanalysis/CatalogStore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "fileanalysis/Der.h"
#include "fileanalysis/TrustProvider.h"
#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/Unicode.h"

namespace gardelin::CatalogStore {

namespace {

namespace TrustCode = TrustProvider::TrustCode;

// 1.3.6.1.4.1.311.2.1.4, the indirect data of a member.
constexpr uint8_t kIndirectDataOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};

char FoldAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A member's identifier as text: UTF-16LE of ASCII characters (as catalogs store the tag)
// or plain ASCII, without trailing zeros.
std::string IdentifierText(std::span<const uint8_t> identifier) {
    std::string text;
    const bool wide = identifier.size() % 2 == 0 && !identifier.empty() &&
                      std::all_of(identifier.begin(), identifier.end(), [&](const uint8_t& b) {
                          return (&b - identifier.data()) % 2 == 0 || b == 0;
                      });
    for (size_t i = 0; i < identifier.size(); i += wide ? 2 : 1) text += static_cast<char>(identifier[i]);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

bool SameTag(const std::string& left, const std::string& right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) { return FoldAscii(a) == FoldAscii(b); });
}

bool IsTime(uint8_t tag) {
    return tag == Der::kUtcTime || tag == Der::kGeneralizedTime;
}

// A member's attributes: Found when its indirect data holds the hash (or it has none),
// Absent when it holds another, Malformed when they cannot be read.
Lookup CheckAttributes(Der::DerReader attributes, std::span<const uint8_t> hash) {
    while (!attributes.AtEnd()) {
        Der::DerReader attribute, values;
        Der::Element oid, value;
        if (!attributes.Enter(Der::kSequence, &attribute) || !attribute.Expect(Der::kOid, &oid) ||
            !attribute.Enter(Der::kSet, &values)) {
            return Lookup::Malformed;
        }
        if (!std::equal(oid.value.begin(), oid.value.end(), std::begin(kIndirectDataOid), std::end(kIndirectDataOid))) {
            continue;
        }
        if (!values.Next(&value)) return Lookup::Malformed;
        CodeSignature::IndirectData indirect;
        if (CodeSignature::ParseIndirectData(value.encoded, false, &indirect) != TrustCode::Trusted) {
            return Lookup::Malformed;
        }
        return indirect.digest.size() == hash.size() &&
                       CRYPTO_memcmp(indirect.digest.data(), hash.data(), hash.size()) == 0
                   ? Lookup::Found
                   : Lookup::Absent;
    }
    return Lookup::Found;
}

}  // namespace

std::string MemberTag(std::span<const uint8_t> hash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string tag;
    tag.reserve(hash.size() * 2);
    for (uint8_t byte : hash) {
        tag += kHex[byte >> 4];
        tag += kHex[byte & 0xF];
    }
    return tag;
}

Lookup FindMember(std::span<const uint8_t> trustList, const std::string& tag, std::span<const uint8_t> hash) {
    // CertificateTrustList ::= SEQUENCE { version INTEGER OPTIONAL, subjectUsage SEQUENCE,
    //     listIdentifier OCTET STRING OPTIONAL, sequenceNumber INTEGER OPTIONAL,
    //     thisUpdate Time, nextUpdate Time OPTIONAL, subjectAlgorithm SEQUENCE,
    //     trustedSubjects SEQUENCE OF SEQUENCE { identifier OCTET STRING,
    //         attributes SET OF Attribute OPTIONAL } OPTIONAL,
    //     extensions [0] EXPLICIT ANY OPTIONAL }
    Der::DerReader outer(trustList);
    Der::DerReader list;
    Der::Element element;
    if (!outer.Enter(Der::kSequence, &list)) return Lookup::Malformed;
    list.Optional(Der::kInteger, &element);
    if (!list.Expect(Der::kSequence, &element)) return Lookup::Malformed;
    list.Optional(Der::kOctetString, &element);
    list.Optional(Der::kInteger, &element);
    if (!IsTime(list.PeekTag()) || !list.Next(&element)) return Lookup::Malformed;
    if (IsTime(list.PeekTag())) list.Next(&element);
    if (!list.Expect(Der::kSequence, &element)) return Lookup::Malformed;
    Der::DerReader subjects;
    if (list.PeekTag() != Der::kSequence) return list.Ok() ? Lookup::Absent : Lookup::Malformed;
    if (!list.Enter(Der::kSequence, &subjects)) return Lookup::Malformed;
    while (!subjects.AtEnd()) {
        Der::DerReader subject, attributes;
        Der::Element identifier;
        if (!subjects.Enter(Der::kSequence, &subject) || !subject.Expect(Der::kOctetString, &identifier)) {
            return Lookup::Malformed;
        }
        if (!SameTag(IdentifierText(identifier.value), tag)) continue;
        if (subject.AtEnd()) return Lookup::Found;
        if (!subject.Enter(Der::kSet, &attributes)) return Lookup::Malformed;
        const Lookup found = CheckAttributes(attributes, hash);
        if (found != Lookup::Absent) return found;
    }
    return subjects.Ok() ? Lookup::Absent : Lookup::Malformed;
}

bool FindCatalog(std::span<const uint8_t> hash, size_t start, std::string* path, size_t* index) {
    const std::string directory = TrustProvider::CatalogDirectory();
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return false;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        names.emplace_back(entry->d_name);
        if (names.size() >= kMaxCatalogs) break;
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    const std::string tag = MemberTag(hash);
    for (size_t i = start; i < names.size(); ++i) {
        const std::string candidate = directory + "/" + names[i];
        Buffer content;
        // ReadFile takes regular files only and never follows a link.
        if (File::ReadFile(Unicode(candidate.c_str()), &content, false, kMaxCatalogSize) != Status::Success) continue;
        CodeSignature::SignedMessage message;
        if (message.Parse(std::span<const uint8_t>(static_cast<const uint8_t*>(content.Data()), content.Size()),
                          kTrustListOid) != TrustCode::Trusted) {
            continue;
        }
        if (FindMember(message.Content(), tag, hash) == Lookup::Found) {
            *path = candidate;
            *index = i;
            return true;
        }
    }
    return false;
}

uint32_t HashWholeFile(CodeSignature::ImageSource& source, const EVP_MD* md, std::vector<uint8_t>* out) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return TrustCode::SystemError;
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(source.Size(), 1u << 20)));
    for (uint64_t at = 0; at < source.Size();) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(chunk.size(), source.Size() - at));
        if (!source.ReadAt(at, chunk.data(), count)) return TrustCode::SubjectFormUnknown;
        EVP_DigestUpdate(ctx.get(), chunk.data(), count);
        at += count;
    }
    unsigned length = 0;
    out->resize(EVP_MAX_MD_SIZE);
    if (EVP_DigestFinal_ex(ctx.get(), out->data(), &length) != 1) return TrustCode::SystemError;
    out->resize(length);
    return TrustCode::Trusted;
}

}  // namespace gardelin::CatalogStore
