#include "protection/RansomwareScript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Regex.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

// Every emitted message, as the bytes the callback received.
std::vector<std::string> gEmitted;

Status RecordEmit(const uint8_t* bytes, size_t length, uintptr_t context) {
    EXPECT_EQ(context, 77u);
    gEmitted.emplace_back(reinterpret_cast<const char*>(bytes), length);
    return Status::Success;
}

// The smallest script that keeps the contract, with room for one more function body.
std::string Script(const std::string& extra = "", const std::string& mainBody = "return true") {
    return "function main(e) " + mainBody +
           " end\n"
           "function RemoveProcessData(pid) lemit({removed = pid}) return true end\n"
           "function GarbageCollect() return true end\n"
           "function GetGlobals() return true end\n" +
           extra;
}

class RansomwareScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        gEmitted.clear();
        slot_.onEmit = &RecordEmit;
        slot_.emitContext = 77;
    }

    // The emitted message `index` as a map (with beta_alert set).
    Map Message(size_t index) {
        Map message;
        EXPECT_LT(index, gEmitted.size());
        if (index < gEmitted.size()) {
            const std::string& bytes = gEmitted[index];
            EXPECT_EQ(RansomwareMessages::Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &message),
                      Status::Success);
        }
        return message;
    }

    RansomwareScriptSlot slot_;
};

TEST_F(RansomwareScriptTest, LoadSelfTestsAndInstalls) {
    ASSERT_EQ(RansomwareMain::LoadScript(&slot_, Script(), "2.0.0"), Status::Success);
    ASSERT_TRUE(slot_.instance);
    EXPECT_EQ(slot_.version, "2.0.0");
    EXPECT_EQ(slot_.text, Script());
    // The self-test's RemoveProcessData(0) ran.
    ASSERT_EQ(gEmitted.size(), 1u);
    int64_t pid = -1;
    EXPECT_EQ(Message(0).GetS64("removed", &pid), Status::Success);
    EXPECT_EQ(pid, 0);

    const LuaLib* installed = slot_.instance.Get();
    struct Case {
        const char* name;
        std::string script;
    };
    const Case rejected[] = {
        {"no GetGlobals", "function main(e) return true end function RemoveProcessData(p) return true end"},
        {"GetGlobals returns nil", Script("function GetGlobals() return nil end")},
        {"main fails on the sample table", Script("", "return e.headerBytes .. 'x'")},
        {"main returns a number", Script("", "return 1")},
        {"no RemoveProcessData", Script("RemoveProcessData = nil")},
        {"does not compile", "function main("},
    };
    for (const Case& c : rejected) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RansomwareMain::LoadScript(&slot_, c.script, "3.0.0"), Status::LuaFailure);
        EXPECT_EQ(slot_.instance.Get(), installed);
        EXPECT_EQ(slot_.version, "2.0.0");
    }
    EXPECT_EQ(RansomwareMain::SelfTest(SharedHandle<LuaLib>()), Status::UnexpectedFailure);
}

