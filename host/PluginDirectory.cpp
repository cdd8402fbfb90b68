#include "host/PluginDirectory.h"

#include "foundation/Logging.h"

namespace gardelin {
namespace {
constexpr char kLogSource[] = "PluginDirectory";
}  // namespace

void PluginDirectory::Lock() {
    lock_.Lock();
    if (depth_.fetch_add(1) == 0) owner_.store(std::this_thread::get_id());
}

void PluginDirectory::Unlock() {
    if (!HeldByCaller()) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return;
    }
    if (depth_.fetch_sub(1) == 1) owner_.store(std::thread::id());
    lock_.Unlock();
}

bool PluginDirectory::HeldByCaller() const {
    // The depth alone would let another thread pass while the owner holds the lock.
    return depth_.load() > 0 && owner_.load() == std::this_thread::get_id();
}

Status PluginDirectory::ListNames(std::vector<std::string>* out) const {
    if (!HeldByCaller() || out == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    out->clear();
    out->reserve(names_.size());
    for (const auto& entry : names_) out->push_back(entry.first);
    return Status::Success;
}

Status PluginDirectory::Find(const std::string& name, PluginMap* out, uint32_t flags) const {
    if (!HeldByCaller() || out == nullptr) return GLOG_FAIL(Status::UnexpectedFailure);
    bool added = false;
    if ((flags & kByName) != 0) {
        auto found = names_.find(name);
        if (found != names_.end()) {
            (*out)[found->first] = found->second;
            added = true;
        }
    }
    if ((flags & kByAlias) != 0) {
        auto range = aliases_.equal_range(name);
        for (auto it = range.first; it != range.second; ++it) {
            (*out)[it->second->Name()] = it->second;
            added = true;
        }
    }
    return added ? Status::Success : Status::NotFound;
}

Status PluginDirectory::Register(const std::string& name, const SharedHandle<Plugin>& plugin, uint32_t type) {
    if (!HeldByCaller() || !plugin || plugin->Name().empty()) return GLOG_FAIL(Status::UnexpectedFailure);
    if (type == kByName) {
        if (name != plugin->Name()) return GLOG_FAIL(Status::UnexpectedFailure);
        if (names_.count(name) != 0) return GLOG_FAIL(Status::AlreadyExists);
        names_.emplace(name, plugin);
        return Status::Success;
    }
    if (type == kByAlias) {
        if (name == plugin->Name()) return GLOG_FAIL(Status::UnexpectedFailure);
        auto range = aliases_.equal_range(name);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second->Name() == plugin->Name()) return GLOG_FAIL(Status::AlreadyExists);
        }
        aliases_.emplace(name, plugin);
        return Status::Success;
    }
    return GLOG_FAIL(Status::UnexpectedFailure);
}

Status PluginDirectory::Unregister(const std::string& name, const std::string& alias, uint32_t flags) {
    if (!HeldByCaller()) return GLOG_FAIL(Status::UnexpectedFailure);
    bool removed = false;
    if ((flags & kByName) != 0) removed = names_.erase(name) != 0;
    if ((flags & kByAlias) != 0) {
        for (auto it = aliases_.begin(); it != aliases_.end();) {
            if (it->second->Name() == name && (alias.empty() || it->first == alias)) {
                it = aliases_.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
    }
    if (!removed) return GLOG_FAIL(Status::NotFound);
    return Status::Success;
}

SharedHandle<Plugin> PluginDirectory::CreatePlugin(const PluginEntryPoints& entryPoints, Core* core) {
    if (!entryPoints.IsComplete() || core == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return {};
    }
    const char* name = entryPoints.name();
    if (name == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return {};
    }
    SharedHandle<Plugin> plugin(new (std::nothrow) Plugin(entryPoints));
    if (!plugin) {
        GLOG_STATUS(Status::OutOfMemory);
        return {};
    }
    plugin->context.name = name;
    plugin->context.core = core;
    return plugin;
}

}  // namespace gardelin
