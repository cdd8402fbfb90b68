// Data protection: the sealed blobs of the platform layer, and the protected-record format
// (original length, then the data compressed when that is shorter) on top of them.
#include <openssl/crypto.h>

#include <cstring>
#include <span>

#include "foundation/Compression.h"
#include "foundation/Crypto.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "platform/ByteReader.h"
#include "platform/DataProtection.h"
#include "platform/LastError.h"

namespace gardelin::Crypto {

namespace {

constexpr char kLogSource[] = "Crypto";

// The record's header: the original length, u32 little-endian.
constexpr size_t kRecordHeaderSize = sizeof(uint32_t);

// A failure of the platform layer is reported with its last error.
void StoreLastErrorAsSystemStatus() {
    SystemStatus::Set(Platform::GetLastError());
}

// The entropy as the platform takes it: none unless it has both data and a length.
bool EntropySpan(const DataBlob* entropy, std::span<const uint8_t>* out) {
    *out = {};
    if (entropy == nullptr || entropy->length == 0) return true;
    if (entropy->data == nullptr) return false;
    *out = {entropy->data, entropy->length};
    return true;
}

// Wipes and frees a block of the given length made by Compression.
void WipeCompressionBlock(uint8_t* block, size_t length) {
    if (block == nullptr) return;
    OPENSSL_cleanse(block, length);
    Compression::Free(block);
}

// A new block from Memory::Alloc holding a copy of the bytes; {null, 0} for none.
Status CopyOut(const uint8_t* data, size_t length, DataBlob* out) {
    if (length == 0) {
        *out = {};
        return Status::Success;
    }
    auto* block = static_cast<uint8_t*>(Memory::Alloc(length));
    if (block == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    std::memcpy(block, data, length);
    out->data = block;
    out->length = static_cast<uint32_t>(length);
    return Status::Success;
}

}  // namespace

void FreeBlob(DataBlob* blob) noexcept {
    if (blob == nullptr) return;
    if (blob->data != nullptr) {
        OPENSSL_cleanse(blob->data, blob->length);
        Memory::Free(blob->data);
    }
    *blob = {};
}

Status DpapiProtect(const DataBlob* in, const DataBlob* entropy, DataBlob* out, bool localMachine) {
    if (in == nullptr || in->data == nullptr || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::span<const uint8_t> extra;
    if (!EntropySpan(entropy, &extra)) return GLOG_FAIL(Status::InvalidParameter);
    const size_t blobLength = size_t{in->length} + Platform::kProtectedBlobOverhead;
    if (blobLength > UINT32_MAX) return GLOG_FAIL(Status::TooBig);

    auto* blob = static_cast<uint8_t*>(Memory::Alloc(blobLength));
    if (blob == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    const auto scope = localMachine ? Platform::DataProtectionScope::LocalMachine
                                    : Platform::DataProtectionScope::CurrentUser;
    if (!Platform::ProtectData({in->data, in->length}, extra, scope, {blob, blobLength})) {
        Memory::Free(blob);
        StoreLastErrorAsSystemStatus();
        return GLOG_FAIL_SYSTEM(Status::EncryptFailed);
    }
    out->data = blob;
    out->length = static_cast<uint32_t>(blobLength);
    return Status::Success;
}

Status DpapiUnprotect(const DataBlob* in, const DataBlob* entropy, DataBlob* out) {
    if (in == nullptr || in->data == nullptr || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::span<const uint8_t> extra;
    if (!EntropySpan(entropy, &extra)) return GLOG_FAIL(Status::InvalidParameter);

    const size_t length = Platform::UnprotectedLength(in->length);
    uint8_t* data = nullptr;
    if (length != 0) {
        data = static_cast<uint8_t*>(Memory::Alloc(length));
        if (data == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    }
    if (!Platform::UnprotectData({in->data, in->length}, extra, {data, length})) {
        Memory::Free(data);  // the platform left it zeroed
        StoreLastErrorAsSystemStatus();
        return GLOG_FAIL_SYSTEM(Status::DecryptionFailed);
    }
    out->data = data;
    out->length = static_cast<uint32_t>(length);
    return Status::Success;
}

Status ProtectData(const DataBlob* in, const DataBlob* entropy, DataBlob* out, bool localMachine) {
    if (in == nullptr || in->data == nullptr || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (in->length > UINT32_MAX - kRecordHeaderSize) return GLOG_FAIL(Status::TooBig);

    // Compression cannot shorten nothing, so an empty input is stored as it is.
    uint8_t* compressed = nullptr;
    size_t compressedLength = 0;
    if (in->length != 0) {
        const Status status = Compression::Compress(in->data, in->length, &compressed, &compressedLength);
        if (status != Status::Success) return status;
    }
    const bool useCompressed = compressed != nullptr && compressedLength < in->length;
    const uint8_t* payload = useCompressed ? compressed : in->data;
    const size_t payloadLength = useCompressed ? compressedLength : in->length;

    const size_t recordLength = kRecordHeaderSize + payloadLength;
    auto* record = static_cast<uint8_t*>(Memory::Alloc(recordLength));
    if (record == nullptr) {
        WipeCompressionBlock(compressed, compressedLength);
        return GLOG_FAIL(Status::OutOfMemory);
    }
    // The record is sized for exactly these two writes, so they cannot fall short.
    ByteWriter writer(record, recordLength);
    writer.WriteU32(in->length);
    writer.WriteBytes(payload, payloadLength);
    WipeCompressionBlock(compressed, compressedLength);

    DataBlob recordBlob{record, static_cast<uint32_t>(recordLength)};
    const Status status = DpapiProtect(&recordBlob, entropy, out, localMachine);
    FreeBlob(&recordBlob);
    return status;
}

Status UnprotectData(const DataBlob* in, const DataBlob* entropy, DataBlob* out, uint32_t maxLength) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    DataBlob record;
    Status status = DpapiUnprotect(in, entropy, &record);
    if (status != Status::Success) return status;

    ByteReader reader(record.data, record.length);
    uint32_t originalLength = 0;
    std::span<const uint8_t> rest;
    if (record.length == 0) {
        status = Status::UnexpectedFailure;
    } else if (!reader.ReadU32(&originalLength) || !reader.ReadSpan(reader.Remaining(), &rest)) {
        status = Status::InvalidInput;
    } else if (maxLength != 0 && originalLength > maxLength) {
        status = Status::TooBig;
    }
    if (status != Status::Success) {
        FreeBlob(&record);
        return GLOG_FAIL(status);
    }

    const uint8_t* payload = rest.data();
    const size_t payloadLength = rest.size();
    DataBlob result;
    if (payloadLength == originalLength) {
        status = CopyOut(payload, payloadLength, &result);
    } else if (payloadLength == 0 || originalLength == 0) {
        status = GLOG_FAIL(Status::DecompressFailed);
    } else {
        uint8_t* inflated = nullptr;
        size_t inflatedLength = 0;
        status = Compression::Uncompress(payload, payloadLength, originalLength, &inflated, &inflatedLength);
        if (status == Status::Success) {
            status = inflatedLength == originalLength ? CopyOut(inflated, inflatedLength, &result)
                                                      : GLOG_FAIL(Status::DecompressFailed);
        }
        WipeCompressionBlock(inflated, inflatedLength);
    }
    FreeBlob(&record);
    if (status == Status::Success) *out = result;
    return status;
}

}  // namespace gardelin::Crypto
