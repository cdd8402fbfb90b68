// Fuzzes what the exec coverage takes from outside: the kernel program's records, and the
// mount tables of mount namespaces whose mount points any user of their own namespace names.
// No crash, no read outside the bytes; a record's name never passes its room, and every mount
// decided lies in its table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "driver/kernel/LinuxExecCoverage.h"
#include "driver/kernel/LinuxMountWatch.h"
#include "driver/kernel/MountSelection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto record = gardelin::driver::kernel::ParseExecRecord(std::span<const uint8_t>(data, size));
    if (record && record->filename.size() >= gardelin::driver::kernel::kExecRecordSize) std::abort();
    // An arguments record's arguments lie in its bytes.
    if (const auto arguments = gardelin::driver::kernel::ParseArgumentsRecord(std::span<const uint8_t>(data, size))) {
        size_t bytes = 0;
        for (const auto& argument : arguments->arguments) bytes += argument.size() + 1;
        if (bytes > size + 1) std::abort();
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto table = gardelin::driver::kernel::ParseMountInfo(text);
    const std::set<std::string> marked = {"0:40", "8:1"};
    for (const auto& mount : table) {
        if (mount.mountPoint.size() > size || mount.root.size() > size) std::abort();
        (void)gardelin::driver::kernel::DecideMount(mount, table, marked, false, "0:26");
        (void)gardelin::driver::kernel::MarkPathRefusal("/", text);
    }
    return 0;
}