TEST_F(RansomwareScriptTest, MainReceivesTheEventTable) {
    const std::string check =
        "lemit({ok = math.type(e.processId) == 'integer' and e.processId == 4242 and e.parentProcessId == 1 "
        "and e.fileOperation == 3 and math.type(e.entropy) == 'float' and e.entropy == 7.5 "
        "and e.filePath == '/home/user/doc.txt.locked' and e.fileExtension == 'locked' "
        "and e.filePreviousPath == '/home/user/doc.txt' and e.filePreviousExtension == 'txt' "
        "and e.headerString == '\\0\\1PK' and e.headerBytes == nil}) return true";
    ASSERT_EQ(RansomwareMain::LoadScript(&slot_, Script("", "if e.processId ~= 0 then " + check + " end return true"),
                                         "1"),
              Status::Success);
    gEmitted.clear();
    RansomwareScriptEvent event;
    event.processId = 4242;
    event.parentProcessId = 1;
    event.fileOperation = 3;
    event.entropy = 7.5;
    event.filePath = "/home/user/doc.txt.locked";
    event.fileExtension = "locked";
    event.filePreviousPath = "/home/user/doc.txt";
    event.filePreviousExtension = "txt";
    event.headerString = std::string("\0\1PK", 4);
    ASSERT_EQ(MonitorFunctions::CallMain(&slot_, event), Status::Success);
    bool ok = false;
    EXPECT_EQ(Message(0).GetBool("ok", &ok), Status::Success);
    EXPECT_TRUE(ok);

    ASSERT_EQ(MonitorFunctions::RemoveProcessData(&slot_, 4242), Status::Success);
    int64_t pid = 0;
    EXPECT_EQ(Message(1).GetS64("removed", &pid), Status::Success);
    EXPECT_EQ(pid, 4242);

    RansomwareScriptSlot empty;
    EXPECT_EQ(MonitorFunctions::CallMain(&empty, event), Status::BadPointer);
    EXPECT_EQ(MonitorFunctions::RemoveProcessData(&empty, 1), Status::BadPointer);
}

TEST_F(RansomwareScriptTest, HostFunctionsAnswerTheScript) {
    LogCapture capture;
    ASSERT_EQ(RansomwareMain::LoadScript(&slot_, Script(R"(
        function report()
          local first = lemit({v = lversion(), a = lversion(true), p = lproduct()})
          local total = lemit()
          local second = lemit(print)        -- packs as nil: not a map, ignored
          local third = lemit({1, 2})        -- an array: not a map, ignored
          lemit({n = total == first and second > first and third > second})
          return true
        end
        function unpackable() local t = {} for i = 1, 8 do t[i] = t end lemit(t) return true end)"),
                                         "1"),
              Status::Success);
    gEmitted.clear();
    bool result = false;
    ASSERT_EQ(slot_.instance->CallFunction("report", {}, &result, false), Status::Success)
        << slot_.instance->GetLastError();
    ASSERT_EQ(gEmitted.size(), 4u);
    Map versions = Message(0);
    std::string text;
    EXPECT_EQ(versions.GetString("v", &text), Status::Success);
    EXPECT_EQ(text, "1.2.0");
    EXPECT_EQ(versions.GetString("a", &text), Status::Success);
    EXPECT_EQ(text, GARDELIN_VERSION);
    EXPECT_EQ(versions.GetString("p", &text), Status::Success);
    EXPECT_EQ(text, "corvane");
    Map ignored;
    EXPECT_NE(RansomwareMessages::Parse(reinterpret_cast<const uint8_t*>(gEmitted[1].data()), gEmitted[1].size(),
                                        &ignored),
              Status::Success);
    EXPECT_NE(RansomwareMessages::Parse(reinterpret_cast<const uint8_t*>(gEmitted[2].data()), gEmitted[2].size(),
                                        &ignored),
              Status::Success);
    bool totals = false;
    EXPECT_EQ(Message(3).GetBool("n", &totals), Status::Success);
    EXPECT_TRUE(totals);

    // A value that cannot be packed is a Lua argument error of the call.
    EXPECT_EQ(slot_.instance->CallFunction("unpackable", {}, &result, false), Status::LuaFailure);
    EXPECT_NE(slot_.instance->GetLastError().find("bad argument #1 to 'lemit'"), std::string::npos)
        << slot_.instance->GetLastError();
}

