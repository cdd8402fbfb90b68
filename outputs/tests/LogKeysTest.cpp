// The document log's key records: the derived keys and both records' contents, atomic
// replacement, and the records that cannot be read now, cannot be set aside, or can be read
// only once the host id is known, on machines with and without an identifier of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "datamodel/DocumentContext.h"
#include "foundation/Buffer.h"
#include "foundation/Crypto.h"
#include "foundation/SystemInformation.h"
#include "foundation/testing/Files.h"
#include "outputs/DocumentLogging.h"
#include "outputs/LogFiles.h"
#include "outputs/LogKeys.h"
#include "outputs/LogStorage.h"
#include "outputs/tests/LogStorageFixture.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

using namespace logtest;

TEST_F(LogStorageTest, KeyRecordKnownAnswersAndTheHostRecord) {
    LogKeyRecord derived;
    ASSERT_EQ(LogKeys::DeriveKey("abc", LogKeysOptions::kDefaultIvSuffix, &derived), Status::Success);
    EXPECT_EQ(std::string(derived.key.begin(), derived.key.end()), "ba7816bf8f01cfea414140de5dae2223");
    EXPECT_EQ(std::string(derived.iv.begin(), derived.iv.end()), "502a3545d3fce958");

    DocumentContext::SetHostId("host-1234");
    LogKeys keys = LoadKeys();
    ASSERT_EQ(keys.Save(), Status::Success);
    Buffer expected;
    ASSERT_EQ(keys.Serialize(&expected), Status::Success);
    // {"aes_iv":"<24 Base64 characters>","aes_key":"<44>","uuid":""}
    const std::string_view json = expected.View();
    ASSERT_EQ(json.size(), 11 + 24 + 13 + 44 + 12);
    EXPECT_EQ(json.substr(0, 11), "{\"aes_iv\":\"");
    EXPECT_EQ(json.substr(35, 13), "\",\"aes_key\":\"");
    EXPECT_EQ(json.substr(92), "\",\"uuid\":\"\"}");

    // Each record decrypts with its own derived file key to the same plain text.
    Unicode systemUuid;
    ASSERT_EQ(System::GenerateSystemUuid(&systemUuid, true), Status::Success);
    LogKeyRecord systemKey;
    LogKeyRecord hostKey;
    ASSERT_EQ(LogKeys::DeriveKey(systemUuid.GetUtf8(false), LogKeysOptions::kDefaultIvSuffix, &systemKey),
              Status::Success);
    ASSERT_EQ(LogKeys::DeriveKey("host-1234", LogKeysOptions::kDefaultIvSuffix, &hostKey), Status::Success);
    Buffer plain;
    ASSERT_EQ(Crypto::DecryptFile(systemKey.key.data(), systemKey.iv.data(),
                                  Unicode(state_ + "/documents-1.cfg"), &plain),
              Status::Success);
    EXPECT_EQ(plain.View(), expected.View());
    ASSERT_EQ(Crypto::DecryptFile(hostKey.key.data(), hostKey.iv.data(), Unicode(state_ + "/documents-0.cfg"),
                                  &plain),
              Status::Success);
    EXPECT_EQ(plain.View(), expected.View());

    // Without the system record the key comes from the host record, and the system record
    // is written again.
    fs::remove(state_ + "/documents-1.cfg");
    LogKeys fromHost = LoadKeys();
    EXPECT_EQ(fromHost.Record().key, keys.Record().key);
    EXPECT_EQ(fromHost.Record().iv, keys.Record().iv);
    EXPECT_TRUE(fs::exists(state_ + "/documents-1.cfg"));

    // The compatibility option derives a first key from the host id.
    fs::remove(state_ + "/documents-0.cfg");
    fs::remove(state_ + "/documents-1.cfg");
    LogKeysOptions compatible;
    compatible.deriveFromHostId = true;
    LogKeys derivedKeys = LoadKeys(Status::Success, compatible);
    EXPECT_EQ(derivedKeys.Record().uuid, "host-1234");
    EXPECT_EQ(derivedKeys.Record().key, hostKey.key);
}

TEST_F(LogStorageTest, SaveReplacesRecordsAtomically) {
    LogKeys keys = LoadKeys();
    // A temporary file left by a crash and an older record: both give way to a complete
    // new record.
    std::ofstream(state_ + "/documents-1.cfg.tmp") << "torn";
    std::ofstream(state_ + "/documents-1.cfg") << "old record";
    ASSERT_EQ(keys.Save(), Status::Success);
    EXPECT_FALSE(fs::exists(state_ + "/documents-1.cfg.tmp"));
    LogKeys again = LoadKeys();
    EXPECT_EQ(again.Record().key, keys.Record().key);

    LogKeys empty;
    empty.SetDirectory(Unicode(state_));
    EXPECT_EQ(empty.Save(), Status::InvalidState);
}

