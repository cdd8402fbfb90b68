// Event: the base of every event record. A record keeps the facts of one event as typed
// properties, each with an assigned mark, and caches its rendering as a document (a Map in
// the common event schema).
//
// Life of a record: a source creates it with new (it is born dirty, with its unique id, kind
// name and kind "event" assigned), fills it through setters and hands it on through
// SharedHandle<Event>; enrichment, protections and outputs read it through getters, add
// facts, and finally ask for its document (GetDocument, ToJson, SerializeMsgpack), which
// renders it when dirty. Every setter, adder and clear (and every test of a base property)
// makes the record dirty again; a clean record hands out its cached document unchanged.
//
// Accessors are generated from the property tables (EventRecordTables.h, generator in
// EventRecordGenerator.h): SetX copies a value in; X() is the guarded getter, which reports
// "Accessing [Class::X] when unassigned!!!" (source `EventLib_Events`) when the mark is clear
// and returns the stored value either way; HasX tests the mark; ClearX clears it and keeps
// the value; AddX inserts into a list. References handed out stay valid while the record
// lives and the property is not set again.
//
// Threads: a record has no lock and is filled by one thread at a time; its document is
// rendered and read by one thread at a time. The marks and the dirty flag are atomic, so a
// record that many threads only read (a cached process entry) may be tested concurrently.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "datamodel/EventRecordGenerator.h"
#include "datamodel/EventRecordTables.h"
#include "datamodel/Map.h"
#include "foundation/Status.h"

namespace gardelin {

namespace EventRender {
class GroupCache;
}  // namespace EventRender

// The type codes of the record classes.
enum class EventType : int32_t {
    Dns = 1,
    File = 2,
    Network = 3,
    Process = 4,  // ProcessEvent and ProcessCacheEntry
    Registry = 5,
    Security = 7,
    Alert = 8,  // no record class; consumers recognise the code
    ImageLoad = 10,
    Clr = 11,
    PowerShellEtw = 12,  // no record class; consumers recognise the code
    Etw = 13,
    Api = 14,
    RemovableDevice = 15,
};

// The kind names (EventTypeFull) of the record classes, and the kind every record has.
namespace EventKindName {
inline constexpr char kDns[] = "dns_event";
inline constexpr char kEtw[] = "etw_event";
inline constexpr char kFile[] = "file_event";
inline constexpr char kImageLoad[] = "image_load_event";
inline constexpr char kNetwork[] = "network_event";
inline constexpr char kProcess[] = "process_event";
inline constexpr char kRegistry[] = "registry_event";
inline constexpr char kRemovableDevice[] = "removable_device_event";
inline constexpr char kSecurity[] = "security_event";
inline constexpr char kEvent[] = "event";
}  // namespace EventKindName

class Event {
public:
    virtual ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // ---- Virtual operations --------------------------------------------------------------

    // The MessagePack form of the rendered document (keys in the document's order) in a new
    // block of Memory::Alloc, which the caller frees with Memory::Free. *bytes must be null
    // on entry and byteCount given, otherwise -37 (UnexpectedFailure) and nothing is
    // allocated. A failed render or packing is logged and returned, and nothing is handed out.
    virtual Status SerializeMsgpack(uint8_t** bytes, uint32_t* byteCount) = 0;
    // The JSON text of the rendered document into *out (replaced on success).
    virtual Status ToJson(std::string* out);
    // The document, rendered first when dirty (a failed render is logged; the document is
    // returned as it is).
    virtual Map& GetDocument();
    // Rebuilds the document from the assigned properties and clears the dirty flag.
    virtual Status Render();

    // ---- Use again (EventPool) -------------------------------------------------------------

    // Empty gives every property the value of a fresh record, clears every mark and lets the
    // document go, keeping the storage of texts and lists; Renew then assigns what the
    // constructor assigns (a new EventUniqueId and the kind), so that the record is one a
    // constructor could have made. The classes that EventPool recycles define Empty, which
    // empties the base's properties (EmptyBaseProperties) and their own.
    void Renew();

