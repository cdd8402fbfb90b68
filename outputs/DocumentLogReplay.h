// DocumentLoggingConsumer: the routine of "DocumentLoggingConsumerThread", which reads the
// document log back and pushes every logged document after the last delivered one onto the
// bulk queue.
//
// The cursor: at start the thread reads "last-document-id.json" and looks the id up in the
// stores; found, the replay resumes behind it, otherwise (no file, an id that is no longer
// stored) it starts with the oldest stored record. From then on the cursor is the id of the
// last document the replay pushed, kept in memory for the life of the thread, so a later
// run never pushes a document again. A cursor whose record is no longer stored (its store
// was pruned) means every stored record is newer: the walk then starts from the oldest.
// The cursor also remembers the store in which its record was met or pushed, and a walk
// begins with that store: records are only appended and stores are walked in the order they
// were made, so the stores before it hold nothing behind the cursor, and a full log is not
// decoded again at every wake-up. When that store is gone, the walk reads every store.
// Inside that store a walk goes on where the last one stopped: the reader of the last store
// walked is kept, and every record it handed over was either taken (pushed, or passed over
// for good) or handed back to it, so a store that grows all day is decoded once.
//
// Runs: the first run starts at once and pushes everything stored behind the cursor,
// including what was logged before a restart, without waiting for a new document. Every
// later run waits for the send delay (120 s by default), for an alert (which wakes it at
// once and makes it wake every 100 ms for 60 seconds), for a configuration or for the stop,
// then walks the stores until it reached the newest logged id or a walk pushed nothing.
// The bulk queue is kept below three quarters of its capacity: a walk stops there and the
// run waits in 1-second steps. A walk that stops ends its reading of every later store too,
// so no document is ever passed over.
//
// Threads: the state belongs to BrindlebaseComms; the thread ends when its stop signal is
// set. It is the only thread that pushes documents of logged streams onto the bulk queue.
#pragma once

#include <cstdint>

namespace gardelin::DocumentLoggingConsumer {

// `argument` is the BrindlebaseComms::State; without it -37 (UnexpectedFailure) is traced and
// returned.
uint32_t ThreadMain(void* argument);

// Tests: called on the replay's thread after every walk of the stores; nullptr removes it.
using WalkHook = void (*)();
void SetWalkHookForTesting(WalkHook hook);

}  // namespace gardelin::DocumentLoggingConsumer
