// The file handler of the logging plugin: a log sink that turns each report into one JSON
// record, and the writer thread "FileLogThread" that appends the records to the rotating
// log files (host/LoggingWriter.h) in the log directory.
//
// The sink runs on the reporting thread under the logging core's lock: it builds the record
// and pushes it onto a bounded queue without waiting, and never touches a file. A full or
// stopped queue drops the record (-110 (QueueFull) at trace). Reports made on the writer
// thread itself are ignored, so the writer's own failures never feed back into the queue.
//
// The writer thread takes batches of up to kBatchSize records, writes each as its compact
// JSON text and a line feed, pauses kBatchPauseMs between batches (cut short by Stop and
// Flush), and drains what is left once the queue is stopped. When a write fails after the
// file log was writing (a full disk), it says so once at error level, and once more when it
// writes again, with the number of records lost meanwhile; these lines reach every sink but
// the file handler.
//
// Record text: the message is the printf format applied to its arguments; bytes that are
// not strict UTF-8 are written as "\xNN" and control characters are escaped by the JSON
// writer, so a record is always one line of valid JSON.
//
// Threads: Sink on any thread; Start and Stop on the plugin's thread (init and shutdown),
// never concurrently.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "datamodel/Map.h"
#include "foundation/BlockingQueue.h"
#include "foundation/Logging.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

// One report as it is written to the log file.
struct LogRecord {
    Map fields;
};

namespace LoggingFileHandler {

inline constexpr uint32_t kQueueCapacity = 5000;
inline constexpr size_t kBatchSize = 1000;
inline constexpr uint32_t kBatchPauseMs = 1000;
inline constexpr uint64_t kFileSizeLimit = 26214400;
inline constexpr uint32_t kFilesToKeep = 4;
inline constexpr char kFilePrefix[] = "gardelin";
inline constexpr char kThreadName[] = "FileLogThread";
// How long Start waits for the writer thread's first open.
inline constexpr uint32_t kOpenWaitMs = 10000;
// How long a policy apply waits for the records queued before it to be written.
inline constexpr uint32_t kFlushWaitMs = 3000;

// The sink (foundation/Logging.h signature); never throws: a record that cannot be built or
// queued is lost.
void Sink(Logging::LogLevel level, const char* file, unsigned line, const char* format, va_list args) noexcept;

// Builds the record of one report. -2 (InvalidParameter) for a level above 8, a null format or
// file name; -6 (OutOfMemory) when memory runs out.
Status BuildRecord(Logging::LogLevel level, const char* file, unsigned line, const char* format, va_list args,
                   SharedHandle<LogRecord>* out);

// The record's line: its compact JSON text and a line feed.
Status RecordLine(const LogRecord& record, std::string* out);

// The procedure of "FileLogThread" (argument unused); returns 0.
uint32_t ThreadMain(void* argument);

// The log directory: the state directory with "log" appended, or "log" relative to the
// working directory when the state directory is empty.
Unicode LogDirectory();

// Clears the stop flag, starts "FileLogThread" and waits (up to kOpenWaitMs) until it has
// tried to open the writer. -4 (InvalidState) when it runs already; the thread's start failure
// otherwise (a failed open is no failure of Start: see FileStatus).
Status Start();

// Whether the file handler can write its files: while "FileLogThread" runs, the status of
// the writer's open, then of its latest write (a write opens the next file after a
// rotation); Success while the thread does not run (nothing is known then).
Status FileStatus();

// Waits (up to waitMs) until the writer has handled every record queued before the call,
// cutting its pause between batches short, so that FileStatus then tells about them too.
// Success at once while the thread does not run; -17 (Timeout) when the time ran out.
Status Flush(uint32_t waitMs);

// Sets the stop flag, stops the queue without discarding, joins the thread (when it runs)
// and makes it startable again, then resets the queue (it accepts records again, which
// nobody writes until the next Start).
void Stop();

// True while "FileLogThread" runs.
bool IsRunning();

// The record queue (tests look at what the sink queued).
FifoBlockingQueue<LogRecord>& Queue();

// Tests: the limits the next Start hands the writer (0 restores the defaults), and the
// directory it uses instead of LogDirectory() (empty restores it).
void SetWriterOptionsForTesting(uint64_t sizeLimit, uint32_t filesToKeep, const Unicode& directory);

}  // namespace LoggingFileHandler
}  // namespace gardelin
