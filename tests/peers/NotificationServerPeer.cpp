#include "tests/peers/NotificationServerPeer.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <utility>

#include "platform/Descriptor.h"

namespace gardelin::testing {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";

void AppendString(DBusMessageIter* iter, const char* text) {
    dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &text);
}

std::string ReadString(DBusMessageIter* iter) {
    const char* text = "";
    if (dbus_message_iter_get_arg_type(iter) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(iter, &text);
    dbus_message_iter_next(iter);
    return text;
}

void SendSignal(DBusConnection* connection, const char* member, uint32_t id, const char* key,
                uint32_t reason) {
    DBusMessage* signal = dbus_message_new_signal(kPath, kInterface, member);
    DBusMessageIter args;
    dbus_message_iter_init_append(signal, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &id);
    if (key != nullptr) {
        AppendString(&args, key);
    } else {
        dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &reason);
    }
    dbus_connection_send(connection, signal, nullptr);
    dbus_message_unref(signal);
}

}  // namespace

NotificationServerPeer::NotificationServerPeer(std::string directory) : directory_(std::move(directory)) {}

NotificationServerPeer::~NotificationServerPeer() {
    Stop();
}

std::string NotificationServerPeer::Address() const {
    return "unix:path=" + directory_ + "/bus";
}

bool NotificationServerPeer::Start(std::string* error) {
    dbus_threads_init_default();
    const std::string config = directory_ + "/bus.conf";
    {
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n"
            << "  <listen>" << Address() << "</listen>\n"
            << "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
        if (!out) {
            *error = "cannot write " + config;
            return false;
        }
    }
    Platform::Descriptor readyRead, readyWrite;
    if (!Platform::OpenPipe(&readyRead, &readyWrite, 0)) {
        *error = "pipe failed";
        return false;
    }
    const std::string configOption = "--config-file=" + config;
    const std::string printOption = "--print-address=" + std::to_string(readyWrite.Get());
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), const_cast<char*>(configOption.c_str()),
                               const_cast<char*>("--nofork"), const_cast<char*>(printOption.c_str()),
                               nullptr};
    // The daemon's own complaints (it cannot raise its descriptor limit in a container, say)
    // go to a file beside the bus.
    const std::string logPath = directory_ + "/bus.log";
    Platform::Descriptor log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    daemon_ = ::fork();
    if (daemon_ == 0) {
        readyRead.Reset();
        if (log.Valid()) ::dup2(log.Get(), STDERR_FILENO);
        // The socket must be open to the users the popups run as.
        ::umask(0);
        ::execvp("dbus-daemon", argv.data());
        ::_exit(127);
    }
    readyWrite.Reset();
    log.Reset();
    std::string printed;
    char buffer[256];
    ssize_t got;
    while (printed.find('\n') == std::string::npos && (got = ::read(readyRead.Get(), buffer, sizeof(buffer))) > 0) {
        printed.append(buffer, static_cast<size_t>(got));
    }
    readyRead.Reset();
    if (daemon_ < 0 || printed.empty()) {
        *error = "dbus-daemon did not start";
        return false;
    }
    DBusError dbusError;
    dbus_error_init(&dbusError);
    connection_ = dbus_connection_open_private(Address().c_str(), &dbusError);
    if (connection_ == nullptr || !dbus_bus_register(connection_, &dbusError) ||
        dbus_bus_request_name(connection_, kService, DBUS_NAME_FLAG_DO_NOT_QUEUE, &dbusError) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        *error = std::string("cannot serve the notification service: ") +
                 (dbusError.message != nullptr ? dbusError.message : "unknown");
        dbus_error_free(&dbusError);
        return false;
    }
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    stop_.store(false);
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void NotificationServerPeer::Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (connection_ != nullptr) {
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
        connection_ = nullptr;
    }
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
        daemon_ = -1;
    }
}

void NotificationServerPeer::SetAnswer(Answer answer) {
    std::lock_guard<std::mutex> guard(lock_);
    answer_ = answer;
}

std::vector<NotificationServerPeer::Notification> NotificationServerPeer::Notifications() const {
    std::lock_guard<std::mutex> guard(lock_);
    return notifications_;
}

