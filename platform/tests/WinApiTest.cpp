#include <gtest/gtest.h>

#include "platform/LastError.h"
#include "platform/WinApi.h"

namespace gardelin::Platform {
namespace {

int One() {
    return 1;
}
int Two() {
    return 2;
}

Routine AsRoutine(int (*function)()) {
    return reinterpret_cast<Routine>(function);
}

TEST(WinApiTable, ModulesMatchWithoutCaseRoutinesExactly) {
    ASSERT_TRUE(RegisterRoutine("Table-Case.DLL", "RoutineOne", AsRoutine(&One)));
    ModuleHandle module = LoadModule("table-case.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(LoadModule("TABLE-CASE.dll"), module);
    EXPECT_EQ(ModuleLoadCount("Table-Case.dll"), 2u);

    EXPECT_EQ(GetRoutine(module, "RoutineOne"), AsRoutine(&One));
    SetLastError(kErrorSuccess);
    EXPECT_EQ(GetRoutine(module, "routineone"), nullptr);
    EXPECT_EQ(GetLastError(), kErrorProcNotFound);

    EXPECT_TRUE(FreeModule(module));
    EXPECT_TRUE(FreeModule(module));
    EXPECT_FALSE(FreeModule(module));  // freed more often than loaded
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_EQ(ModuleLoadCount("table-case.dll"), 0u);
}

TEST(WinApiTable, RegistrationKeepsTheFirstRoutine) {
    EXPECT_TRUE(RegisterRoutine("table-dup.dll", "Routine", AsRoutine(&One)));
    EXPECT_TRUE(RegisterRoutine("table-dup.dll", "Routine", AsRoutine(&One)));
    EXPECT_FALSE(RegisterRoutine("TABLE-DUP.dll", "Routine", AsRoutine(&Two)));
    EXPECT_TRUE(RegisterRoutine("table-dup.dll", "Other", AsRoutine(&Two)));
    ModuleHandle module = LoadModule("table-dup.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(GetRoutine(module, "Routine"))(), 1);
    EXPECT_EQ(reinterpret_cast<int (*)()>(GetRoutine(module, "Other"))(), 2);
    EXPECT_TRUE(FreeModule(module));
}

TEST(WinApiTable, FailuresSetTheLastError) {
    const struct {
        const char* module;
        const char* name;
        Routine routine;
    } refused[] = {{nullptr, "R", AsRoutine(&One)},
                   {"", "R", AsRoutine(&One)},
                   {"m.dll", nullptr, AsRoutine(&One)},
                   {"m.dll", "", AsRoutine(&One)},
                   {"m.dll", "R", nullptr}};
    for (const auto& r : refused) {
        SetLastError(kErrorSuccess);
        EXPECT_FALSE(RegisterRoutine(r.module, r.name, r.routine));
        EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    }
    EXPECT_EQ(LoadModule("m.dll"), nullptr);  // nothing was registered under it
    EXPECT_EQ(GetLastError(), kErrorModNotFound);
    EXPECT_EQ(LoadModule(""), nullptr);
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    EXPECT_EQ(GetRoutine(nullptr, "R"), nullptr);
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_FALSE(FreeModule(nullptr));
    EXPECT_EQ(ModuleLoadCount("no-such.dll"), 0u);
    // Nothing is ever loaded from disk, whatever the name.
    EXPECT_EQ(LoadModule("libc.so.6"), nullptr);
    EXPECT_EQ(LoadModule("/lib/x86_64-linux-gnu/libc.so.6"), nullptr);
}

}  // namespace
}  // namespace gardelin::Platform
