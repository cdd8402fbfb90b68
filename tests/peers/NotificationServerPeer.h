// A desktop notification service for tests: a private session bus (dbus-daemon of its own,
// listening on <directory>/bus and open to every local user) with a server of
// org.freedesktop.Notifications on it that records every notification and answers each as
// the test scripts: a click (the default action), another action, a dismissal, a close by a
// call, an expiry, a close for another reason, or nothing at all.
//
// Threads: one thread serves the bus; the queries and SetAnswer may be called from any
// thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct DBusConnection;
struct DBusMessage;

namespace gardelin::testing {

class NotificationServerPeer {
public:
    enum class Answer { Click, Action, Dismiss, CloseByCall, Expire, OtherReason, Silence };

    struct Notification {
        uint32_t id = 0;
        std::string appName;
        std::string appIcon;
        std::string summary;
        std::string body;
        // The "image-path" hint; empty when absent.
        std::string imagePath;
        std::vector<std::string> actions;
        int32_t expireTimeout = 0;
        // The user of the process that sent it, as the bus knows it.
        uint32_t senderUid = 0xFFFFFFFFu;
    };

    // The bus is made in `directory`, which other users must be able to enter.
    explicit NotificationServerPeer(std::string directory);
    ~NotificationServerPeer();
    NotificationServerPeer(const NotificationServerPeer&) = delete;
    NotificationServerPeer& operator=(const NotificationServerPeer&) = delete;

    // Starts the bus and the service; false with the reason in *error.
    bool Start(std::string* error);
    void Stop();

    // "unix:path=<directory>/bus".
    std::string Address() const;
    // How every following notification is answered (Click until set).
    void SetAnswer(Answer answer);
    std::vector<Notification> Notifications() const;
    // True once at least `count` notifications arrived within the limit.
    bool WaitForNotifications(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    void Serve();
    void HandleNotify(DBusMessage* call);

    std::string directory_;
    pid_t daemon_ = -1;
    DBusConnection* connection_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};

    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    Answer answer_ = Answer::Click;
    std::vector<Notification> notifications_;
    uint32_t nextId_ = 1;
};

}  // namespace gardelin::testing