bool NotificationServerPeer::WaitForNotifications(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> guard(lock_);
    return arrived_.wait_for(guard, limit, [&] { return notifications_.size() >= count; });
}

void NotificationServerPeer::Serve() {
    while (!stop_.load() && dbus_connection_read_write(connection_, 20)) {
        while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
            DBusMessage* reply = nullptr;
            if (dbus_message_is_method_call(message, kInterface, "Notify")) {
                HandleNotify(message);
            } else if (dbus_message_is_method_call(message, kInterface, "GetCapabilities")) {
                reply = dbus_message_new_method_return(message);
                DBusMessageIter args;
                DBusMessageIter list;
                dbus_message_iter_init_append(reply, &args);
                dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &list);
                AppendString(&list, "actions");
                AppendString(&list, "body");
                dbus_message_iter_close_container(&args, &list);
            } else if (dbus_message_is_method_call(message, kInterface, "CloseNotification")) {
                dbus_uint32_t id = 0;
                dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
                reply = dbus_message_new_method_return(message);
                SendSignal(connection_, "NotificationClosed", id, nullptr, 3);
            } else if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
                reply = dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD, "not served here");
            }
            if (reply != nullptr) {
                dbus_connection_send(connection_, reply, nullptr);
                dbus_message_unref(reply);
            }
            dbus_message_unref(message);
        }
        dbus_connection_flush(connection_);
    }
}

void NotificationServerPeer::HandleNotify(DBusMessage* call) {
    Notification notification;
    DBusMessageIter args;
    if (dbus_message_iter_init(call, &args)) {
        notification.appName = ReadString(&args);
        dbus_message_iter_next(&args);  // replaces_id
        notification.appIcon = ReadString(&args);
        notification.summary = ReadString(&args);
        notification.body = ReadString(&args);
        if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
            DBusMessageIter list;
            dbus_message_iter_recurse(&args, &list);
            while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRING)
                notification.actions.push_back(ReadString(&list));
        }
        dbus_message_iter_next(&args);
        if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
            DBusMessageIter hints;
            dbus_message_iter_recurse(&args, &hints);
            while (dbus_message_iter_get_arg_type(&hints) == DBUS_TYPE_DICT_ENTRY) {
                DBusMessageIter entry;
                dbus_message_iter_recurse(&hints, &entry);
                const std::string key = ReadString(&entry);
                if (key == "image-path" && dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
                    DBusMessageIter value;
                    dbus_message_iter_recurse(&entry, &value);
                    notification.imagePath = ReadString(&value);
                }
                dbus_message_iter_next(&hints);
            }
        }
        dbus_message_iter_next(&args);
        if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_INT32) {
            dbus_message_iter_get_basic(&args, &notification.expireTimeout);
        }
    }
    if (const char* sender = dbus_message_get_sender(call)) {
        const unsigned long uid = dbus_bus_get_unix_user(connection_, sender, nullptr);
        if (uid != static_cast<unsigned long>(-1)) notification.senderUid = static_cast<uint32_t>(uid);
    }
    Answer answer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        notification.id = nextId_++;
        answer = answer_;
        notifications_.push_back(notification);
    }
    arrived_.notify_all();
    DBusMessage* reply = dbus_message_new_method_return(call);
    dbus_message_append_args(reply, DBUS_TYPE_UINT32, &notification.id, DBUS_TYPE_INVALID);
    dbus_connection_send(connection_, reply, nullptr);
    dbus_message_unref(reply);
    const uint32_t id = notification.id;
    switch (answer) {
        case Answer::Click: SendSignal(connection_, "ActionInvoked", id, "default", 0); break;
        case Answer::Action: SendSignal(connection_, "ActionInvoked", id, "details", 0); break;
        case Answer::Dismiss: SendSignal(connection_, "NotificationClosed", id, nullptr, 2); break;
        case Answer::CloseByCall: SendSignal(connection_, "NotificationClosed", id, nullptr, 3); break;
        case Answer::Expire: SendSignal(connection_, "NotificationClosed", id, nullptr, 1); break;
        case Answer::OtherReason: SendSignal(connection_, "NotificationClosed", id, nullptr, 4); break;
        case Answer::Silence: break;
    }
}

}  // namespace gardelin::testing
