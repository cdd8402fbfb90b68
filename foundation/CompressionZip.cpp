// Zip archives: adding a file to an archive on disk, extracting entries by name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/Compression.h"
#include "foundation/File.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "platform/Descriptor.h"

namespace gardelin::Compression {

namespace {

constexpr char kLogSource[] = "Compression";

// Bytes read from an entry per call.
constexpr size_t kReadChunk = 64 * 1024;

// The part of an entry name after its last "/" or "\".
std::string_view LastPathPart(std::string_view name) {
    const size_t cut = name.find_last_of("/\\");
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

bool NamesMatch(std::string_view a, std::string_view b, Unicode::CaseMode mode) {
    return mode == Unicode::CaseMode::Exact ? a == b : Strings::EqualsNoCase(a, b);
}

// Reads the entry into a buffer of exactly its declared size, counting what the library
// actually inflates: an entry that yields fewer bytes, more bytes (probed with one byte
// past the declared end) or fails its checksum is refused.
Status ReadEntry(zip_t* archive, zip_uint64_t index, const char* name, size_t size,
                 SharedHandle<Buffer>* out) {
    SharedHandle<Buffer> buffer = MakeShared<Buffer>();
    if (buffer.IsEmpty()) return GLOG_FAIL(Status::OutOfMemory);
    Status status = buffer->Resize(size);
    if (status != Status::Success) return GLOG_FAIL(status);

    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (file == nullptr) {
        GLOG(Logging::Debug, "Cannot open zip entry %s: %s", name, zip_strerror(archive));
        return GLOG_FAIL(Status::DecompressFailed);
    }
    size_t done = 0;
    while (done < size) {
        const size_t want = std::min(kReadChunk, size - done);
        const zip_int64_t got = zip_fread(file, buffer->Data() + done, want);
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    uint8_t probe = 0;
    const zip_int64_t beyond = done == size ? zip_fread(file, &probe, 1) : -1;
    zip_fclose(file);

    if (done != size || beyond != 0) {
        if (beyond > 0) {
            GLOG(Logging::Warning, "Zip entry %s inflates beyond its declared size of %zu bytes; skipped",
                 name, size);
        }
        return GLOG_FAIL(Status::DecompressFailed);
    }
    *out = std::move(buffer);
    return Status::Success;
}

// Extracts every entry of an open archive whose last path part matches the wanted name.
Status ExtractMatching(zip_t* archive, std::string_view wanted, std::vector<SharedHandle<Buffer>>* out,
                       size_t sizeLimit, Unicode::CaseMode caseMode) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count <= 0) return GLOG_FAIL(Status::InvalidFile);

    std::vector<SharedHandle<Buffer>> extracted;
    size_t matches = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(archive, index, 0);
        if (name == nullptr || !NamesMatch(LastPathPart(name), wanted, caseMode)) continue;
        if (++matches > kMaxMatchingEntries) {
            GLOG(Logging::Warning, "More than %zu zip entries named %s; the rest are ignored",
                 kMaxMatchingEntries, name);
            break;
        }

        zip_stat_t facts;
        zip_stat_init(&facts);
        if (zip_stat_index(archive, index, 0, &facts) != 0 || (facts.valid & ZIP_STAT_SIZE) == 0) continue;
        if (facts.size > sizeLimit) continue;

        SharedHandle<Buffer> buffer;
        if (ReadEntry(archive, index, name, static_cast<size_t>(facts.size), &buffer) != Status::Success) {
            continue;  // a damaged, encrypted or lying entry is skipped; the others still count
        }
        try {
            extracted.push_back(std::move(buffer));
        } catch (const std::bad_alloc&) {
            return GLOG_FAIL(Status::OutOfMemory);
        }
    }
    if (extracted.empty()) return GLOG_FAIL(Status::InvalidFile);
    *out = std::move(extracted);
    return Status::Success;
}

// An archive over bytes in memory (not copied; they must outlive it); null when they are
// no zip archive. zip_discard frees the source with the archive.
zip_t* OpenMemoryArchive(const void* data, size_t length) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data, length, 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        return nullptr;
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (archive == nullptr) zip_source_free(source);
    return archive;
}

// A name inside an archive, as UTF-8; empty when it is empty or does not convert.
std::string Utf8(const Unicode& text) {
    return text.GetUtf8(false);
}

// A path as the system takes it (the file layer's rule); empty when it is unusable.
std::string NativePath(const Unicode& path) {
    std::string native;
    if (File::ToNativePath(path, &native) != Status::Success) native.clear();
    return native;
}

// Opens the source file itself so that what is archived is the regular file that was
// checked, not whatever the path names by the time the archive is written.
FILE* OpenSource(const std::string& path) {
    Platform::Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        GLOG_ERRNO_STATUS(Status::CompressFailed, errno);
        return nullptr;
    }
    struct stat facts {};
    if (fstat(fd.Get(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
        fd.Reset();
        GLOG(Logging::Debug, "Not a regular file: %s", path.c_str());
        return nullptr;
    }
    FILE* file = fdopen(fd.Get(), "rb");
    if (file != nullptr) fd.Release();  // fclose closes it
    return file;
}

}  // namespace

