#include "fileanalysis/testing/ZipWriter.h"

#include <zip.h>

#include <stdexcept>

namespace gardelin::testing {

std::vector<uint8_t> WriteZip(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (target == nullptr) throw std::runtime_error("zip_source_buffer_create failed");
    zip_t* archive = zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        zip_source_free(target);
        throw std::runtime_error("zip_open_from_source failed");
    }
    // The target outlives the archive's close, which writes into it.
    zip_source_keep(target);
    for (const auto& [name, bytes] : entries) {
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            if (source != nullptr) zip_source_free(source);
            zip_discard(archive);
            zip_source_free(target);
            throw std::runtime_error("zip_file_add failed for " + name);
        }
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        zip_source_free(target);
        throw std::runtime_error("zip_close failed");
    }
    std::vector<uint8_t> out;
    zip_stat_t stat;
    if (zip_source_stat(target, &stat) == 0 && zip_source_open(target) == 0) {
        out.resize(stat.size);
        const zip_int64_t read = zip_source_read(target, out.data(), out.size());
        zip_source_close(target);
        out.resize(read < 0 ? 0 : static_cast<size_t>(read));
    }
    zip_source_free(target);
    return out;
}

}  // namespace gardelin::testing
