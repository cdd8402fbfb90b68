// The checked string setters and appends of Map, and the writers and readers of the
// raw-value records that keep the bytes of text that is not well-formed UTF-8 (RawValue.h).
#include <new>
#include <utility>

#include "datamodel/Map.h"
#include "datamodel/RawValue.h"
#include "datamodel/ValueSupport.h"
#include "foundation/Buffer.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/Unicode.h"
#include "foundation/UnicodeC.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Map";

struct EncodingName {
    const char* name;
    UnicodeEncoding encoding;
};
constexpr EncodingName kEncodings[] = {
    {"UTF8", UnicodeEncoding::Utf8},       {"UTF16LE", UnicodeEncoding::Utf16LE},
    {"UTF16BE", UnicodeEncoding::Utf16BE}, {"UTF32LE", UnicodeEncoding::Utf32LE},
    {"UTF32BE", UnicodeEncoding::Utf32BE},
};

int KeyLength(std::string_view key) {
    return key.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(key.size());
}

// A record {"encoding", "value"} for the raw bytes.
Status BuildRecord(Map* record, const Buffer& raw, const char* encodingName) {
    Status status = record->SetRawString(RawValue::kEncodingKey, encodingName ? encodingName : "");
    if (status != Status::Success) return status;
    return record->SetValue(RawValue::kValueKey, String::CreateFromBinary(raw));
}

}  // namespace

// ---- Checked stores -----------------------------------------------------------------------------

Status Map::StoreUtf8(std::string_view key, std::string&& text, bool append) {
    if (RawValue::IsValidUtf8(text.data(), text.size())) {
        if (!append) return SetRawString(key, std::move(text));
        Vector* vector = nullptr;
        const Status status = GetOrAddVector(key, &vector);
        if (status != Status::Success) return status;
        return vector->AppendString(std::move(text));
    }
    std::string escaped;
    bool wasEscaped = false;
    Status status = Strings::EscapeInvalidUtf8(text.data(), text.size(), &escaped, &wasEscaped);
    if (status != Status::Success) return VALUE_FAIL(kLogSource, status);
    Buffer raw(text.data(), text.size());
    if (raw.Size() != text.size()) return VALUE_FAIL(kLogSource, Status::OutOfMemory);
    text.clear();
    status = append ? AppendEscapedString(key, std::move(escaped), raw, "UTF8")
                    : SetEscapedString(key, std::move(escaped), raw, "UTF8");
    if (status != Status::Success) return VALUE_FAIL(kLogSource, status);
    return Status::Success;
}

Status Map::StoreUtf8Ref(std::string_view key, StringRef&& ref, bool append) {
    if (!ref.HasData()) return VALUE_FAIL(kLogSource, Status::InvalidParameter);
    if (RawValue::IsValidUtf8(ref.Data(), ref.Length())) {
        if (!append) return SetRawStringRef(key, std::move(ref));
        Vector* vector = nullptr;
        const Status status = GetOrAddVector(key, &vector);
        if (status != Status::Success) return status;
        return vector->AppendStringRef(std::move(ref));
    }
    std::string escaped;
    bool wasEscaped = false;
    Status status = Strings::EscapeInvalidUtf8(ref.Data(), ref.Length(), &escaped, &wasEscaped);
    if (status != Status::Success) return VALUE_FAIL(kLogSource, status);
    Buffer raw(ref.Data(), ref.Length());
    if (raw.Size() != ref.Length()) return VALUE_FAIL(kLogSource, Status::OutOfMemory);
    ref.Reset();
    status = append ? AppendEscapedString(key, std::move(escaped), raw, "UTF8")
                    : SetEscapedString(key, std::move(escaped), raw, "UTF8");
    if (status != Status::Success) return VALUE_FAIL(kLogSource, status);
    return Status::Success;
}

namespace {

// The Unicode paths: UTF-8 (and unset) texts go through the byte check; other encodings are
// converted strictly, or with replacement and a record of their own bytes.
enum class UnicodeForm { Utf8Bytes, Converted, Replaced };

Status PrepareUnicode(const Unicode& text, std::string* utf8, Buffer* raw, UnicodeForm* form) {
    const UnicodeEncoding encoding = text.GetEncoding();
    Buffer bytes;
    Status status = text.GetBytes(&bytes);
    if (status != Status::Success) return status;
    if (encoding == UnicodeEncoding::Utf8 || encoding == UnicodeEncoding::Unset) {
        utf8->assign(bytes.CharData(), bytes.Size());
        *form = UnicodeForm::Utf8Bytes;
        return Status::Success;
    }
    if (UnicodeC::IsValid(encoding, bytes.Data(), bytes.Size())) {
        *utf8 = text.GetUtf8(false);
        *form = UnicodeForm::Converted;
        return Status::Success;
    }
    if (encoding == UnicodeEncoding::Utf16LE) {
        // A file name whose bytes are not UTF-8 carries them as escapes (Strings.h): it is
        // shown as those bytes, in the same escaped form as any other text that is not UTF-8.
        const std::u16string units = text.GetWide(false);
        if (Strings::HasOnlyFileNameEscapes(units) && Strings::WideToFileName(units, utf8) == Status::Success) {
            *form = UnicodeForm::Utf8Bytes;
            return Status::Success;
        }
    }
    *utf8 = text.GetUtf8(true);
    *raw = std::move(bytes);
    *form = UnicodeForm::Replaced;
    return Status::Success;
}

}  // namespace

// ---- Setters and appends -------------------------------------------------------------------------

Status Map::SetString(std::string_view key, std::string value) {
    return StoreUtf8(key, std::move(value), false);
}

Status Map::SetStringRef(std::string_view key, StringRef&& ref) {
    return StoreUtf8Ref(key, std::move(ref), false);
}

