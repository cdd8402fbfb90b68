#include "foundation/testing/LogCapture.h"

#include <cstdio>
#include <mutex>

namespace gardelin::testing {

namespace {

std::mutex g_lock;
std::vector<CapturedLine>* g_lines = nullptr;

void CaptureSink(Logging::LogLevel level, const char*, unsigned, const char* format, va_list args) {
    char buffer[4096];
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_lines) g_lines->push_back({level, buffer});
}

}  // namespace

LogCapture::LogCapture(Logging::LogLevel maxLevel) : maxLevel_(maxLevel) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_lines = new std::vector<CapturedLine>();
    }
    for (Logging::LogLevel level = 0; level <= maxLevel_; ++level)
        (void)Logging::AddSink(level, CaptureSink);
}

LogCapture::~LogCapture() {
    for (Logging::LogLevel level = 0; level <= maxLevel_; ++level)
        (void)Logging::RemoveSink(level, CaptureSink);
    std::lock_guard<std::mutex> guard(g_lock);
    delete g_lines;
    g_lines = nullptr;
}

std::vector<CapturedLine> LogCapture::Lines() const {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_lines ? *g_lines : std::vector<CapturedLine>();
}

bool LogCapture::Contains(const std::string& text) const { return Count(text) > 0; }

size_t LogCapture::Count(const std::string& text) const {
    std::lock_guard<std::mutex> guard(g_lock);
    size_t n = 0;
    if (g_lines) {
        for (const auto& line : *g_lines) n += line.text.find(text) != std::string::npos;
    }
    return n;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_lines) g_lines->clear();
}

}  // namespace gardelin::testing
