// Shared pieces of the quarantine tests: a tmpfs volume in a private mount namespace, a
// volume locator that knows it, files with chosen owners and modes, and alert documents.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "datamodel/Map.h"
#include "foundation/Hash.h"
#include "foundation/testing/Files.h"
#include "protection/QuarantineManager.h"

namespace gardelin::testing {

// Moves the calling thread, and every thread it starts later, into a mount namespace of its
// own whose mounts never propagate back, so test volumes stay invisible to the rest of the
// machine. Done once; true when the namespace is private.
inline bool EnterPrivateMountNamespace() {
    static const bool entered = [] {
        if (::unshare(CLONE_NEWNS) != 0) return false;
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return entered;
}

// The test's own mount points alone. The machine's volumes were listed too ("/" first), so
// every restore pass read the machine's real quarantine: entries another installation left in
// /.oquarantine (sealed under its key) failed the tests, and a test could restore or change
// what it never made.
class TestVolumes : public QuarantineVolumes {
public:
    explicit TestVolumes(std::vector<std::string> roots) : roots_(std::move(roots)) {}
    Status ListVolumeRoots(std::vector<Unicode>* out) override {
        for (const auto& root : roots_) out->push_back(Unicode(root));
        return Status::Success;
    }

private:
    std::vector<std::string> roots_;
};

inline FileHashes HashesOf(const std::string& content) {
    FileHashes hashes;
    (void)Hash::HashBuffer(content.data(), content.size(), &hashes, true, true, true);
    return hashes;
}

// Event ids are 24 characters: the test's name for an alert, padded.
inline std::string AlertId(std::string name) {
    name.resize(24, '0');
    return name;
}

// A malware alert as file scoring hands it over, with the id AlertId(name).
inline SharedHandle<Map> MalwareAlert(const std::string& name, const std::string& path, const FileHashes& hashes) {
    const std::string id = AlertId(name);
    SharedHandle<Map> alert = Map::Create().Cast<Map>();
    const std::string json = R"({"@timestamp":"2026-01-01T00:00:00Z","event":{"id":")" + id +
                             R"(","kind":"alert","action":"execution"},"data_stream":{"dataset":"gardelin.alerts",)"
                             R"("type":"logs","namespace":"default"},"message":"Malware Prevention Alert",)"
                             R"("file":{"name":"x","path":"","hash":{"sha256":")" +
                             hashes.sha256 + R"(","sha1":")" + hashes.sha1 + R"(","md5":")" + hashes.md5 +
                             R"("},"Ext":{"malware_classification":{"score":0.99}}}})";
    (void)alert->FromJson(json);
    Map file;
    (void)alert->GetMap("file", &file);
    (void)file.SetString("path", path);
    return alert;
}

}  // namespace gardelin::testing
