// Sorting files for the minifilter: the extension classes, reading a file's first two
// bytes through the instance, and the two together.
#pragma once

#include <cstdint>
#include <string_view>

#include "driver/DriverSettings.h"
#include "driver/kernel/FilterManager.h"

namespace gardelin::driver {

// qvClassifyExtension: bits = 1 | every class whose list holds the extension (case
// ignored); true when any class matched. An empty extension gives 1 and false.
bool qvClassifyExtension(std::u16string_view extension, uint32_t* bits);

// qvReadFileHeader: the file's size, and whether its first two bytes are "MZ" (read only
// when the size is at least 2, below 4 GiB and not above maxFileSize). The first failing
// status, or success.
int32_t qvReadFileHeader(kernel::FilterManager& filters, kernel::Instance* instance, kernel::FileObject* file,
                         uint32_t maxFileSize, uint64_t* size, bool* isExecutable);

// qvClassifyFile: the extension's classes; when the extension is not executable, the
// header too ("MZ" adds 0x12 and counts as a match). *headerStatus is the header read's
// status (0 when not read).
bool qvClassifyFile(kernel::FilterManager& filters, kernel::Instance* instance, kernel::FileObject* file,
                    const kernel::FileNameInformation& name, uint32_t maxFileSize, uint32_t* bits,
                    int32_t* headerStatus, uint64_t* size = nullptr);

}  // namespace gardelin::driver
