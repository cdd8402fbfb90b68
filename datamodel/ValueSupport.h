// Internal helpers of the value tree's sources (not for other components).
//
// The value classes log their failures under their own source names ("Base", "U64", "Map",
// ...) while sharing source files, so the standard failure line is written with an explicit
// source here rather than with the file's kLogSource.
#pragma once

#include "foundation/Status.h"

namespace gardelin::ValueSupport {

// "source:line Function returned error status (name)" at trace level.
void LogFailure(const char* source, unsigned line, Status status);

}  // namespace gardelin::ValueSupport

// Logs the standard failure line under `source` and yields the status.
#define VALUE_FAIL(source, status) \
    (::gardelin::ValueSupport::LogFailure((source), __LINE__, (status)), ::gardelin::Status(status))
