// Captures what is logged while it lives, for tests of every subsystem.
//
// A LogCapture registers its sink on the chosen levels when constructed and removes it
// when destroyed; only one capture may be alive at a time. Lines are the formatted
// messages ("Source:123 text"), with their levels.
#pragma once

#include <string>
#include <vector>

#include "foundation/Logging.h"

namespace gardelin::testing {

struct CapturedLine {
    Logging::LogLevel level;
    std::string text;
};

class LogCapture {
public:
    explicit LogCapture(Logging::LogLevel maxLevel = Logging::Trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> Lines() const;
    // True when some captured line contains the text.
    bool Contains(const std::string& text) const;
    // The number of captured lines that contain the text.
    size_t Count(const std::string& text) const;
    void Clear();

private:
    Logging::LogLevel maxLevel_;
};

}  // namespace gardelin::testing