TEST_F(RansomwareScriptTest, VerdictsAreReadAndMalformedOnesRefused) {
    auto parse = [](const std::string& expression, Map* out) {
        // Packs through a real interpreter, as "lemit" does.
        RansomwareScriptSlot slot;
        slot.onEmit = &RecordEmit;
        slot.emitContext = 77;
        gEmitted.clear();
        EXPECT_EQ(RansomwareMain::LoadScript(&slot, Script("function send() lemit(" + expression + ") return true end"),
                                             "1"),
                  Status::Success);
        gEmitted.clear();
        bool result = false;
        EXPECT_EQ(slot.instance->CallFunction("send", {}, &result, false), Status::Success);
        EXPECT_EQ(gEmitted.size(), 1u);
        return RansomwareMessages::Parse(reinterpret_cast<const uint8_t*>(gEmitted[0].data()), gEmitted[0].size(), out);
    };
    struct Case {
        const char* message;
        Status status;
        bool isAlert;
        int64_t pid;
    };
    const Case cases[] = {
        {"{is_alert = false, pid = 1234}", Status::Success, false, 1234},
        {"{is_alert = true, pid = 99, score = 0.9, beta_alert = false, alert_files = {{path = 'x'}}}", Status::Success,
         true, 99},
        {"{pid = 1234}", Status::NotFound, false, 0},
        {"{is_alert = 'yes', pid = 1}", Status::InvalidType, false, 0},
        {"{is_alert = true}", Status::NotFound, false, 0},
        {"{is_alert = true, pid = 'one'}", Status::InvalidType, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Map message;
        ASSERT_EQ(parse(c.message, &message), Status::Success);
        EXPECT_FALSE(RansomwareMessages::IsConfiguration(message));
        RansomwareMessages::Verdict verdict;
        EXPECT_EQ(RansomwareMessages::ReadVerdict(message, &verdict), c.status);
        if (c.status != Status::Success) continue;
        EXPECT_EQ(verdict.isAlert, c.isAlert);
        EXPECT_EQ(verdict.pid, c.pid);
        EXPECT_TRUE(verdict.betaAlert);  // forced on for every message of the script
    }
}

TEST_F(RansomwareScriptTest, ConfigurationMessagesBuildTheIgnoreRules) {
    auto read = [](const std::string& json, RansomwareMessages::Configuration* out) {
        Map message;
        EXPECT_EQ(message.Deserialize(json, ValueEncoding::Json), Status::Success);
        EXPECT_TRUE(RansomwareMessages::IsConfiguration(message));
        return RansomwareMessages::ReadConfiguration(message, out);
    };
    RansomwareMessages::Configuration configuration;
    ASSERT_EQ(read(R"({"clear_config": true, "threshold": 5, "regexes": ["/backups/", {"x": 1}, "\\.cache/"],
                       "strings": ["bak", "tmp"]})",
                   &configuration),
              Status::Success);
    EXPECT_EQ(configuration.threshold, 5.0);
    EXPECT_EQ(configuration.pathExpression, "(/backups/)|(\\.cache/)");
    EXPECT_EQ(configuration.patternCount, 2u);
    EXPECT_EQ(configuration.extensions, (std::unordered_set<std::u16string>{u"bak", u"tmp"}));
    Regex expression;
    ASSERT_EQ(expression.Compile(configuration.pathExpression.c_str(), Regex::kCaseless), Status::Success);
    std::vector<std::string> groups;
    EXPECT_EQ(expression.MatchSubstrings("/srv/BACKUPS/a.doc", 18, configuration.patternCount + 1, &groups),
              Status::Success);
    EXPECT_EQ(expression.MatchSubstrings("/home/user/a.doc", 16, configuration.patternCount + 1, &groups),
              Status::NotFound);

    // No patterns and no strings: nothing is ignored (no expression at all, not the empty
    // one that would match every path), and the extension set is emptied.
    for (const char* json : {R"({"clear_config": 1, "threshold": 1.5})",
                             R"({"clear_config": 1, "threshold": 1.5, "regexes": [], "strings": []})"}) {
        SCOPED_TRACE(json);
        ASSERT_EQ(read(json, &configuration), Status::Success);
        EXPECT_EQ(configuration.pathExpression, "");
        EXPECT_EQ(configuration.patternCount, 0u);
        EXPECT_TRUE(configuration.extensions.empty());
    }

    EXPECT_EQ(read(R"({"clear_config": 1})", &configuration), Status::NotFound);
    EXPECT_EQ(read(R"({"clear_config": 1, "threshold": "high"})", &configuration), Status::InvalidType);
}

