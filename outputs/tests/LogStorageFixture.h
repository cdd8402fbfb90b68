// What the document log's storage and key-record tests share: record ids and bodies, a
// walk's collector, a fixed wall clock, directory listings, files made unopenable, and the
// fixture of a private root with a machine id and a state directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "datamodel/DocumentContext.h"
#include "foundation/testing/FileAccessDropped.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "outputs/LogKeys.h"
#include "outputs/LogStorage.h"
#include "platform/Clock.h"
#include "platform/Paths.h"

namespace gardelin::logtest {

namespace fs = std::filesystem;
using testing::Eventually;

inline std::string Id(int n) {
    char id[32];
    std::snprintf(id, sizeof id, "doc-%020d", n);
    return std::string(id, 24);
}

inline std::string Body(int n) {
    return "{\"event\":{\"sequence\":" + std::to_string(n) + "}}";
}

inline Status CollectIds(const uint8_t*, uint32_t length, uint32_t, uint32_t, uint32_t, const char* id, int*,
                         void* context) {
    if (length != 0) static_cast<std::vector<std::string>*>(context)->push_back(std::string(id, 24));
    return Status::Success;
}

inline int64_t gWallNs = 0;
inline int64_t FixedWall() {
    return gWallNs;
}

inline std::vector<std::string> Names(const std::string& directory) {
    std::vector<std::string> names;
    if (!fs::exists(directory)) return names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using testing::FileAccessDropped;

// Makes the files unopenable for a thread without file-access capabilities, and gives them
// back their mode when it goes.
class Unopenable {
public:
    explicit Unopenable(std::vector<std::string> paths) : paths_(std::move(paths)) {
        for (const std::string& path : paths_) fs::permissions(path, fs::perms::none);
    }
    ~Unopenable() {
        for (const std::string& path : paths_) {
            std::error_code ignored;
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ignored);
        }
    }
    Unopenable(const Unopenable&) = delete;
    Unopenable& operator=(const Unopenable&) = delete;

private:
    std::vector<std::string> paths_;
};

inline std::vector<std::string> StorePaths(const std::string& directory) {
    std::vector<std::string> paths;
    for (const std::string& name : Names(directory)) {
        if (name.rfind("documents-2", 0) == 0) paths.push_back(directory + "/" + name);
    }
    return paths;
}

// A private root with a machine id (the system record's file key comes from it), a
// state directory for the key records and the stores, and a fixed wall clock.
class LogStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.Path();
        Platform::SetRoot(root_);
        fs::create_directories(root_ + "/etc");
        std::ofstream(root_ + "/etc/machine-id") << "00112233445566778899aabbccddeeff\n";
        state_ = root_ + "/state";
        fs::create_directories(state_);
        gWallNs = 1714558332LL * 1000000000LL;  // 2024-05-01T10:12:12Z
        Platform::SetWallClock(FixedWall);
        DocumentContext::SetHostId("");
    }
    void TearDown() override {
        Platform::SetWallClock(nullptr);
        Platform::SetRoot("");
        DocumentContext::SetHostId("");
    }

    LogKeys LoadKeys(Status expected = Status::Success, LogKeysOptions options = {}) {
        LogKeys keys(options);
        keys.SetDirectory(Unicode(state_));
        EXPECT_EQ(keys.Load(), expected);
        return keys;
    }

    void Open(LogStorage& storage, const LogKeys& keys,
              uint64_t maxTotal = LogStorageOptions::kDefaultMaxTotalSize) {
        LogStorageOptions options;
        options.maxTotalSize = maxTotal;
        ASSERT_EQ(storage.Open(Unicode(state_), keys, options), Status::Success);
    }

    void Append(LogStorage& storage, int n) {
        const std::string body = Body(n);
        ASSERT_EQ(storage.Append(body.data(), body.size(), 2, 0, Id(n)), Status::Success);
    }

    // A run of the log that stores one record and ends.
    void StoreOneRecord(const LogKeys& keys, int n) {
        LogStorage storage;
        Open(storage, keys);
        Append(storage, n);
        ASSERT_EQ(storage.Close(), Status::Success);
    }

    std::vector<std::string> Walk(LogStorage& storage, Status expected = Status::Success) {
        std::vector<std::string> ids;
        EXPECT_EQ(storage.ForEachRecord(CollectIds, &ids), expected);
        return ids;
    }

    testing::TempDir temp_{"logstorage"};
    std::string root_;
    std::string state_;
};

}  // namespace gardelin::logtest
