// Fuzzes the document log's store reader (TLogStoreReader) over hostile store files.
//
// The first input byte picks the shape, the rest is the stream:
// - bit 0 clear: the rest is the store's plain LZ4 stream, read without a cipher;
// - bit 0 set: the rest is the plain LZ4 stream, encrypted here with a fixed key so the
//   fuzzer steers what the reader decrypts; bit 1 adds exact padding (a closed store),
//   else whole blocks only, and bit 2 leaves the last few bytes unencrypted (a file cut
//   inside a block);
// - bit 3 gives the reader a size limit of half the file;
// - bit 4 stops the read at the third record;
// - bit 5 also follows the file as a writer's reader would (ReadMore up to limits on block
//   boundaries inside it, then to its end), stopping before and after records on the way.
// The file gets the store header in front. The checks: no crash, no leak, memory bounded
// (the reader's buffers are fixed), a status of 0 or -14 (InvalidFile), every record the
// callback sees lies inside what it was given, and a follower takes the very records one
// read of a sound file hands over, in the same order (of a damaged one, the same records up
// to where either stops).
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/Status.h"
#include "outputs/LogStoreFormat.h"
#include "outputs/LogStoreReader.h"
#include "platform/Descriptor.h"

namespace gardelin {
namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

struct Seen {
    size_t records = 0;
    size_t stopAt = 0;
    uint64_t sum = 0;
    // Following: the records taken, and how often to stop.
    std::vector<std::string> taken;
    size_t stopEvery = 0;
};

Status OnRecord(const uint8_t* body, uint32_t length, uint32_t index, uint32_t, uint32_t, const char* id,
                int* stop, void* context) {
    auto* seen = static_cast<Seen*>(context);
    Check(id != nullptr && stop != nullptr);
    Check(length == 0 || body != nullptr);
    Check(length <= LogStoreFormat::kMaxRecordBody);
    // Touch both ends: the sanitizer catches a record that does not lie where it claims.
    seen->sum += static_cast<uint8_t>(id[0]) + static_cast<uint8_t>(id[23]) + index;
    if (length != 0) seen->sum += body[0] + body[length - 1];
    if (++seen->records == seen->stopAt) *stop = 1;
    if (seen->stopEvery != 0 && seen->records % seen->stopEvery == 0) {
        // Every other stop hands the record back: it comes again.
        *stop = (seen->records / seen->stopEvery) % 2 == 0 ? RecordStop::kBefore : RecordStop::kAfter;
        if (*stop == RecordStop::kBefore) return Status::Success;
    }
    if (length != 0) seen->taken.emplace_back(reinterpret_cast<const char*>(body), length);
    return Status::Success;
}

LogKeyRecord FuzzKeys() {
    LogKeyRecord keys;
    for (size_t i = 0; i < keys.key.size(); ++i) keys.key[i] = static_cast<uint8_t>(0x11 * (i + 1));
    for (size_t i = 0; i < keys.iv.size(); ++i) keys.iv[i] = static_cast<uint8_t>(0x80 + i);
    return keys;
}

std::vector<uint8_t> Encrypt(const uint8_t* data, size_t size, bool pad, size_t leaveRaw) {
    const LogKeyRecord keys = FuzzKeys();
    const size_t raw = std::min(leaveRaw, size);
    size_t encrypted = size - raw;
    if (!pad) encrypted -= encrypted % 16;
    std::vector<uint8_t> out(encrypted + 32);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    Check(context != nullptr);
    Check(EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, keys.key.data(), keys.iv.data()) == 1);
    EVP_CIPHER_CTX_set_padding(context, pad ? 1 : 0);
    int length = 0;
    int last = 0;
    Check(EVP_EncryptUpdate(context, out.data(), &length, data, static_cast<int>(encrypted)) == 1);
    Check(EVP_EncryptFinal_ex(context, out.data() + length, &last) == 1);
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<size_t>(length + last));
    out.insert(out.end(), data + size - raw, data + size);
    return out;
}

