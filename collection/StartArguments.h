// The arguments of process starts as the driver read them from each exec as it completed.
//
// The driver asks about an exec before it happens (its question can carry only the image
// path), or tells a start outside its marks once it has run, often after a short program has
// ended: either way /proc may never show the start's arguments. Once the exec has completed,
// the driver tells the arguments its new image got (several starts to a record of their own
// type, or a process record of the asynchronous type with its creation word set), each named
// by the process's id, creation time and image. They
// are kept here, a few thousand at most and for a minute at most, until the start's event is
// enriched (PerTypeEnrichment), which may wait a moment for them.
//
// Thread-safe: told on the driver link's receiving thread, read on the events queue thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace gardelin::StartArguments {

struct Arguments {
    std::u16string commandLine;
    bool cut = false;  // the driver had the start of a longer command line only
};

// Keeps what the driver told of one exec.
void Tell(uint32_t pid, uint64_t creationTime, std::u16string imagePath, Arguments arguments);
// Whether the connected driver tells the arguments of its starts (it has told any).
bool Told();
// The arguments told for the start of `pid` at `creationTime` running `imagePath`, waiting up
// to `waitMs` for them to come; nullopt when none came. Taken: a second call finds nothing.
std::optional<Arguments> Take(uint32_t pid, uint64_t creationTime, const std::u16string& imagePath, uint32_t waitMs);
// Forgets everything (the driver link went, or collection stopped).
void Clear();

}  // namespace gardelin::StartArguments
