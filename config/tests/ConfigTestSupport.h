// Helpers of the configuration tests: policies written inline as YAML, documents as JSON, the
// recorded actions of a policy response, and a private system root.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "config/Response.h"
#include "datamodel/Map.h"
#include "datamodel/YamlLib.h"
#include "foundation/Buffer.h"
#include "foundation/testing/TempDir.h"
#include "platform/Paths.h"

namespace gardelin::testing {

// The policy document of a YAML text; fails the test when the text does not load.
inline void LoadPolicy(const std::string& yaml, Map* document) {
    ASSERT_EQ(YamlLib::LoadBuffer(Buffer(std::string_view(yaml)), *document), Status::Success) << yaml;
}

struct RecordedAction {
    bool found = false;
    std::string status;
    std::string message;
};

// The map of a JSON text; fails the test when the text does not parse.
inline Map ParseJson(const std::string& json) {
    Map map;
    EXPECT_EQ(map.FromJson(json), Status::Success) << json;
    return map;
}

// The entry of one action ("load_config", ...) in a policy response.
inline RecordedAction FindAction(const Map& response, const std::string& name) {
    RecordedAction action;
    Vector* actions = nullptr;
    if (response.GetVector("actions", &actions) != Status::Success) return action;
    for (size_t i = 0; i < actions->Size(); ++i) {
        Map entry;
        std::string entryName;
        if (actions->GetMapAt(i, &entry) != Status::Success) continue;
        if (entry.GetString("name", &entryName) != Status::Success || entryName != name) continue;
        action.found = true;
        (void)entry.GetString("status", &action.status);
        (void)entry.GetString("message", &action.message);
    }
    return action;
}

inline RecordedAction FindAction(const Map& response, int32_t code) {
    return FindAction(response, Response::ActionName(code));
}

// A fresh directory set as the system root for the test's lifetime: no root certificates,
// no installation.
class PrivateRoot {
public:
    PrivateRoot() : directory_("config"), path_(directory_.Path()) { Platform::SetRoot(path_); }
    ~PrivateRoot() { Platform::SetRoot(""); }
    PrivateRoot(const PrivateRoot&) = delete;
    PrivateRoot& operator=(const PrivateRoot&) = delete;

    const std::string& Path() const { return path_; }

private:
    TempDir directory_;
    std::string path_;
};

}  // namespace gardelin::testing