    // ---- State ---------------------------------------------------------------------------

    EventType Type() const noexcept { return type_; }
    bool IsDirty() const noexcept { return dirty_.load(std::memory_order_acquire); }
    // Whether a base mark is set (reads the mark only: unlike HasX it does not dirty).
    bool IsBaseAssigned(size_t mark) const noexcept { return baseMarks_.Test(mark); }
    size_t BaseAssignedCount() const noexcept { return baseMarks_.Count(); }
    // Timestamp and ProcessEntityId have no guarded getter: their readers (enrichment, the
    // process cache) test the mark with IsBaseAssigned and read the value as it is (0 and
    // empty until set).
    uint64_t TimestampValue() const noexcept { return propTimestamp_; }
    const std::string& ProcessEntityIdValue() const noexcept { return propProcessEntityId_; }

    static constexpr size_t kBaseMarkCount = GARDELIN_EVENT_BASE_MARK_COUNT;
    GARDELIN_EVENT_BASE_TABLE(GARDELIN_EVENT_MARK_CONSTANT)

    // ---- Base properties (generated) -----------------------------------------------------

    GARDELIN_EVENT_BASE_TABLE(GARDELIN_EVENT_BASE_ACCESSORS)

protected:
    // Builds the empty document, gives every property its default, stores the type code,
    // clears every mark, then assigns a fresh 24-character EventUniqueId through its setter.
    explicit Event(EventType type);

    // Sets EventTypeFull to the kind name and EventKind to "event"; every constructor of a
    // record class calls it after its own properties are set up.
    void AssignKind(const char* kindName);

    // Gives every base property its default, clears the base marks, lets the document go and
    // makes the record dirty (Empty).
    void EmptyBaseProperties() noexcept;

    void MarkDirty() const noexcept { dirty_.store(true, std::memory_order_release); }
    void MarkClean() noexcept { dirty_.store(false, std::memory_order_release); }

    // The common bodies of the virtual operations of every record class.
    Status SerializeRendered(uint8_t** bytes, uint32_t* byteCount);
    Status RenderedJson(std::string* out);
    Map& RenderedDocument();

    // The renderer of the classes whose own properties do not reach the document
    // (SecurityEvent, EtwEvent, RemovableDeviceEvent): the base fields and the header
    // (EventDocument.cpp).
    Status RenderCommon();
    // Writes the common fields of the base properties into the (cleared) document.
    void RenderBaseFields();
    // The same through the groups the record's own properties already reached.
    void RenderBaseFields(EventRender::GroupCache& groups);
    // Adds the header of the record's EventDocType when it is assigned, then marks the
    // record clean. Every renderer ends with it.
    Status FinishRender();

    Map document_;

private:
    mutable std::atomic<bool> dirty_{true};

protected:
    GARDELIN_EVENT_BASE_TABLE(GARDELIN_EVENT_FIELD)

private:
    // A fresh EventUniqueId, assigned as by its setter.
    void AssignUniqueId() noexcept;

    const EventType type_;
    // The kind name given to AssignKind, for Renew.
    const char* kindName_ = nullptr;
    MarkSet<kBaseMarkCount> baseMarks_;

    static constexpr int kBaseMarks[] = {GARDELIN_EVENT_BASE_TABLE(GARDELIN_EVENT_MARK)};
    static_assert(EventRecordGenerator::MarksAreOrdered(kBaseMarks, kBaseMarkCount),
                  "Event: marks must rise in declaration order and fit the mark set");
};

// True when the prefix is no longer than the text and equals its first characters, each
// UTF-16 unit compared after upper-casing through the C library's wide classification of the
// current global locale.
bool StringStartsWithNoCase(const std::u16string& text, const std::u16string& prefix);

}  // namespace gardelin
