#include "datamodel/EventPool.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "datamodel/DocumentHeader.h"
#include "datamodel/FileEvent.h"
#include "datamodel/ImageLoadEvent.h"
#include "datamodel/NetworkEvent.h"
#include "datamodel/ProcessCacheEntry.h"
#include "datamodel/tests/DocumentTestSupport.h"
#include "foundation/Buffer.h"
#include "foundation/Unicode.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

// A value unlike the default of its type; texts longer than the strings' inline buffers, so
// that a recycled record keeps storage of its own.
template <typename T>
T Sample() {
    if constexpr (std::is_same_v<T, bool>) {
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(37);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "a sample text past the inline buffer";
    } else if constexpr (std::is_same_v<T, std::u16string>) {
        return u"a sample text past the inline buffer";
    } else if constexpr (std::is_same_v<T, Unicode>) {
        return Unicode(u"C:\\Windows\\System32\\sample.dll");
    } else if constexpr (std::is_same_v<T, Buffer>) {
        return Buffer("ab\0\0", 4);
    } else if constexpr (std::is_same_v<T, WideStringMap>) {
        return {{u"Extra", u"1"}};
    } else {
        return {Sample<typename T::value_type>()};
    }
}

// Every property a setter, adder or indexed setter reaches, expanded from the class's table.
#define POOL_SET(Name, Type) record.Set##Name(Sample<Type>());
#define POOL_ADD(Name, Type) record.Add##Name(Sample<Type::value_type>(), 0);
#define POOL_SET_AT(Name, Type) record.Set##Name(Sample<Type::value_type>(), 0);
#define POOL_FILL_BASE_SGH POOL_SET
#define POOL_FILL_BASE_SH POOL_SET
#define POOL_FILL_BASE_SGHC POOL_SET
#define POOL_FILL_BASE_SGHA POOL_ADD
#define POOL_FILL_S POOL_SET
#define POOL_FILL_SG POOL_SET
#define POOL_FILL_SH POOL_SET
#define POOL_FILL_SGH POOL_SET
#define POOL_FILL_SGHC POOL_SET
#define POOL_FILL_SU POOL_SET
#define POOL_FILL_XGH POOL_SET_AT
#define POOL_FILL_G(Name, Type)
#define POOL_FILL_GH(Name, Type)
#define POOL_FILL_ROW(C, mark, Name, Type, Access, Rule, Path) POOL_FILL_##Access(Name, Type)

// Every value a getter hands out, compared between two records.
#define POOL_SAME(Name, Type) EXPECT_TRUE(a.Name() == b.Name()) << #Name;
#define POOL_NONE(Name, Type)
#define POOL_COMPARE_BASE_SGH POOL_SAME
#define POOL_COMPARE_BASE_SH POOL_NONE
#define POOL_COMPARE_BASE_SGHC POOL_SAME
#define POOL_COMPARE_BASE_SGHA POOL_SAME
#define POOL_COMPARE_S POOL_NONE
#define POOL_COMPARE_SG POOL_SAME
#define POOL_COMPARE_SH POOL_NONE
#define POOL_COMPARE_SGH POOL_SAME
#define POOL_COMPARE_SGHC POOL_SAME
#define POOL_COMPARE_SU POOL_SAME
#define POOL_COMPARE_XGH POOL_SAME
#define POOL_COMPARE_G POOL_SAME
#define POOL_COMPARE_GH POOL_SAME
#define POOL_COMPARE_ROW(C, mark, Name, Type, Access, Rule, Path) POOL_COMPARE_##Access(Name, Type)

#define POOL_RECORD_TRAITS(Class, TABLE)                      \
    template <>                                               \
    struct Table<Class> {                                     \
        static void Fill(Class& record) {                     \
            GARDELIN_EVENT_BASE_TABLE(POOL_FILL_ROW)          \
            TABLE(POOL_FILL_ROW)                              \
        }                                                     \
        static void Compare(const Class& a, const Class& b) { \
            GARDELIN_EVENT_BASE_TABLE(POOL_COMPARE_ROW)       \
            TABLE(POOL_COMPARE_ROW)                           \
        }                                                     \
    };

