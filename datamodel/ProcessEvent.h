// ProcessEvent: a process started, ended or was observed (type code 4, kind name
// "process_event"), with 34 marks of its own after the base properties. Accessors, marks and
// rendering come from GARDELIN_PROCESS_EVENT_TABLE (EventRecordTables.h); see Event.h for
// the accessor families and the record's life. IsTrusted has an unguarded getter: the
// stages that drop events of trusted processes read it without a report. StartRefused marks
// a start the agent refused (the categorisation says so in the document).
//
// Threads: as Event. ProcessCacheEntry (ProcessCacheEntry.h) builds on this class.
#pragma once

#include <cstdint>
#include <string>

#include "datamodel/Event.h"
#include "foundation/SharedHandle.h"
#include "foundation/Unicode.h"

namespace gardelin {

class ProcessEvent : public Event {
public:
    ProcessEvent();
    ~ProcessEvent() override;

    // A fresh record, made again from one whose last handle went when the pool holds one
    // (an empty handle when memory runs out): the listener makes one for every process
    // start, and a used record's texts keep their storage for the next. The pool keeps about
    // as many records as the kernel-event queue holds.
    static SharedHandle<ProcessEvent> Make();
    // Gives every property the value of a fresh record, keeping the storage of texts and
    // lists (the pool's emptying, when the last handle goes).
    void Empty() noexcept;

    // Completes target from source, property by property in mark order (the base
    // properties, then the process properties): a property assigned in source and not in
    // target is copied through target's setter. Nothing assigned in target is overwritten
    // and no mark of source changes; EventUniqueId, which every record has, is never
    // copied. The base tests dirty both records. -37 (UnexpectedFailure, logged) for a null
    // target or source.
    static Status FillUnassignedFrom(ProcessEvent* target, ProcessEvent* source);
    // The same, moving the values out of source instead of copying them: for a source that is
    // dropped right after (its marks stay set, its texts and lists are left empty).
    static Status TakeUnassignedFrom(ProcessEvent* target, ProcessEvent* source);

    GARDELIN_EVENT_RECORD_OPERATIONS()

private:
    template <bool kMove>
    static void FillFrom(ProcessEvent* target, ProcessEvent* source);

public:
    GARDELIN_EVENT_RECORD_PROPERTIES(ProcessEvent, GARDELIN_PROCESS_EVENT_TABLE,
                                     GARDELIN_PROCESS_EVENT_MARK_COUNT)
};

}  // namespace gardelin
