// The registry callback on a started driver, driven through the simulation's registry
// model: nothing without an agent; the guard over watched keys before and after it is
// armed, for every guarded operation and the callers it spares; the release value and its
// near misses; value-write records with their cuts; wildcard entries given in lower case;
// the altitude fallback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/Driver.h"
#include "driver/RegistryWatch.h"
#include "driver/kernel/Kernel.h"
#include "driver/kernel/NotifySimulation.h"
#include "driver/kernel/RegistryCallbacks.h"
#include "driver/kernel/Simulation.h"
#include "driver/testing/RunningDriver.h"
#include "driver/testing/TestAgent.h"
#include "driver/wire/ControlDevice.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"

namespace gardelin::driver {
namespace {

using kernel::RegistryNotifyClass;

constexpr uint32_t kUserPid = 500;
constexpr uint32_t kTrustedPid = 600;
constexpr uint64_t kCreated = 133500000000000000ull;
constexpr uint32_t kWatchCode = static_cast<uint32_t>(ControlCode::WatchRegistry);

const std::u16string kWatchedKey = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Corvane";
const std::u16string kOtherKey = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Other";

std::array<uint8_t, kReleaseValueSize> ReleaseValue() {
    std::array<uint8_t, kReleaseValueSize> value{};
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(0x30 + i);
    return value;
}

std::vector<uint8_t> Bytes(size_t count, uint8_t seed = 1) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    return bytes;
}

// A started driver with two running processes (one trusted for the registry), a registry
// model holding the keys the tests use, and an agent past the handshake; the port is
// connected by the test.
class RegistryCallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (uint32_t pid : {kUserPid, kTrustedPid}) {
            running_.Simulation().AddRunningProcess(
                testing::RunningProcess(pid, 1, 0, kCreated + pid, u"/usr/bin/regedit"));
        }
        ASSERT_EQ(driver_.DriverEntry(), NtStatus::STATUS_SUCCESS);
        ASSERT_EQ(driver_.Processes().qvSetProcessTrust(kTrustedPid, kCreated + kTrustedPid,
                                                        kProcessNoRegistryReporting),
                  NtStatus::STATUS_SUCCESS);
        for (const std::u16string& key : {kWatchedKey, kWatchedKey + u"\\Sub", kOtherKey}) notify_.PutKey(key);
        ASSERT_EQ(running_.AuthenticateAgent(), NtStatus::STATUS_SUCCESS);
    }

    void Connect(uint32_t registryEvents) {
        PortConnectionContext context;
        context.registryEvents = registryEvents;
        ASSERT_EQ(agent_.Connect(context), NtStatus::STATUS_SUCCESS);
    }

    int32_t Watch(const std::u16string& path, bool wildcard) {
        WatchRegistryRequest request;
        request.path = path;
        request.wildcard = wildcard ? 1 : 0;
        return agent_.Control(kWatchCode, EncodeWatchRegistryRequest(request), 0);
    }

    int32_t Arm() {
        WatchRegistryRequest request;
        request.operation = WatchRegistryOperation::SetReleaseValue;
        request.releaseValue = ReleaseValue();
        return agent_.Control(kWatchCode, EncodeWatchRegistryRequest(request), 0);
    }

    int32_t SetValue(uint32_t pid, const std::u16string& key, const std::u16string& value, uint32_t type,
                     std::vector<uint8_t> data, bool kernelMode = false) {
        return notify_.InjectSetValue({pid, kernelMode}, key, value, type, std::move(data));
    }

    uint64_t Allocated() { return running_.RecordsBuilt(); }

    // The record a set-value produced, or nullopt when it built none.
    std::optional<RegistryRecord> Reported(uint32_t pid, const std::u16string& key, const std::u16string& value,
                                           uint32_t type, std::vector<uint8_t> data, bool kernelMode = false) {
        const uint64_t before = Allocated();
        EXPECT_EQ(SetValue(pid, key, value, type, std::move(data), kernelMode), NtStatus::STATUS_SUCCESS);
        if (Allocated() == before) return std::nullopt;
        const auto record = running_.Next<RegistryRecord>(KernelMessageType::AsyncMsgRegistry);
        EXPECT_TRUE(record.has_value());
        return record.value_or(RegistryRecord{});
    }

    testing::TestRoot root_{"registry-callback"};
    testing::RunningDriver running_;
    Driver& driver_ = running_.D();
    kernel::NotifySimulation& notify_ = running_.Notify();
    testing::TestAgent& agent_ = running_.Agent();
};