template <typename T>
struct Table;
POOL_RECORD_TRAITS(FileEvent, GARDELIN_FILE_EVENT_TABLE)
POOL_RECORD_TRAITS(RegistryEvent, GARDELIN_REGISTRY_EVENT_TABLE)
POOL_RECORD_TRAITS(NetworkEvent, GARDELIN_NETWORK_EVENT_TABLE)
POOL_RECORD_TRAITS(DnsEvent, GARDELIN_DNS_EVENT_TABLE)
POOL_RECORD_TRAITS(ImageLoadEvent, GARDELIN_IMAGE_LOAD_EVENT_TABLE)
POOL_RECORD_TRAITS(ProcessCacheEntry, GARDELIN_PROCESS_EVENT_TABLE)
POOL_RECORD_TRAITS(ProcessEvent, GARDELIN_PROCESS_EVENT_TABLE)

// A record of T's pool: process records and the process cache's entries come from pools
// bounded for them.
template <typename T>
SharedHandle<T> MakePooled() {
    if constexpr (std::is_same_v<T, ProcessCacheEntry> || std::is_same_v<T, ProcessEvent>) {
        return T::Make();
    } else {
        return EventPool<T>::Make();
    }
}

template <typename T>
class EventPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The header's values do not matter here, only that both records get the same.
        testing::DocumentHostValues host;
        host.agentId = "agent-1";
        host.hostName = "WS01";
        testing::SetDocumentContextForTesting(host);
    }
    void TearDown() override { DocumentContext::ResetForTesting(); }

    // The document's JSON with the given id and the same sequence number every time.
    static std::string Json(T& record, const std::string& id) {
        record.SetEventUniqueId(id);
        DocumentContext::SetSequenceForTesting(41);
        std::string text;
        EXPECT_EQ(record.ToJson(&text), Status::Success);
        return text;
    }

    // The unique id the record's document carries.
    static std::string IdOf(T& record) {
        std::string id;
        EXPECT_EQ(Map::GetStringByPath(record.GetDocument(), "event.id", &id), Status::Success);
        return id;
    }

    // Fills a record of the pool with every property, renders it and lets it go; its address
    // and unique id.
    static std::pair<const void*, std::string> UseRecord() {
        SharedHandle<T> used = MakePooled<T>();
        EXPECT_FALSE(used.IsEmpty());
        const std::string id = IdOf(*used);
        Table<T>::Fill(*used);
        used->SetEventDocType(DocumentKind::First);
        (void)Json(*used, id);
        return {used.Get(), id};
    }
};

using PooledClasses =
    ::testing::Types<FileEvent, RegistryEvent, NetworkEvent, DnsEvent, ImageLoadEvent, ProcessCacheEntry, ProcessEvent>;
TYPED_TEST_SUITE(EventPoolTest, PooledClasses);

TYPED_TEST(EventPoolTest, RecycledRecordIsAFreshOne) {
    testing::LogCapture log;  // the getters report the unassigned properties they compare
    const auto [used, usedId] = this->UseRecord();
    SharedHandle<TypeParam> again = MakePooled<TypeParam>();
    ASSERT_EQ(again.Get(), used) << "the thread's last released record comes back first";
    TypeParam fresh;
    EXPECT_TRUE(again->IsDirty());

    const std::string againId = this->IdOf(*again);
    EXPECT_NE(againId, usedId);
    EXPECT_EQ(againId.size(), this->IdOf(fresh).size());
    EXPECT_EQ(again->EventTypeFull(), fresh.EventTypeFull());
    EXPECT_EQ(again->BaseAssignedCount(), fresh.BaseAssignedCount());
    EXPECT_EQ(again->OwnAssignedCount(), 0u);
    if constexpr (std::is_same_v<TypeParam, NetworkEvent>) {
        EXPECT_EQ(again->TransportCode(), 0u);
    }
    Table<TypeParam>::Compare(*again, fresh);

    // Unfilled and filled alike, the recycled record's document is the fresh one's.
    const std::string id = "ZyXwVuTsRqPoNmLkJiHgFeDc";
    EXPECT_EQ(this->Json(*again, id), this->Json(fresh, id));
    for (TypeParam* record : {again.Get(), &fresh}) {
        Table<TypeParam>::Fill(*record);
        record->SetEventDocType(DocumentKind::First);
    }
    EXPECT_EQ(this->Json(*again, id), this->Json(fresh, id));
}

