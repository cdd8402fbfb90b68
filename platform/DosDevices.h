// The DOS device namespace (QueryDosDeviceW): which native device a drive letter stands
// for.
//
// Linux has no drive letters, so by default the namespace is empty: every name answers
// "not found" (2) and HasDriveLetters() is false. Tests (and tools that replay a Windows
// machine's layout) install a table of their own; the Windows path logic built on this
// (DiskDeviceNameMap, Processes::NtPathToDosPath) is then exercised exactly as it runs
// against Windows.
//
// Threads: Query may run on any thread at any time; installing a table is safe against
// concurrent queries (each query sees either the old table or the new one).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/ErrorCode.h"

namespace gardelin::Platform::DosDevices {

// name ("C:") -> its targets, most recent first (the first is the one in use).
using Table = std::map<std::u16string, std::vector<std::u16string>>;

// QueryDosDeviceW: writes the name's targets into buffer, each terminated by a zero unit,
// followed by one more zero unit, and returns the units written (0 on failure). Failures:
// 2 the name is unknown, 122 when `capacity` units are too few (nothing useful written),
// 87 for a null buffer. *error gets the code (0 on success).
uint32_t Query(const std::u16string& name, char16_t* buffer, uint32_t capacity, ErrorCode* error);

// True when a table with at least one entry is installed.
bool HasDriveLetters();

// Replaces the namespace (an empty table restores the Linux default).
void SetTableForTesting(Table table);

}  // namespace gardelin::Platform::DosDevices
