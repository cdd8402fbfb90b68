// Dir: listing the entries of one directory (log source "Dir"). The directory operations
// of the file layer (create, remove, delete a tree) are members of File
// (foundation/File.h) and live beside it in FileDirectories.cpp.
//
// Threads: no state; any thread.
#pragma once

#include <vector>

#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

class Dir {
public:
    // Appends the full path of each entry of the directory (not descending), in the order
    // the file system gives them, "." and ".." left out: the directory (one trailing "/"
    // removed), "/" and the name, as a UTF-8 text holding the name's exact bytes. With
    // filesOnly, directories and symbolic links are left out. The sequence is not cleared
    // first. -2 (InvalidParameter) for a null out; -14 (InvalidFile) when the directory cannot
    // be opened (a symbolic link to one included), nothing appended then.
    static Status List(const Unicode& directory, std::vector<Unicode>* out, bool filesOnly);
};

}  // namespace gardelin