Status AddFileToZip(const Unicode& sourcePath, const Unicode& archivePath, const Unicode& nameInArchive,
                    uint16_t levelAndFlags, bool append) {
    const std::string source = NativePath(sourcePath);
    const std::string target = NativePath(archivePath);
    const std::string name = Utf8(nameInArchive);
    if (source.empty() || target.empty() || name.empty()) return GLOG_FAIL(Status::InvalidParameter);

    // Opening an existing archive keeps its entries; creating truncates. Either way libzip
    // writes the result to a temporary file in the archive's directory and renames it over
    // the archive only once it is complete.
    int error = 0;
    zip_t* archive = nullptr;
    if (append) {
        archive = zip_open(target.c_str(), 0, &error);
        if (archive == nullptr && error != ZIP_ER_NOENT && error != ZIP_ER_NOZIP && error != ZIP_ER_INCONS) {
            // The archive is there but cannot be read (permissions, I/O): never replace it.
            GLOG(Logging::Debug, "Cannot open zip archive %s (libzip error %d)", target.c_str(), error);
            return GLOG_FAIL(Status::CompressFailed);
        }
    }
    if (archive == nullptr) {
        archive = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (archive == nullptr) {
            GLOG(Logging::Debug, "Cannot create zip archive %s (libzip error %d)", target.c_str(), error);
            return GLOG_FAIL(Status::CompressFailed);
        }
    }

    FILE* sourceFile = OpenSource(source);
    if (sourceFile == nullptr) {
        zip_discard(archive);
        return GLOG_FAIL(Status::CompressFailed);
    }
    zip_source_t* data = zip_source_filep(archive, sourceFile, 0, -1);
    if (data == nullptr) {
        fclose(sourceFile);
        zip_discard(archive);
        return GLOG_FAIL(Status::CompressFailed);
    }
    const zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(data);  // also closes the source file
        zip_discard(archive);
        return GLOG_FAIL(Status::CompressFailed);
    }
    const unsigned level = std::min<unsigned>(levelAndFlags & 0xFu, 9u);
    const zip_int32_t method = level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method, level) != 0) {
        zip_discard(archive);
        return GLOG_FAIL(Status::CompressFailed);
    }
    if (zip_close(archive) != 0) {
        GLOG(Logging::Debug, "Cannot write zip archive %s: %s", target.c_str(), zip_strerror(archive));
        zip_discard(archive);
        return GLOG_FAIL(Status::CompressFailed);
    }
    return Status::Success;
}

Status ExtractFromZipFile(const Unicode& archivePath, const Unicode& wantedName,
                          std::vector<SharedHandle<Buffer>>* out, size_t sizeLimit,
                          Unicode::CaseMode caseMode) {
    const std::string path = NativePath(archivePath);
    const std::string wanted = Utf8(wantedName);
    if (path.empty() || wanted.empty() || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);

    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) return Status::DecompressFailed;
    const Status status = ExtractMatching(archive, wanted, out, sizeLimit, caseMode);
    zip_discard(archive);
    return status;
}

Status ExtractFromZipMemory(const void* data, size_t length, const Unicode& wantedName,
                            std::vector<SharedHandle<Buffer>>* out, size_t sizeLimit,
                            Unicode::CaseMode caseMode) {
    const std::string wanted = Utf8(wantedName);
    if (data == nullptr || length == 0 || wanted.empty() || out == nullptr)
        return GLOG_FAIL(Status::InvalidParameter);
    zip_t* archive = OpenMemoryArchive(data, length);
    if (archive == nullptr) return Status::DecompressFailed;
    const Status status = ExtractMatching(archive, wanted, out, sizeLimit, caseMode);
    zip_discard(archive);  // frees the source as well
    return status;
}

Status ExtractLargestFromZipMemory(const void* data, size_t length, const Unicode& wantedName,
                                   SharedHandle<Buffer>* out, size_t sizeLimit, Unicode::CaseMode caseMode) {
    const std::string wanted = Utf8(wantedName);
    if (data == nullptr || length == 0 || wanted.empty() || out == nullptr)
        return GLOG_FAIL(Status::InvalidParameter);
    zip_t* archive = OpenMemoryArchive(data, length);
    if (archive == nullptr) return Status::DecompressFailed;

    // Only the declared sizes are compared; nothing is inflated but the one entry chosen.
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    const char* chosenName = nullptr;
    zip_uint64_t chosenIndex = 0;
    zip_uint64_t chosenSize = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(archive, index, 0);
        if (name == nullptr || !NamesMatch(LastPathPart(name), wanted, caseMode)) continue;
        zip_stat_t facts;
        zip_stat_init(&facts);
        if (zip_stat_index(archive, index, 0, &facts) != 0 || (facts.valid & ZIP_STAT_SIZE) == 0) continue;
        if (facts.size > sizeLimit) continue;
        if (chosenName == nullptr || facts.size > chosenSize) {
            chosenName = name;
            chosenIndex = index;
            chosenSize = facts.size;
        }
    }
    Status status = Status::InvalidFile;
    if (chosenName != nullptr) {
        SharedHandle<Buffer> entry;
        status = ReadEntry(archive, chosenIndex, chosenName, static_cast<size_t>(chosenSize), &entry);
        if (status == Status::Success) *out = std::move(entry);
    }
    zip_discard(archive);  // frees the source as well
    if (status != Status::Success) return GLOG_FAIL(Status::InvalidFile);
    return Status::Success;
}

}  // namespace gardelin::Compression
