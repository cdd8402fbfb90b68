#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/WinApi.h"
#include "foundation/testing/LogCapture.h"
#include "platform/WinApi.h"

namespace gardelin {
namespace {

int AddOne(int value) {
    return value + 1;
}
int Twice(int value) {
    return value * 2;
}

using IntRoutine = int (*)(int);

// Each test registers its routines under a module name of its own: the platform table is
// process-wide and keeps what it is given.
void RegisterTestModule(const char* module) {
    ASSERT_TRUE(Platform::RegisterRoutine(module, "AddOne", reinterpret_cast<Platform::Routine>(&AddOne)));
    ASSERT_TRUE(Platform::RegisterRoutine(module, "Twice", reinterpret_cast<Platform::Routine>(&Twice)));
}

TEST(WinApi, ResolvesRegisteredRoutines) {
    RegisterTestModule("resolve-test.dll");
    SharedHandle<WinApi> api = WinApi::Instance();
    ASSERT_TRUE(api);
    EXPECT_EQ(api.Get(), WinApi::Instance().Get());

    IntRoutine addOne = nullptr;
    ASSERT_EQ(api->GetFunction("resolve-test.dll", "AddOne", &addOne), Status::Success);
    ASSERT_NE(addOne, nullptr);
    EXPECT_EQ(addOne(41), 42);

    Platform::Routine raw = nullptr;
    ASSERT_EQ(api->GetFunction("resolve-test.dll", "Twice", &raw), Status::Success);
    EXPECT_EQ(reinterpret_cast<IntRoutine>(raw)(21), 42);
}

TEST(WinApi, MissingRoutineIsQuietMissingModuleIsLogged) {
    RegisterTestModule("missing-test.dll");
    testing::LogCapture capture;
    WinApi api;

    IntRoutine routine = &AddOne;
    EXPECT_EQ(api.GetFunction("missing-test.dll", "NoSuchRoutine", &routine), Status::InvalidFunction);
    EXPECT_EQ(api.GetFunction("missing-test.dll", "addone", &routine), Status::InvalidFunction);
    EXPECT_EQ(routine, &AddOne);  // untouched on failure
    EXPECT_TRUE(capture.Lines().empty());

    EXPECT_EQ(api.GetFunction("no-such-module.dll", "AddOne", &routine), Status::InvalidModule);
    EXPECT_TRUE(capture.Contains("WinApi:"));
    EXPECT_TRUE(
        capture.Contains("Function returned error status (Invalid or unloadable module) because of "
                         "system status (126/The specified module could not be found.)"));
    EXPECT_EQ(routine, &AddOne);
}

TEST(WinApi, EmptyNamesAreRefused) {
    testing::LogCapture capture;
    WinApi api;
    Platform::Routine routine = nullptr;
    EXPECT_EQ(api.GetFunction("", "AddOne", &routine), Status::InvalidParameter);
    EXPECT_EQ(api.GetFunction("resolve-test.dll", "", &routine), Status::InvalidParameter);
    EXPECT_EQ(api.GetFunction(nullptr, "AddOne", &routine), Status::InvalidParameter);
    EXPECT_EQ(api.GetFunction("resolve-test.dll", nullptr, &routine), Status::InvalidParameter);
    EXPECT_EQ(api.GetFunction("resolve-test.dll", "AddOne", static_cast<Platform::Routine*>(nullptr)),
              Status::InvalidParameter);
    EXPECT_EQ(capture.Count("Function returned error status (Invalid parameter)"), 5u);
}

TEST(WinApi, EachModuleIsLoadedOnceAndFreedWithTheResolver) {
    RegisterTestModule("load-once.dll");
    {
        WinApi api;
        IntRoutine routine = nullptr;
        ASSERT_EQ(api.GetFunction("load-once.dll", "AddOne", &routine), Status::Success);
        ASSERT_EQ(api.GetFunction("load-once.dll", "Twice", &routine), Status::Success);
        EXPECT_EQ(api.GetFunction("load-once.dll", "Missing", &routine), Status::InvalidFunction);
        EXPECT_EQ(Platform::ModuleLoadCount("load-once.dll"), 1u);
    }
    EXPECT_EQ(Platform::ModuleLoadCount("load-once.dll"), 0u);
}

TEST(WinApi, ConcurrentFirstLookupsLoadTheModuleOnce) {
    RegisterTestModule("concurrent.dll");
    WinApi api;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                IntRoutine routine = nullptr;
                if (api.GetFunction("concurrent.dll", (i % 2) ? "AddOne" : "Twice", &routine) !=
                        Status::Success ||
                    routine == nullptr) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(Platform::ModuleLoadCount("concurrent.dll"), 1u);
}

}  // namespace
}  // namespace gardelin