// A key record that could not be set aside was overwritten by the new key all the same, and
// the records that might still open with the machine's former identity were gone. Now the
// load fails and leaves them where they are.
TEST_F(LogStorageTest, KeyRecordsThatCannotBeSetAsideAreKept) {
    const std::string record = "garbage that is not a key record!";
    std::ofstream(state_ + "/documents-1.cfg") << record;
    // A file holds the set-aside directory's name: nothing can be set aside.
    std::ofstream(state_ + "/" + LogFiles::kAsideDirectoryName) << "in the way";

    LoadKeys(Status::ExternalFailure);
    EXPECT_EQ(testing::ReadFile(state_ + "/documents-1.cfg"), record);
}

// Key records that could not be read just now (no descriptor left to derive the file key
// or to open them) were taken for unreadable ones: set aside, a new key made, and every
// store then set aside with them. A record is given up only once it was read and did not
// decrypt.
TEST_F(LogStorageTest, KeyRecordsThatCannotBeReadNowAreKept) {
    DocumentContext::SetHostId("host-1234");
    LogKeys keys = LoadKeys();
    ASSERT_EQ(keys.Save(), Status::Success);
    const std::vector<std::string> before = Names(state_);
    const std::vector<std::vector<std::string>> cases = {
        // The records themselves; the machine's identity the system record's key comes
        // from, with the host record unreadable too.
        {state_ + "/documents-1.cfg", state_ + "/documents-0.cfg"},
        {root_ + "/etc/machine-id", state_ + "/documents-0.cfg"},
    };
    for (const auto& files : cases) {
        Unopenable locked(files);
        FileAccessDropped dropped;
        if (!dropped.Dropped()) GTEST_SKIP() << "capabilities cannot be dropped here";
        LogKeys again;
        again.SetDirectory(Unicode(state_));
        const Status loaded = again.Load();
        EXPECT_TRUE(LogFiles::IsTransient(loaded)) << files[0] << " " << static_cast<int>(loaded);
        EXPECT_EQ(Names(state_), before) << files[0];
    }
    LogKeys again = LoadKeys();
    EXPECT_EQ(again.Record().key, keys.Record().key);
    // Without patience, records that cannot be tried count as unreadable.
    Unopenable locked(cases[0]);
    FileAccessDropped dropped;
    LogKeys impatient;
    impatient.SetDirectory(Unicode(state_));
    EXPECT_EQ(impatient.Load(false), Status::DocumentLogDecryptionFailed);
}

// On a machine without /etc/machine-id the system record is sealed with the agent's own
// machine identifier, which is readable at every start. Without it only the host record would
// be tried at the next start, before the policy has brought the host id: it would not open,
// and every store would be set aside.
TEST_F(LogStorageTest, KeyRecordsOfAMachineWithoutAnIdentifierOpenAtTheNextStart) {
    fs::remove(root_ + "/etc/machine-id");
    LogKeys keys = LoadKeys();
    DocumentContext::SetHostId("host-1234");  // the first policy apply
    StoreOneRecord(keys, 1);
    EXPECT_TRUE(fs::exists(state_ + "/documents-1.cfg"));
    EXPECT_TRUE(fs::exists(state_ + "/documents-0.cfg"));
    EXPECT_EQ(fs::status(Platform::StateDir() + "/agent-machine-id").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    DocumentContext::SetHostId("");  // the restart, before any policy
    LogKeys again = LoadKeys();
    EXPECT_EQ(again.Record().key, keys.Record().key);
    LogStorage storage;
    Open(storage, again);
    EXPECT_EQ(Walk(storage), std::vector<std::string>{Id(1)});
    EXPECT_FALSE(fs::exists(LogFiles::AsideDirectory(state_)));
}

// On a machine without /etc/machine-id, a system record whose agent identifier was lost or
// replaced, with no host record beside it, was taken for one that could not be read just
// now (the machine's identity cannot be read there, ever): the log was never opened, every
// start logged meanwhile was lost at the next stop, and the stores waited for ever. A record
// that no identifier can open is set aside, a new key is made, and what comes after is kept.
TEST_F(LogStorageTest, ARecordNoIdentifierCanOpenIsSetAsideOnAMachineWithoutAnIdentifier) {
    const std::string agentId = Platform::StateDir() + "/agent-machine-id";
    const struct {
        const char* name;
        void (*change)(const std::string& path);
    } cases[] = {
        {"lost", [](const std::string& path) { fs::remove(path); }},
        {"replaced", [](const std::string& path) {
             std::ofstream(path, std::ios::trunc) << "0123456789abcdef0123456789abcdef\n";
         }},
    };
    fs::remove(root_ + "/etc/machine-id");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state_);
        fs::create_directories(state_);
        fs::remove(agentId);
        const LogKeys keys = LoadKeys();
        StoreOneRecord(keys, 1);
        ASSERT_TRUE(fs::exists(state_ + "/documents-1.cfg"));
        ASSERT_FALSE(fs::exists(state_ + "/documents-0.cfg"));
        c.change(agentId);

        const LogKeys fresh = LoadKeys(Status::DocumentLogDecryptionFailed);
        EXPECT_NE(fresh.Record().key, keys.Record().key);
        const std::string aside = LogFiles::AsideDirectory(state_);
        EXPECT_TRUE(fs::exists(aside + "/documents-1.cfg"));
        {
            LogStorage storage;
            Open(storage, fresh);
            EXPECT_EQ(Names(aside), (std::vector<std::string>{"documents-1.cfg", "documents-2024-05-01T101212.log"}));
            Append(storage, 2);
            ASSERT_EQ(storage.Close(), Status::Success);
        }
        // The next start opens the log with the new key.
        const LogKeys again = LoadKeys();
        EXPECT_EQ(again.Record().key, fresh.Record().key);
        LogStorage storage;
        Open(storage, again);
        EXPECT_EQ(Walk(storage), std::vector<std::string>{Id(2)});
    }
}