TEST_F(RegistryCallbackTest, WithoutAnAgentNothingIsReportedOrRefused) {
    ASSERT_EQ(Watch(kWatchedKey, false), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(Arm(), NtStatus::STATUS_SUCCESS);
    const uint64_t before = Allocated();
    EXPECT_EQ(SetValue(kUserPid, kWatchedKey, u"Start", kernel::kRegDword, Bytes(4)), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(notify_.Value(kWatchedKey, u"Start")->data, Bytes(4));
    EXPECT_EQ(notify_.InjectDeleteKey({kUserPid, false}, kWatchedKey + u"\\Sub"), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(Allocated(), before);

    Connect(1);
    EXPECT_EQ(SetValue(kUserPid, kWatchedKey, u"Start", kernel::kRegDword, Bytes(4, 9)),
              NtStatus::STATUS_ACCESS_DENIED);
    EXPECT_EQ(notify_.Value(kWatchedKey, u"Start")->data, Bytes(4)) << "a refused write changes nothing";
    EXPECT_EQ(Allocated(), before) << "and is not reported";
}

TEST_F(RegistryCallbackTest, ArmedGuardRefusesEveryGuardedOperationOnWatchedKeysOnly) {
    Connect(0);
    // A plain entry matches the whole key name in any case.
    ASSERT_EQ(Watch(u"\\registry\\machine\\software\\corvane", false), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(SetValue(kUserPid, kWatchedKey, u"Start", kernel::kRegDword, Bytes(4)), NtStatus::STATUS_SUCCESS)
        << "nothing is refused before the guard is armed";
    ASSERT_EQ(Arm(), NtStatus::STATUS_SUCCESS);

    const uint32_t self = static_cast<uint32_t>(getpid());  // the connected agent
    const kernel::RegistryCaller user{kUserPid, false};
    using Op = std::function<int32_t()>;
    auto keyOp = [&](RegistryNotifyClass notifyClass, kernel::RegistryCaller caller = {kUserPid, false},
                     std::u16string key = kWatchedKey) {
        return [=, this] { return notify_.InjectKeyOperation(caller, notifyClass, key); };
    };
    struct Case {
        const char* name;
        Op op;
        int32_t status;
    };
    const Case cases[] = {
        {"set value", [&] { return SetValue(kUserPid, kWatchedKey, u"Start", kernel::kRegDword, Bytes(4, 7)); },
         NtStatus::STATUS_ACCESS_DENIED},
        {"set value, key named in other case",
         [&] { return SetValue(kUserPid, u"\\REGISTRY\\MACHINE\\SOFTWARE\\CORVANE", u"X", kernel::kRegSz, {}); },
         NtStatus::STATUS_ACCESS_DENIED},
        {"delete value", [&] { return notify_.InjectDeleteValue(user, kWatchedKey, u"Start"); },
         NtStatus::STATUS_ACCESS_DENIED},
        {"delete key", [&] { return notify_.InjectDeleteKey(user, kWatchedKey); }, NtStatus::STATUS_ACCESS_DENIED},
        {"rename key", [&] { return notify_.InjectRenameKey(user, kWatchedKey, u"Moved"); },
         NtStatus::STATUS_ACCESS_DENIED},
        {"load key", keyOp(RegistryNotifyClass::PreLoadKey), NtStatus::STATUS_ACCESS_DENIED},
        {"set key security", keyOp(RegistryNotifyClass::PreSetKeySecurity), NtStatus::STATUS_ACCESS_DENIED},
        {"restore key", keyOp(RegistryNotifyClass::PreRestoreKey), NtStatus::STATUS_ACCESS_DENIED},
        {"replace key", keyOp(RegistryNotifyClass::PreReplaceKey), NtStatus::STATUS_ACCESS_DENIED},
        {"query value (not guarded)", keyOp(RegistryNotifyClass::PreQueryValueKey), NtStatus::STATUS_SUCCESS},
        {"set key information (not guarded)", keyOp(RegistryNotifyClass::PreSetInformationKey),
         NtStatus::STATUS_SUCCESS},
        {"create key (not guarded)", keyOp(RegistryNotifyClass::PreCreateKeyEx), NtStatus::STATUS_SUCCESS},
        {"class past the table", keyOp(static_cast<RegistryNotifyClass>(60)), NtStatus::STATUS_SUCCESS},
        {"key below a plain entry", keyOp(RegistryNotifyClass::PreDeleteKey, user, kWatchedKey + u"\\Sub"),
         NtStatus::STATUS_SUCCESS},
        {"key not watched", [&] { return SetValue(kUserPid, kOtherKey, u"Start", kernel::kRegDword, Bytes(4)); },
         NtStatus::STATUS_SUCCESS},
        {"trusted for the registry",
         [&] { return SetValue(kTrustedPid, kWatchedKey, u"Trusted", kernel::kRegSz, Bytes(2)); },
         NtStatus::STATUS_SUCCESS},
        {"the agent itself", [&] { return SetValue(self, kWatchedKey, u"Agent", kernel::kRegSz, Bytes(2)); },
         NtStatus::STATUS_SUCCESS},
        {"kernel mode",
         [&] { return SetValue(kUserPid, kWatchedKey, u"Kernel", kernel::kRegSz, Bytes(2), true); },
         NtStatus::STATUS_SUCCESS},
    };
    for (const Case& c : cases) EXPECT_EQ(c.op(), c.status) << c.name;
    EXPECT_TRUE(notify_.KeyExists(kWatchedKey));
    EXPECT_EQ(notify_.Value(kWatchedKey, u"Start")->data, Bytes(4));

    // Arguments the callback cannot use are let through.
    kernel::RegistryCallbacks& callbacks = driver_.Registry().Callbacks();
    kernel::RegistryOperation unnamed;
    unnamed.notifyClass = static_cast<uint32_t>(RegistryNotifyClass::PreDeleteKey);
    unnamed.processId = kUserPid;
    EXPECT_EQ(callbacks.RaiseRegistryOperation(unnamed), NtStatus::STATUS_SUCCESS) << "key name not had";
    kernel::RegistryOperation missing = unnamed;
    missing.keyName = kWatchedKey;
    missing.argument = false;
    EXPECT_EQ(callbacks.RaiseRegistryOperation(missing), NtStatus::STATUS_SUCCESS) << "no argument";
}

TEST_F(RegistryCallbackTest, ReleaseValueEmptiesTheListButItsOwnWriteIsRefused) {
    Connect(0);
    ASSERT_EQ(Watch(kWatchedKey, false), NtStatus::STATUS_SUCCESS);
    ASSERT_EQ(Arm(), NtStatus::STATUS_SUCCESS);
    const auto release = ReleaseValue();
    const std::vector<uint8_t> exact(release.begin(), release.end());
    std::vector<uint8_t> lastByteOff = exact;
    lastByteOff.back() ^= 1;
    std::vector<uint8_t> longer = exact;
    longer.push_back(0);
    struct Case {
        const char* name;
        uint32_t pid;
        std::u16string key;
        std::u16string valueName;
        uint32_t type;
        std::vector<uint8_t> data;
        int32_t status;
    };
    const Case nearMisses[] = {
        {"name in lower case", kUserPid, kWatchedKey, u"serviceparameters", kernel::kRegBinary, exact,
         NtStatus::STATUS_ACCESS_DENIED},
        {"REG_SZ", kUserPid, kWatchedKey, u"ServiceParameters", kernel::kRegSz, exact, NtStatus::STATUS_ACCESS_DENIED},
        {"63 bytes", kUserPid, kWatchedKey, u"ServiceParameters", kernel::kRegBinary,
         std::vector<uint8_t>(exact.begin(), exact.end() - 1), NtStatus::STATUS_ACCESS_DENIED},
        {"65 bytes", kUserPid, kWatchedKey, u"ServiceParameters", kernel::kRegBinary, longer,
         NtStatus::STATUS_ACCESS_DENIED},
        {"one bit off", kUserPid, kWatchedKey, u"ServiceParameters", kernel::kRegBinary, lastByteOff,
         NtStatus::STATUS_ACCESS_DENIED},
        {"under a key not watched", kUserPid, kOtherKey, u"ServiceParameters", kernel::kRegBinary, exact,
         NtStatus::STATUS_SUCCESS},
        {"by a trusted process", kTrustedPid, kWatchedKey, u"ServiceParameters", kernel::kRegBinary, exact,
         NtStatus::STATUS_SUCCESS},
    };
    for (const Case& c : nearMisses) {
        EXPECT_EQ(SetValue(c.pid, c.key, c.valueName, c.type, c.data), c.status) << c.name;
        EXPECT_EQ(driver_.Registry().WatchedPaths().size(), 1u) << c.name;
    }

    const auto before = notify_.Value(kWatchedKey, u"ServiceParameters");
    EXPECT_EQ(SetValue(kUserPid, kWatchedKey, u"ServiceParameters", kernel::kRegBinary, exact),
              NtStatus::STATUS_ACCESS_DENIED);
    EXPECT_TRUE(driver_.Registry().WatchedPaths().empty());
    const auto after = notify_.Value(kWatchedKey, u"ServiceParameters");
    EXPECT_EQ(after.has_value(), before.has_value());
    if (after && before) {
        EXPECT_EQ(after->data, before->data) << "the releasing write itself did not happen";
    }
    EXPECT_EQ(SetValue(kUserPid, kWatchedKey, u"Start", kernel::kRegDword, Bytes(4)), NtStatus::STATUS_SUCCESS);
}

TEST_F(RegistryCallbackTest, SuccessfulValueWritesAreReportedWithTheirCuts) {
    Connect(1);
    const std::u16string longKey = u"\\REGISTRY\\MACHINE\\" + std::u16string(1500, u'k');
    notify_.PutKey(longKey);
    struct Case {
        const char* name;
        std::u16string key;
        std::u16string valueName;
        uint32_t type;
        size_t size;
        std::u16string expectedName;
        size_t copied;
    };
    const Case cases[] = {
        {"10 bytes", kWatchedKey, u"Blob", kernel::kRegBinary, 10, kWatchedKey + u"\\Blob", 10},
        {"5,000 bytes", kWatchedKey, u"Big", kernel::kRegBinary, 5000, kWatchedKey + u"\\Big", kRegistryDataLimit},
        {"2,048 bytes", kWatchedKey, u"Edge", kernel::kRegBinary, 2048, kWatchedKey + u"\\Edge", 2048},
        {"empty data", kWatchedKey, u"Empty", kernel::kRegSz, 0, kWatchedKey + u"\\Empty", 0},
        {"default value", kWatchedKey, u"", kernel::kRegSz, 2, kWatchedKey + u"\\", 2},
        {"long key name", longKey, u"Value", kernel::kRegDword, 4, longKey.substr(0, 1023), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = Reported(kUserPid, c.key, c.valueName, c.type, Bytes(c.size));
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->processId, kUserPid);
        EXPECT_EQ(record->operation, 1u);
        EXPECT_EQ(record->name, c.expectedName);
        EXPECT_EQ(record->nameLength, (c.key.size() + 1 + c.valueName.size()) * 2);
        EXPECT_EQ(record->valueType, c.type);
        const auto data = Bytes(c.size);
        EXPECT_EQ(record->data, std::vector<uint8_t>(data.begin(), data.begin() + static_cast<long>(c.copied)));
    }

    // Writes that are not reported.
    EXPECT_FALSE(Reported(kTrustedPid, kWatchedKey, u"T", kernel::kRegSz, Bytes(2)).has_value()) << "trusted";
    EXPECT_FALSE(Reported(static_cast<uint32_t>(getpid()), kWatchedKey, u"A", kernel::kRegSz, Bytes(2)))
        << "the agent";
    EXPECT_FALSE(Reported(kUserPid, kWatchedKey, u"K", kernel::kRegSz, Bytes(2), true)) << "kernel mode";
    kernel::RegistryOperation failed;
    failed.notifyClass = static_cast<uint32_t>(RegistryNotifyClass::PostSetValueKey);
    failed.keyName = kWatchedKey;
    failed.valueName = u"F";
    failed.processId = kUserPid;
    failed.status = NtStatus::STATUS_ACCESS_DENIED;
    const uint64_t before = Allocated();
    EXPECT_EQ(driver_.Registry().Callbacks().RaiseRegistryOperation(failed), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(Allocated(), before) << "a failed write";
    ASSERT_EQ(agent_.Command(KernelCommandCode::RegistryEventsOff), NtStatus::STATUS_SUCCESS);
    EXPECT_FALSE(Reported(kUserPid, kWatchedKey, u"Off", kernel::kRegSz, Bytes(2))) << "switch off";
}

TEST_F(RegistryCallbackTest, WildcardEntriesAddedInLowerCaseMatch) {
    Connect(0);
    ASSERT_EQ(Watch(u"\\registry\\machine\\software\\corv*\\s?b", true), NtStatus::STATUS_SUCCESS);
    const auto paths = driver_.Registry().WatchedPaths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].path, u"\\REGISTRY\\MACHINE\\SOFTWARE\\CORV*\\S?B");
    ASSERT_EQ(Arm(), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(SetValue(kUserPid, kWatchedKey + u"\\Sub", u"V", kernel::kRegSz, {}), NtStatus::STATUS_ACCESS_DENIED);
    EXPECT_EQ(SetValue(kUserPid, kWatchedKey, u"V", kernel::kRegSz, {}), NtStatus::STATUS_SUCCESS);
    EXPECT_EQ(SetValue(kUserPid, kOtherKey, u"V", kernel::kRegSz, {}), NtStatus::STATUS_SUCCESS);
}

TEST(RegistryNameExpression, MatchesLikeThePlatformIgnoringCase) {
    struct Case {
        std::u16string_view expression;
        std::u16string_view name;
        bool matches;
    };
    const Case cases[] = {
        {u"*", u"", true},
        {u"*", u"\\REGISTRY\\anything", true},
        {u"", u"", true},
        {u"", u"A", false},
        {u"ABC", u"abc", true},
        {u"ABC", u"abcd", false},
        {u"A?C", u"aXc", true},
        {u"A?C", u"ac", false},
        {u"A*C", u"ac", true},
        {u"A*C", u"abxbc", true},
        {u"A*C", u"abxbd", false},
        {u"*\\RUN", u"\\Registry\\Machine\\Software\\Run", true},
        {u"*\\RUN*", u"\\x\\RunOnce", true},
        {u"A*B*C", u"aXbYbZc", true},
        {u"A*B*C", u"aXcYc", false},
        {u"**?", u"x", true},
        {u"abc", u"abc", false},  // an expression not upper-cased never matches letters
        {u"\u00C9T\u00C9", u"\u00e9t\u00e9", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RegistryNameMatches(c.expression, c.name), c.matches)
            << std::string(c.expression.begin(), c.expression.end()) << " / "
            << std::string(c.name.begin(), c.name.end());
    }
}

TEST(RegistryAltitudes, TakenAltitudesMoveTheCallbackUntilNoneIsLeft) {
    testing::TestRoot root("registry-altitudes");
    struct Case {
        std::vector<std::string> taken;
        std::string altitude;  // empty: no callback
    };
    const Case cases[] = {
        {{}, "360000"},
        {{"360000"}, "360100"},
        {{"360000", "360100"}, "360200"},
        {{"360100"}, "360000"},
        {{"360000", "360100", "360200"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.altitude.empty() ? "all taken" : c.altitude);
        testing::RunningDriver running;
        kernel::Kernel& kernel = running.Kernel();
        Driver& driver = running.D();
        for (const std::string& altitude : c.taken) driver.Registry().Callbacks().ReserveAltitude(altitude);
        ASSERT_EQ(driver.DriverEntry(), NtStatus::STATUS_SUCCESS) << "the driver loads either way";
        EXPECT_EQ(driver.Registry().Callbacks().Altitude(), c.altitude);
        EXPECT_EQ(driver.Registry().IsSetUp(), !c.altitude.empty());
        EXPECT_EQ(kernel.IsRegistered(kernel::kRegistryCallbackName), !c.altitude.empty());

        ASSERT_EQ(running.AuthenticateAgent(), NtStatus::STATUS_SUCCESS);
        testing::TestAgent& agent = running.Agent();
        WatchRegistryRequest add;
        add.path = kWatchedKey;
        EXPECT_EQ(agent.Control(kWatchCode, EncodeWatchRegistryRequest(add), 0),
                  c.altitude.empty() ? NtStatus::STATUS_NOT_SUPPORTED : NtStatus::STATUS_SUCCESS);
        agent.CloseDevice();
        driver.qvDriverUnload();
        EXPECT_FALSE(kernel.IsRegistered(kernel::kRegistryCallbackName));
        EXPECT_TRUE(driver.Registry().Callbacks().Altitude().empty());
    }
}

}  // namespace
}  // namespace gardelin::driver
