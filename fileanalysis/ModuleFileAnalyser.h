// ModuleFileAnalyser: the file analysis that process snapshots get for their module files
// through the foundation's hook (foundation/FileFactsProvider.h).
//
// For a module file it parses the PE image fully, computes the import hash when the image
// has imports and names the result of its signature check. A file that is no PE image is
// recognised from its first bytes (two small reads), so the many shared objects a Linux
// process maps cost no whole-file read; they get -14 (InvalidFile) and no signature check.
//
// The run function installs the analyser at start-up, beside the YARA engine, and removes
// it at shutdown; until then every module file is "not analysed".
//
// Threads: no state of its own; any thread, as the hook requires.
#pragma once

#include "foundation/FileFactsProvider.h"
#include "foundation/Status.h"

namespace gardelin::ModuleFileAnalyser {

// Fills file->loadStatus, hasImports, importHash and signatureResult for file->path and
// returns the load status: 0, -14 (InvalidFile) for a file that is no PE image,
// -2 (InvalidParameter) for a null file or an empty path, or the read's or parse's failure.
Status Analyse(ModuleFile* file);

// Installs Analyse as the process's file analyser / restores "not analysed".
void Install();
void Remove();

}  // namespace gardelin::ModuleFileAnalyser