// Key records written before the agent sealed anything with its own identifier: only the
// host record exists. Until the host id is known it cannot be tried, which is no reason to
// give the key up; once it is known, the record opens and the system record is written.
TEST_F(LogStorageTest, AHostRecordWaitsForTheHostIdInsteadOfBeingGivenUp) {
    fs::remove(root_ + "/etc/machine-id");
    DocumentContext::SetHostId("host-1234");
    LogKeys keys = LoadKeys();
    StoreOneRecord(keys, 1);
    fs::remove(state_ + "/documents-1.cfg");
    fs::remove(Platform::StateDir() + "/agent-machine-id");
    const std::vector<std::string> before = Names(state_);

    DocumentContext::SetHostId("");
    for (bool patient : {true, false}) {
        LogKeys waiting;
        waiting.SetDirectory(Unicode(state_));
        EXPECT_EQ(waiting.Load(patient), Status::NotInitialized);
        EXPECT_EQ(Names(state_), before);
    }

    DocumentContext::SetHostId("host-1234");
    LogKeys again = LoadKeys();
    EXPECT_EQ(again.Record().key, keys.Record().key);
    EXPECT_TRUE(fs::exists(state_ + "/documents-1.cfg"));
    LogStorage storage;
    Open(storage, again);
    EXPECT_EQ(Walk(storage), std::vector<std::string>{Id(1)});
}

// The plugin started before the host id is known keeps what it is given and opens the log
// as soon as the policy brings the id.
TEST_F(LogStorageTest, TheDocumentLogOpensOnceTheHostIdArrives) {
    fs::remove(root_ + "/etc/machine-id");
    DocumentContext::SetHostId("host-1234");
    DocumentLogging::Options options;
    options.directory = state_;
    options.flushIntervalMs = 20;
    options.retryMinMs = 20;
    options.retryMaxMs = 100;
    DocumentLogging::SetOptions(options);
    auto record = [](int n) {
        auto made = MakeShared<DocumentRecord>();
        made->index = 2;
        made->id = Id(n);
        made->body = Body(n);
        return made;
    };
    ASSERT_EQ(DocumentLogging::Init(), Status::Success);
    ASSERT_EQ(DocumentLogging::Enqueue(record(1)), Status::Success);
    DocumentLogging::Shutdown();
    fs::remove(state_ + "/documents-1.cfg");
    fs::remove(Platform::StateDir() + "/agent-machine-id");

    DocumentContext::SetHostId("");
    ASSERT_EQ(DocumentLogging::Init(), Status::Success);
    ASSERT_EQ(DocumentLogging::Enqueue(record(2)), Status::Success);
    ASSERT_TRUE(Eventually([] { return DocumentLogging::HeldCount() == 1; }));
    DocumentContext::SetHostId("host-1234");
    EXPECT_TRUE(Eventually([] { return DocumentLogging::KeptCount() == 1; }));
    DocumentLogging::Shutdown();

    ASSERT_EQ(DocumentLogging::Init(), Status::Success);
    std::vector<std::string> ids;
    EXPECT_EQ(DocumentLogging::ForEachLog(CollectIds, &ids), Status::Success);
    DocumentLogging::Shutdown();
    DocumentLogging::SetOptions({});
    EXPECT_EQ(ids, (std::vector<std::string>{Id(1), Id(2)}));
    EXPECT_FALSE(fs::exists(LogFiles::AsideDirectory(state_)));
}

}  // namespace
}  // namespace gardelin
