// The narrow way by which process collection gets the analysed facts of a module file
// (parsed executable, import hash, signature result) without depending on the file-analysis
// library, which sits above the foundation.
//
// File analysis installs its analyser with SetFileAnalyser when it starts; until then every
// file is "not analysed": the load fails with -106 (NotSupported) and the signature result
// says so. Hashes do not need file analysis and are computed here.
//
// ModuleFile objects are shared (SharedHandle) between the modules of several processes
// through a snapshot's module-file cache; once analysed they are not changed.
#pragma once

#include <string>

#include "foundation/Hash.h"
#include "foundation/Status.h"

namespace gardelin {

struct ModuleFile {
    std::u16string path;
    // Facts of the analysis: its status (0, -14 (InvalidFile) for a file that is not a PE
    // image, -106 (NotSupported) while no analyser is installed), whether the import list is
    // non-empty, the import hash and the name of the signature check's result.
    Status loadStatus = Status::NotSupported;
    bool hasImports = false;
    std::string importHash;
    std::string signatureResult;
    FileHashes hashes;

    virtual ~ModuleFile() = default;

    // MD5, SHA-1 and SHA-256 of the file into hashes.
    Status ComputeHashes();
};

// Loads and parses the file at file->path (parse options 2), computes the import hash when
// there are imports, and verifies its signature into signatureResult. Returns the load's
// status, also stored in loadStatus. Must be safe to call from any thread.
using FileAnalyser = Status (*)(ModuleFile* file);

// Installs the analyser (null restores "not analysed").
void SetFileAnalyser(FileAnalyser analyser);
// The analyser installed now (null while none is).
FileAnalyser InstalledFileAnalyser();
// Runs the installed analyser on the file.
Status AnalyseModuleFile(ModuleFile* file);

}  // namespace gardelin