// The queue thread releases what the sources made: the records go back to the pool, and
// those a thread still holds for itself are handed on when it ends.
TEST(EventPoolThreadsTest, RecordsReleasedOnAnotherThreadComeBack) {
    std::vector<SharedHandle<Event>> made;
    std::set<const void*> addresses;
    for (int i = 0; i < 10; ++i) {
        SharedHandle<FileEvent> record = EventPool<FileEvent>::Make();
        ASSERT_FALSE(record.IsEmpty());
        record->SetFilePath(u"/srv/out/report.pdf");
        addresses.insert(record.Get());
        made.push_back(std::move(record));
    }
    const size_t before = EventPool<FileEvent>::SharedCount();
    std::thread releaser([&made] { made.clear(); });
    releaser.join();
    EXPECT_EQ(EventPool<FileEvent>::SharedCount(), before + addresses.size());

    // This thread's own leftovers come first, then a batch from the shared list, which
    // starts with the records returned last.
    std::vector<SharedHandle<FileEvent>> again;
    std::set<const void*> found;
    for (int i = 0; i < 200 && found.size() < addresses.size(); ++i) {
        again.push_back(EventPool<FileEvent>::Make());
        if (addresses.count(again.back().Get()) != 0) {
            found.insert(again.back().Get());
            EXPECT_FALSE(again.back()->HasFilePath());
        }
    }
    EXPECT_EQ(found, addresses);
}

// Every member of an entry beyond its process properties is part of its per-process state,
// which Empty makes afresh as a whole: a member added beside it changes the entry's size and
// fails to build here, so none can escape the emptying.
struct EntryLayout : ProcessEvent {
    ProcessCacheEntry::PerProcess perProcess;
};
static_assert(sizeof(ProcessCacheEntry) == sizeof(EntryLayout),
              "every member of ProcessCacheEntry belongs in its PerProcess state");

// A cache entry comes back without what the cache and the enrichment kept beside its
// properties: the process's hold, the retire deadline, the end mark, and its file, registry
// and image tables. The end mark came back set: once the pool was warm nearly every new
// start was taken for a process that had ended, and its arguments were never read.
TEST(EventPoolProcessCacheEntryTest, ARecycledEntryKeepsNoneOfItsProcess) {
    const void* address = nullptr;
    {
        SharedHandle<ProcessCacheEntry> used = ProcessCacheEntry::Make();
        ASSERT_FALSE(used.IsEmpty());
        address = used.Get();
        ASSERT_TRUE(used->TrySetProcessHandle(4242));
        used->SetRetireDeadline(99);
        used->MarkEnded();
        used->WithFileTable([](ProcessCacheEntry::PathCountTable& table) { table[u"/tmp/written"] = 2; });
        used->WithRegistryTable([](ProcessCacheEntry::PathCountTable& table) { table[u"\\key"] = 1; });
        used->WithImageSet([](ProcessCacheEntry::ImageSet& images) { images.insert(u"/usr/lib/libc.so.6"); });
        used->SetProcessEntityId("entity-of-the-old-process");
    }
    SharedHandle<ProcessCacheEntry> again = ProcessCacheEntry::Make();
    ASSERT_EQ(again.Get(), address);
    EXPECT_EQ(again->ProcessHandle(), ProcessCacheEntry::kInvalidProcessHandle);
    EXPECT_TRUE(again->TrySetProcessHandle(7)) << "a new process's hold can be taken";
    EXPECT_EQ(again->RetireDeadline(), 0u);
    EXPECT_FALSE(again->HasEnded()) << "a new process has not ended";
    EXPECT_FALSE(again->IsBaseAssigned(Event::kMarkProcessEntityId));
    EXPECT_TRUE(again->ProcessEntityIdValue().empty());
    EXPECT_EQ(again->WithFileTableShared([](const ProcessCacheEntry::PathCountTable& t) { return t.size(); }), 0u);
    EXPECT_EQ(again->WithRegistryTableShared([](const ProcessCacheEntry::PathCountTable& t) { return t.size(); }), 0u);
    EXPECT_EQ(again->WithImageSet([](ProcessCacheEntry::ImageSet& images) { return images.size(); }), 0u);
}

}  // namespace
}  // namespace gardelin
