// PluginDirectory: the loaded plugins by name, and by destination alias.
//
// Names are unique and kept in ascending byte order, which is the order in which the core
// delivers to several plugins and unloads the ordinary ones. An alias ("send" is the only
// one in use) may stand for several plugins.
//
// Locking: one recursive lock. Every operation but Lock and Unlock requires that the
// calling thread holds it (Lock ... Unlock, or a DirectoryLock guard) and otherwise returns
// -37 (UnexpectedFailure) without touching anything. The core holds it while it calls a
// plugin; a plugin's handler may send messages, which takes the core's own lock inside it,
// never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "host/Plugin.h"

namespace gardelin {

class PluginDirectory {
public:
    // Register types.
    static constexpr uint32_t kByName = 1;
    static constexpr uint32_t kByAlias = 2;

    using PluginMap = std::map<std::string, SharedHandle<Plugin>>;

    PluginDirectory() = default;
    PluginDirectory(const PluginDirectory&) = delete;
    PluginDirectory& operator=(const PluginDirectory&) = delete;

    void Lock();
    // Without a matching Lock by this thread: logs -37 (UnexpectedFailure) and does nothing.
    void Unlock();

    // The names in ascending order (out replaced).
    Status ListNames(std::vector<std::string>* out) const;

    // flags kByName: the plugin registered under the name; kByAlias: every plugin
    // registered under the name as an alias. Each plugin at most once, keyed by its own
    // name, added to *out. -7 (NotFound) when nothing was added.
    Status Find(const std::string& name, PluginMap* out, uint32_t flags) const;

    // kByName: under the plugin's own name (which `name` must equal); kByAlias: under an
    // alias that differs from it. -37 (UnexpectedFailure) for another type, an empty plugin
    // name or a mismatch; -21 (AlreadyExists) when a plugin of that name is already registered
    // under the name or alias.
    Status Register(const std::string& name, const SharedHandle<Plugin>& plugin, uint32_t type);

    // kByName removes the name entry; kByAlias removes every alias entry of the plugin named
    // `name` whose alias equals `alias` (an empty alias matches any). -7 (NotFound) when
    // nothing went.
    Status Unregister(const std::string& name, const std::string& alias, uint32_t flags);

    // A new record for the entry points, its context named by the name entry point and
    // pointing at the core. Empty (-2 (InvalidParameter), logged) when an entry point or the
    // core is missing, or the name entry point gives null.
    static SharedHandle<Plugin> CreatePlugin(const PluginEntryPoints& entryPoints, Core* core);

    // The current lock depth (for tests and diagnostics).
    uint32_t Depth() const { return depth_.load(); }

private:
    bool HeldByCaller() const;

    mutable RecursiveMutex lock_;
    std::atomic<uint32_t> depth_{0};
    std::atomic<std::thread::id> owner_{};
    std::map<std::string, SharedHandle<Plugin>> names_;
    std::multimap<std::string, SharedHandle<Plugin>> aliases_;
};

// Holds the directory's lock for a scope.
class DirectoryLock {
public:
    explicit DirectoryLock(PluginDirectory& directory) : directory_(directory) { directory_.Lock(); }
    ~DirectoryLock() { directory_.Unlock(); }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    PluginDirectory& directory_;
};

}  // namespace gardelin
