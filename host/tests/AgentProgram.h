// One run of the real corvane-gardelin program under a test's temporary root, for the
// end-to-end tests (foundation/testing/ProgramRun.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/testing/ProgramRun.h"

#ifndef GARDELIN_AGENT_PROGRAM
#error "GARDELIN_AGENT_PROGRAM names the program under test"
#endif

namespace gardelin::testing {

using AgentProgramOptions = ProgramRunOptions;

class AgentProgram : public ProgramRun {
public:
    AgentProgram(const std::string& root, std::vector<std::string> arguments, const std::string& outputPath,
                 const AgentProgramOptions& options = {})
        : ProgramRun(GARDELIN_AGENT_PROGRAM, root, std::move(arguments), outputPath, options) {}
};

}  // namespace gardelin::testing
