#include "foundation/RegistryApi.h"

#include <string>

#include "foundation/Logging.h"
#include "foundation/Strings.h"

namespace gardelin::RegistryApi {

namespace {

constexpr char kLogSource[] = "RegistryApi";

namespace Reg = Platform::Registry;

// KEY_READ | KEY_WRITE | KEY_WOW64_64KEY.
constexpr uint32_t kReadWriteAccess = 0x2011F;

// Stores the registry's error code as the system status and yields the status, for the
// caller to log.
Status RegistryFailure(Platform::ErrorCode code) {
    SystemStatus::Set(code);
    return Status::ExternalFailure;
}

}  // namespace

Status DeleteKeyTree(RegistryKey root, const char16_t* subKey) {
    if (root == 0 || root == static_cast<RegistryKey>(-1) || subKey == nullptr) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    const std::u16string wideSubKey(subKey);
    std::string name;
    if (Strings::WideToUtf8(wideSubKey, &name) != Status::Success) {
        return GLOG_FAIL(RegistryFailure(Platform::kErrorInvalidName));
    }

    if (Reg::DeleteKey(root, name) == 0) return Status::Success;

    RegistryKey key = 0;
    Platform::ErrorCode code = Reg::OpenKey(root, name, kReadWriteAccess, &key);
    if (code == Platform::kErrorFileNotFound) return Status::Success;
    if (code != 0) return GLOG_FAIL(RegistryFailure(code));

    const std::u16string prefix = wideSubKey + u"\\";
    std::string previous;
    std::string child;
    while (Reg::EnumKey(key, 0, &child) == 0) {
        // Each pass deletes the first sub key, so seeing the same one again means its delete
        // said yes and left it in place: another pass would do the same for ever.
        if (!previous.empty() && Strings::EqualsNoCase(previous, child)) {
            GLOG(Logging::Trace, "Sub key %s was reported deleted but is still present", child.c_str());
            (void)Reg::CloseKey(key);
            return GLOG_FAIL(RegistryFailure(Platform::kErrorAccessDenied));
        }
        std::u16string wideChild;
        if (Strings::Utf8ToWide(child, &wideChild) != Status::Success) {
            (void)Reg::CloseKey(key);
            return GLOG_FAIL(RegistryFailure(Platform::kErrorInvalidName));
        }
        const std::u16string childPath = prefix + wideChild;
        const Status status = DeleteKeyTree(root, childPath.c_str());
        if (status != Status::Success) {
            (void)Reg::CloseKey(key);
            return GLOG_FAIL(status);
        }
        previous = child;
    }
    (void)Reg::CloseKey(key);

    code = Reg::DeleteKey(root, name);
    if (code != 0) return GLOG_FAIL(RegistryFailure(code));
    return Status::Success;
}

}  // namespace gardelin::RegistryApi
