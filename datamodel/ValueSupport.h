// Internal helpers of the value tree's sources (not for other components).
//
// The value classes log their failures under their own source names ("Base", "U64", "Map",
// ...) while sharing source files, so the standard failure line is written with an explicit
// source here rather than with the file's kLogSource.
#pragma once

#include "foundation/Logging.h"
#include "foundation/Status.h"

// The standard failure line under `source` with the caller's line, yielding the status.
#define VALUE_FAIL(source, status) ::gardelin::Logging::Failed((source), __LINE__, (status))
