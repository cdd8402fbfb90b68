#include "platform/WindowsVersion.h"

#include <atomic>
#include <tuple>

namespace gardelin::Platform {
namespace {

std::atomic<uint32_t> currentMajor{10};
std::atomic<uint32_t> currentMinor{0};
std::atomic<uint32_t> currentServicePack{0};
std::atomic<uint32_t> currentBuild{WindowsVersion{}.buildNumber};

std::tuple<uint32_t, uint32_t, uint32_t> Current() noexcept {
    return {currentMajor.load(std::memory_order_relaxed), currentMinor.load(std::memory_order_relaxed),
            currentServicePack.load(std::memory_order_relaxed)};
}

}  // namespace

WindowsVersion GetWindowsVersion() noexcept {
    const auto [major, minor, servicePack] = Current();
    return WindowsVersion{major, minor, servicePack, currentBuild.load(std::memory_order_relaxed)};
}

void SetWindowsVersion(const WindowsVersion& version) noexcept {
    currentMajor.store(version.major, std::memory_order_relaxed);
    currentMinor.store(version.minor, std::memory_order_relaxed);
    currentServicePack.store(version.servicePackMajor, std::memory_order_relaxed);
    currentBuild.store(version.buildNumber, std::memory_order_relaxed);
}

void ResetWindowsVersion() noexcept {
    SetWindowsVersion(WindowsVersion{});
}

bool IsVersionOrGreater(uint32_t major, uint32_t minor, uint32_t servicePackMajor) noexcept {
    return Current() >= std::make_tuple(major, minor, servicePackMajor);
}

bool IsVersionOrLess(uint32_t major, uint32_t minor, uint32_t servicePackMajor) noexcept {
    return Current() <= std::make_tuple(major, minor, servicePackMajor);
}

}  // namespace gardelin::Platform