Status Map::SetCString(std::string_view key, const char* text) {
    if (!text) return VALUE_FAIL(kLogSource, Status::InvalidParameter);
    return StoreUtf8(key, std::string(text), false);
}

Status Map::SetUnicode(std::string_view key, const Unicode& text) {
    std::string utf8;
    Buffer raw;
    UnicodeForm form = UnicodeForm::Utf8Bytes;
    const Status status = PrepareUnicode(text, &utf8, &raw, &form);
    if (status != Status::Success) return VALUE_FAIL(kLogSource, status);
    switch (form) {
        case UnicodeForm::Utf8Bytes: return StoreUtf8(key, std::move(utf8), false);
        case UnicodeForm::Converted: return SetRawString(key, std::move(utf8));
        case UnicodeForm::Replaced: break;
    }
    return SetEscapedString(key, std::move(utf8), raw, text.EncodingName());
}

Status Map::AppendString(std::string_view key, std::string value) {
    return StoreUtf8(key, std::move(value), true);
}

Status Map::AppendStringCopy(std::string_view key, std::string_view value) {
    return StoreUtf8(key, std::string(value), true);
}

Status Map::AppendStringRef(std::string_view key, StringRef&& ref) {
    return StoreUtf8Ref(key, std::move(ref), true);
}

Status Map::AppendCString(std::string_view key, const char* text) {
    if (!text) return VALUE_FAIL(kLogSource, Status::InvalidParameter);
    return StoreUtf8(key, std::string(text), true);
}

Status Map::AppendUnicode(std::string_view key, const Unicode& text) {
    std::string utf8;
    Buffer raw;
    UnicodeForm form = UnicodeForm::Utf8Bytes;
    Status status = PrepareUnicode(text, &utf8, &raw, &form);
    if (status != Status::Success) return VALUE_FAIL(kLogSource, status);
    switch (form) {
        case UnicodeForm::Utf8Bytes: return StoreUtf8(key, std::move(utf8), true);
        case UnicodeForm::Converted: {
            Vector* vector = nullptr;
            status = GetOrAddVector(key, &vector);
            if (status != Status::Success) return status;
            return vector->AppendString(std::move(utf8));
        }
        case UnicodeForm::Replaced: break;
    }
    return AppendEscapedString(key, std::move(utf8), raw, text.EncodingName());
}

// ---- Record writers ------------------------------------------------------------------------------

Status Map::SetEscapedString(std::string_view key, std::string escaped, const Buffer& raw,
                             const char* encodingName) {
    GLOG(Logging::Info, "Setting escaped or santitized unicode string to key: %.*s", KeyLength(key),
         key.data());
    Status status = SetRawString(key, std::move(escaped));
    if (status != Status::Success) return VALUE_FAIL(kLogSource, status);
    Map record;
    status = BuildRecord(&record, raw, encodingName);
    if (status != Status::Success) return VALUE_FAIL(kLogSource, status);
    status = SetMapMoved(RawValue::SideKey(key), std::move(record));
    if (status != Status::Success) return VALUE_FAIL(kLogSource, status);
    return Status::Success;
}

Status Map::AppendEscapedString(std::string_view key, std::string escaped, const Buffer& raw,
                                const char* encodingName) {
    GLOG(Logging::Info, "Appending escaped or santitized unicode string to key: %.*s", KeyLength(key),
         key.data());
    Vector* values = nullptr;
    Status status = GetOrAddVector(key, &values);
    if (status != Status::Success) return status;
    Vector* records = nullptr;
    status = GetOrAddVector(RawValue::SideKey(key), &records);
    if (status != Status::Success) return status;
    status = values->AppendString(std::move(escaped));
    if (status != Status::Success) return VALUE_FAIL(kLogSource, status);
    Map record;
    status = record.SetU64(RawValue::kIndexKey, values->Size() - 1);
    if (status == Status::Success) status = BuildRecord(&record, raw, encodingName);
    if (status == Status::Success) status = records->AppendMap(record);
    if (status != Status::Success) return VALUE_FAIL(kLogSource, status);
    return Status::Success;
}

// ---- Readers -------------------------------------------------------------------------------------

Status Map::GetRawValue(std::string_view key, Unicode* out) const {
    Map record;
    if (GetMap(RawValue::SideKey(key), &record) != Status::Success)
        return VALUE_FAIL(kLogSource, Status::NotFound);
    const Status status = DecodeRawValue(record, out);
    if (status != Status::Success) return VALUE_FAIL(kLogSource, status);
    return Status::Success;
}

Status Map::DecodeRawValue(const Map& record, Unicode* out) {
    if (!out) return VALUE_FAIL(kLogSource, Status::InvalidParameter);
    std::string name;
    if (record.GetString(RawValue::kEncodingKey, &name) != Status::Success) {
        GLOG(Logging::Info, "Missing raw value encoding in raw value message");
        return VALUE_FAIL(kLogSource, Status::InvalidValue);
    }
    const EncodingName* match = nullptr;
    for (const EncodingName& candidate : kEncodings) {
        if (name == candidate.name) match = &candidate;
    }
    if (!match) {
        GLOG(Logging::Info, "Retrieved invalid encoding (%s) of raw value message", name.c_str());
        return VALUE_FAIL(kLogSource, Status::InvalidType);
    }
    Buffer bytes;
    if (record.GetBinary(RawValue::kValueKey, &bytes) != Status::Success) {
        GLOG(Logging::Info, "Missing raw value buffer in raw value message");
        return VALUE_FAIL(kLogSource, Status::InvalidValue);
    }
    *out = Unicode(bytes, match->encoding);
    return Status::Success;
}

}  // namespace gardelin