std::string TemporaryPath() {
    // Never destroyed: the exit handler that removes the file runs after the destructors of
    // statics made later than its registration.
    static const std::string* path = [] {
        const char* base = std::getenv("TMPDIR");
        auto* pattern = new std::string(std::string(base && *base ? base : "/tmp") + "/gardelin-logreader-XXXXXX");
        Platform::Descriptor fd(::mkstemp(pattern->data()));
        Check(fd.Valid());
        fd.Reset();
        return pattern;
    }();
    static const bool removed = [] { return std::atexit([] { ::unlink(path->c_str()); }) == 0; }();
    (void)removed;
    return *path;
}

}  // namespace
}  // namespace gardelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace gardelin;
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0];
    const bool keyed = (mode & 1) != 0;
    std::vector<uint8_t> file(LogStoreFormat::kFileHeaderSize);
    const auto header = LogStoreFormat::MakeFileHeader();
    std::memcpy(file.data(), header.data(), header.size());
    if (keyed) {
        const std::vector<uint8_t> cipher = Encrypt(data + 1, size - 1, (mode & 2) != 0, (mode & 4) ? 5 : 0);
        file.insert(file.end(), cipher.begin(), cipher.end());
    } else {
        file.insert(file.end(), data + 1, data + size);
    }

    const std::string path = TemporaryPath();
    FILE* out = std::fopen(path.c_str(), "wb");
    Check(out != nullptr);
    Check(std::fwrite(file.data(), 1, file.size(), out) == file.size());
    std::fclose(out);

    const LogKeyRecord keys = FuzzKeys();
    TLogStoreReader reader;
    const uint64_t limit = (mode & 8) ? file.size() / 2 : 0;
    Status status = reader.Init(Unicode(path), limit, keyed ? &keys : nullptr, Buffer());
    if (status != Status::Success) {
        Check(status == Status::InvalidFile);
        return 0;
    }
    Seen seen;
    seen.stopAt = (mode & 16) ? 3 : 0;
    int stop = 0;
    status = reader.ReadAll(&stop, OnRecord, &seen);
    Check(status == Status::Success || status == Status::InvalidFile);
    Check(status != Status::InvalidFile || reader.Delivered() == 0);
    if ((mode & 32) == 0 || (mode & 24) != 0) return 0;

    // A writer hands a follower limits where its file holds whole blocks, never its end.
    TLogStoreReader follower;
    Check(follower.Init(Unicode(path), 0, keyed ? &keys : nullptr, Buffer()) == Status::Success);
    Seen followed;
    followed.stopEvery = 2 + mode % 5;
    Status last = Status::Success;
    for (size_t step = 1; step <= 4 && last == Status::Success && !follower.Finished(); ++step) {
        uint64_t limit = 0;
        if (step < 4) {
            limit = file.size() * step / 4;
            limit -= limit % LogStoreFormat::kBlockSize;
            if (limit >= file.size()) limit = file.size() - 1 - (file.size() - 1) % LogStoreFormat::kBlockSize;
        }
        // Each limit is read until nothing stops the reading.
        for (int rounds = 0; rounds < 100000 && last == Status::Success && !follower.Finished(); ++rounds) {
            stop = 0;
            last = follower.ReadMore(limit, &stop, OnRecord, &followed);
            if (stop == 0) break;
        }
    }
    Check(last == Status::Success || last == Status::InvalidFile);
    if (status == Status::Success && reader.CorruptionText().empty()) {
        Check(last == Status::Success && follower.CorruptionText().empty() && followed.taken == seen.taken);
    } else {
        // Damage: a call of the decompressor that fails gives back nothing it produced, and
        // the follower's calls end elsewhere, so either may get further; both stop at it.
        const auto& shorter = followed.taken.size() < seen.taken.size() ? followed.taken : seen.taken;
        const auto& longer = followed.taken.size() < seen.taken.size() ? seen.taken : followed.taken;
        Check(std::equal(shorter.begin(), shorter.end(), longer.begin()));
    }
    return 0;
}
