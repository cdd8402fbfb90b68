// Building the file records: file-modification records with their sequence numbers and
// the drive-letter rewrite of names, and file-open records.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "driver/DriverSettings.h"
#include "driver/FileContexts.h"
#include "driver/Messaging.h"
#include "driver/wire/KernelMessage.h"

namespace gardelin::driver {

// A name in device form rewritten to drive-letter form when the volume has a drive letter
// and the name begins with its device name ("\Device\HarddiskVolume3\a.txt" -> "C:\a.txt");
// otherwise the name as it is.
std::u16string DriveLetterName(std::u16string_view name, const InstanceContext* instance);

// Fills name, nameCut and nameLength (the full length in bytes) of a record's name.
void SetRecordName(std::u16string_view name, std::u16string* field, uint32_t* cut, uint32_t* length);

// Sends a file-modification record: asynchronous (Report) or synchronous (Ask with a
// 4-byte verdict body), with the next sequence number, the current time and the names
// rewritten. The switch is fileWriteEvents.
int32_t SendFileModified(Messaging& messaging, const DriverSettings& settings, kernel::Kernel& kernel,
                         FileModifiedRecord record, const InstanceContext* instance, bool synchronous);

// Sends a file-open record: asynchronous (fileOpenMode 1) or a question (4-byte verdict in
// *verdict); the switch is fileOpenMode != 0 (or syncOfficeOpenCheck for the Office check).
// A question carries `file` (not -1), the descriptor of the file being opened, beside it.
int32_t SendFileOpen(Messaging& messaging, kernel::Kernel& kernel, FileOpenRecord record, bool enabled,
                     bool synchronous, uint32_t* verdict, int file = -1);

}  // namespace gardelin::driver
