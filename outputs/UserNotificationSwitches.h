// The switches of the end-user notification that other components set (the QA options of
// the policy): single words, written on the thread that applies a policy and read by the
// notification on its own threads.
#pragma once

#include <atomic>

namespace gardelin::EndUserNotification {

namespace Internal {
inline std::atomic<bool>& ForceUserActionPopupWord() {
    static std::atomic<bool> word{false};
    return word;
}
}  // namespace Internal

// Forces the user-action popup of the end-user notification (off at start).
inline void SetForceUserActionPopup(bool force) {
    Internal::ForceUserActionPopupWord().store(force, std::memory_order_relaxed);
}

inline bool IsUserActionPopupForced() {
    return Internal::ForceUserActionPopupWord().load(std::memory_order_relaxed);
}

}  // namespace gardelin::EndUserNotification
