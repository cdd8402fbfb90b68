// Fuzzes the agent's side of the driver's event records: the intake that decodes a record
// for the kernel-event queue, and the builders that turn a decoded record into its event.
//
// The first input byte picks the record type (file change asynchronous and synchronous,
// process exit and creation, registry, image load, network, volume, several starts'
// arguments); the rest is the record from its byte 4 on (cut or zero-padded to the 6,016
// bytes), so the fuzzer steers every field and count. The intake's queue never runs, so it
// reads no file a record names, and process builds are synchronous, so no image is hashed:
// the paths are the fuzzer's.
// The checks: no crash, no leak, a builder's event is of its kind, and its document renders.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "collection/EventsState.h"
#include "collection/KernelEventQueue.h"
#include "collection/KernelEvents.h"
#include "datamodel/Event.h"
#include "driver/wire/KernelMessage.h"
#include "foundation/Logging.h"
#include "platform/ByteReader.h"

namespace gardelin {
namespace {

using driver::KernelMessageType;

void Check(bool condition) {
    if (!condition) std::abort();
}

constexpr KernelMessageType kTypes[] = {
    KernelMessageType::AsyncMsgFileModified, KernelMessageType::SyncMsgFileModified,
    KernelMessageType::AsyncMsgProcess,      KernelMessageType::SyncMsgProcessCreation,
    KernelMessageType::AsyncMsgRegistry,     KernelMessageType::AsyncMsgImageLoad,
    KernelMessageType::AsyncMsgNetwork,      KernelMessageType::AsyncMsgVolume,
    KernelMessageType::AsyncMsgProcessArguments,
};

template <typename Record, typename Build>
void BuildFrom(std::span<const uint8_t> message, EventType expected, Build build) {
    Record record;
    if (!driver::DecodeKernelMessage(message, &record)) return;
    SharedHandle<Event> event;
    bool push = false;
    (void)build(record, &event, &push);
    if (event.IsEmpty()) {
        Check(!push);
        return;
    }
    Check(event->Type() == expected);
    std::string json;
    (void)event->ToJson(&json);
}

}  // namespace
}  // namespace gardelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace gardelin;
    if (size == 0) return 0;
    const KernelMessageType type = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
    std::vector<uint8_t> message(driver::kKernelMessageSize, 0);
    const size_t body = std::min(size - 1, message.size() - sizeof(uint32_t));
    std::memcpy(message.data() + sizeof(uint32_t), data + 1, body);
    std::span<uint8_t> bytes(message);
    ByteWriter(bytes.subspan(0, sizeof(uint32_t))).WriteU32(static_cast<uint32_t>(type));
    // The intake: a queue that never runs decodes each record, then refuses it.
    static KernelEventQueue* queue = new KernelEventQueue();
    Kernel::OnKernelMessage(message, queue);

    const uint64_t time = 133'000'000'000'000'000ULL;
    switch (type) {
        case KernelMessageType::AsyncMsgFileModified:
        case KernelMessageType::SyncMsgFileModified:
            BuildFrom<driver::FileModifiedRecord>(
                message, EventType::File, [&](const auto& r, auto* out, bool* push) {
                    const ModifiedFileData unread;
                    return Kernel::BuildFileEvent(time, &r, &unread, out, push);
                });
            break;
        case KernelMessageType::AsyncMsgProcess:
        case KernelMessageType::SyncMsgProcessCreation:
            BuildFrom<driver::ProcessRecord>(message, EventType::Process,
                                             [&](const auto& r, auto* out, bool* push) {
                                                 return Kernel::BuildProcessEvent(time, &r, out, push, true);
                                             });
            break;
        case KernelMessageType::AsyncMsgRegistry:
            BuildFrom<driver::RegistryRecord>(message, EventType::Registry,
                                              [&](const auto& r, auto* out, bool* push) {
                                                  return Kernel::BuildRegistryEvent(time, &r, out, push);
                                              });
            break;
        case KernelMessageType::AsyncMsgImageLoad:
            BuildFrom<driver::ImageLoadRecord>(message, EventType::ImageLoad,
                                               [&](const auto& r, auto* out, bool* push) {
                                                   return Kernel::BuildImageLoadEvent(time, &r, out, push);
                                               });
            break;
        case KernelMessageType::AsyncMsgNetwork:
            BuildFrom<driver::NetworkRecord>(message, EventType::Network,
                                             [&](const auto& r, auto* out, bool* push) {
                                                 return Kernel::BuildNetworkEvent(time, &r, out, push);
                                             });
            break;
        case KernelMessageType::AsyncMsgVolume:
            BuildFrom<driver::VolumeRecord>(message, EventType::RemovableDevice,
                                            [&](const auto& r, auto* out, bool* push) {
                                                return Kernel::BuildRemovableDeviceEvent(time, &r, out, push);
                                            });
            break;
        default: break;
    }
    // Image loads of unknown processes wait in the delayed queue: emptied, so a long run
    // stays within its memory.
    EventsState& state = Events::State();
    MutexGuard guard(state.delayedLock);
    state.delayed.clear();
    return 0;
}
