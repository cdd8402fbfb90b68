// ProgramOutput: runs a reference tool (yara, osslsigncode, python3 with pefile or olefile)
// for the tests that compare with it, directly with its argument vector, never through a
// shell, and hands back its exit code and standard output.
#pragma once

#include <string>
#include <vector>

namespace gardelin::testing {

struct ProgramOutput {
    // The exit code; -1 when the program could not be started or did not exit normally.
    int exitCode = -1;
    std::string output;
};

// arguments[0] is looked for in PATH. Standard error goes to /dev/null.
ProgramOutput RunProgram(const std::vector<std::string>& arguments);

}  // namespace gardelin::testing
