#include "foundation/DevicePaths.h"

#include <new>

#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "platform/DosDevices.h"
#include "platform/LastError.h"

namespace gardelin::Processes {
namespace {

constexpr char kLogSource[] = "Processes";

constexpr uint32_t kInitialUnits = 64;
// The longest answer a device name can have (a UNICODE_STRING's limit); a namespace that
// asks for more is passed over instead of growing the buffer without end.
constexpr uint32_t kMaxUnits = 32768;

}  // namespace

bool StartsWithNoCase(const std::u16string& text, const char* prefix) {
    size_t i = 0;
    for (; prefix[i] != 0; ++i) {
        if (i >= text.size()) return false;
        char16_t a = text[i];
        char16_t b = static_cast<char16_t>(static_cast<unsigned char>(prefix[i]));
        if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
        if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b + 32);
        if (a != b) return false;
    }
    return true;
}

Status NtPathToDosPath(std::u16string in, std::u16string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    try {
        if (StartsWithNoCase(in, "\\SystemRoot\\")) {
            std::u16string expanded;
            const Status status = Strings::ExpandEnvironment(u"%SYSTEMROOT%\\" + in.substr(12), &expanded);
            if (status != Status::Success) return GLOG_FAIL(status);
            *out = std::move(expanded);
            return Status::Success;
        }
        if (!in.empty() && in[0] == u'/') {
            *out = std::move(in);
            return Status::Success;
        }
        if (in.compare(0, 8, u"\\Device\\") != 0) return GLOG_FAIL(Status::InvalidParameter);

        const size_t slash = in.find(u'\\', 8);
        const std::u16string device = in.substr(0, slash);
        std::u16string buffer;
        for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
            const std::u16string drive{letter, u':'};
            uint32_t units = kInitialUnits;
            uint32_t written = 0;
            Platform::ErrorCode error;
            for (;;) {
                buffer.assign(units, u'\0');
                written = Platform::DosDevices::Query(drive, buffer.data(), units, &error);
                if (written != 0 || error != Platform::kErrorInsufficientBuffer || units >= kMaxUnits) break;
                units *= 2;
            }
            if (written == 0) continue;
            if (device == std::u16string(buffer.data())) {
                std::u16string result = drive;
                if (slash != std::u16string::npos) result.append(in, slash, std::u16string::npos);
                *out = std::move(result);
                return Status::Success;
            }
        }
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return GLOG_FAIL(Status::NotFound);
}

}  // namespace gardelin::Processes