TEST_F(RansomwareScriptTest, MemoryRuleCollectsThenReloads) {
    LogCapture capture;
    // main grows the interpreter to `target` KiB of live strings (128 KiB each); GarbageCollect drops
    // them when `release` is set, and fails when `fail` is set.
    const std::string script =
        "hold = {} target = 0 release = true fail = false collected = 0 chunk = string.rep('x', 131072)\n"
        "function main(e)\n"
        "  if e.processId == 0 then return true end\n"
        "  while collectgarbage('count') < target do hold[#hold + 1] = chunk .. #hold end\n"
        "  return true\n"
        "end\n"
        "function RemoveProcessData(pid) return true end\n"
        "function GarbageCollect()\n"
        "  if fail then error('no') end\n"
        "  collected = collected + 1\n"
        "  if release then hold = {} end\n"
        "  return true\n"
        "end\n"
        "function GetGlobals() return true end\n"
        "function set(t, r, f) target = t release = r == 1 fail = f == 1 return true end\n"
        "function wasCollected() return collected > 0 end\n";
    ASSERT_EQ(RansomwareMain::LoadScript(&slot_, script, "4.0.0"), Status::Success);
    RansomwareScriptEvent event;
    event.processId = 10;
    event.filePath = "/data/file.bin";

    auto configure = [&](int64_t targetKiB, int release, int fail) {
        auto arg = [](int64_t value) {
            auto a = MakeShared<LuaArgument>();
            a->kind = LuaArgument::Integer;
            a->integer = value;
            return a;
        };
        bool result = false;
        ASSERT_EQ(slot_.instance->CallFunction("set", {arg(targetKiB), arg(release), arg(fail)}, &result, false),
                  Status::Success);
    };
    auto collected = [&] {
        bool result = false;
        EXPECT_EQ(slot_.instance->CallFunction("wasCollected", {}, &result, false), Status::Success);
        return result;
    };

    // Below 45 MiB nothing happens.
    configure(10 * 1024, 1, 0);
    ASSERT_EQ(MonitorFunctions::CallMain(&slot_, event), Status::Success);
    EXPECT_FALSE(collected());

    // At 46 MiB GarbageCollect is asked, frees enough, and the instance stays.
    const LuaLib* first = slot_.instance.Get();
    configure(46 * 1024, 1, 0);
    ASSERT_EQ(MonitorFunctions::CallMain(&slot_, event), Status::Success);
    EXPECT_EQ(slot_.instance.Get(), first);
    EXPECT_TRUE(collected());

    // Still above 49 MiB after GarbageCollect: reloaded from the installed text.
    configure(49 * 1024 + 256, 0, 0);
    ASSERT_EQ(MonitorFunctions::CallMain(&slot_, event), Status::Success);
    EXPECT_NE(slot_.instance.Get(), first);
    EXPECT_EQ(slot_.version, "4.0.0");
    EXPECT_FALSE(collected());  // a fresh interpreter
    EXPECT_TRUE(capture.Contains("Ransomware reinitialization invoked due to memory usage (0): /data/file.bin"));

    // A failing GarbageCollect reloads too.
    const LuaLib* second = slot_.instance.Get();
    configure(46 * 1024, 1, 1);
    ASSERT_EQ(MonitorFunctions::CallMain(&slot_, event), Status::Success);
    EXPECT_NE(slot_.instance.Get(), second);
    EXPECT_TRUE(capture.Contains("Ransomware reinitialization invoked due to memory usage (-39): /data/file.bin"));
}

}  // namespace
}  // namespace gardelin
