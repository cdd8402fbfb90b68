#include "outputs/DesktopNotification.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "foundation/Logging.h"

namespace gardelin::DesktopNotification {
namespace {

constexpr char kLogSource[] = "DesktopNotification";

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr char kDefaultAction[] = "default";
// The longest the Notify call may take before the service counts as absent.
constexpr int kCallTimeoutMs = 10000;

// Reasons of NotificationClosed.
constexpr uint32_t kReasonExpired = 1;
constexpr uint32_t kReasonDismissed = 2;
constexpr uint32_t kReasonClosedByCall = 3;

struct ConnectionCloser {
    void operator()(DBusConnection* connection) const {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

class Error {
public:
    Error() { dbus_error_init(&error_); }
    ~Error() { dbus_error_free(&error_); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    DBusError* Get() { return &error_; }
    bool IsSet() const { return dbus_error_is_set(&error_) != 0; }
    const char* Text() const { return error_.message != nullptr ? error_.message : "unknown error"; }

private:
    DBusError error_;
};

Status NotShown(const char* reason) {
    GLOG(Logging::Error, "user notification not shown, error: %d", static_cast<int>(Status::ExternalFailure));
    GLOG(Logging::Debug, "Notification service: %s", reason);
    return GLOG_FAIL(Status::PopupNotDisplayed);
}

// The private connection to the bus at the address, registered with the bus.
Status Connect(const std::string& address, Connection* out) {
    if (address.empty()) return NotShown("no session bus address");
    Error error;
    Connection connection(dbus_connection_open_private(address.c_str(), error.Get()));
    if (!connection) return NotShown(error.Text());
    // A lost bus ends the wait, never the process.
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    if (!dbus_bus_register(connection.get(), error.Get())) return NotShown(error.Text());
    for (const char* member : {"ActionInvoked", "NotificationClosed"}) {
        const std::string rule =
            std::string("type='signal',interface='") + kInterface + "',member='" + member + "'";
        dbus_bus_add_match(connection.get(), rule.c_str(), error.Get());
        if (error.IsSet()) return NotShown(error.Text());
    }
    *out = std::move(connection);
    return Status::Success;
}

bool AppendString(DBusMessageIter* iter, const std::string& text) {
    const char* value = text.c_str();
    return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &value) != 0;
}

// Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout).
Message BuildNotify(const std::string& title, const std::string& message, const std::string& imagePath) {
    Message call(dbus_message_new_method_call(kService, kPath, kInterface, "Notify"));
    if (!call) return nullptr;
    DBusMessageIter args;
    dbus_message_iter_init_append(call.get(), &args);
    const dbus_uint32_t replaces = 0;
    const dbus_int32_t expire = -1;
    bool ok = AppendString(&args, kApplicationName) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces) && AppendString(&args, "") &&
              AppendString(&args, title) && AppendString(&args, message);
    DBusMessageIter actions;
    ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &actions);
    ok = ok && AppendString(&actions, kDefaultAction) && AppendString(&actions, "Open");
    ok = ok && dbus_message_iter_close_container(&args, &actions);
    DBusMessageIter hints;
    ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints);
    if (ok && !imagePath.empty()) {
        DBusMessageIter entry;
        DBusMessageIter variant;
        ok = dbus_message_iter_open_container(&hints, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
             AppendString(&entry, "image-path") &&
             dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant) &&
             AppendString(&variant, imagePath) && dbus_message_iter_close_container(&entry, &variant) &&
             dbus_message_iter_close_container(&hints, &entry);
    }
    ok = ok && dbus_message_iter_close_container(&args, &hints);
    ok = ok && dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &expire);
    if (!ok) return nullptr;
    return call;
}

// The exit code a signal about notification `id` gives, or -1 when it says nothing of it.
int OutcomeOf(DBusMessage* signal, uint32_t id) {
    dbus_uint32_t about = 0;
    if (dbus_message_is_signal(signal, kInterface, "ActionInvoked")) {
        const char* key = nullptr;
        if (!dbus_message_get_args(signal, nullptr, DBUS_TYPE_UINT32, &about, DBUS_TYPE_STRING, &key,
                                   DBUS_TYPE_INVALID) ||
            about != id) {
            return -1;
        }
        return key != nullptr && std::strcmp(key, kDefaultAction) == 0 ? kClicked : kActionChosen;
    }
    if (dbus_message_is_signal(signal, kInterface, "NotificationClosed")) {
        dbus_uint32_t reason = 0;
        if (!dbus_message_get_args(signal, nullptr, DBUS_TYPE_UINT32, &about, DBUS_TYPE_UINT32, &reason,
                                   DBUS_TYPE_INVALID) ||
            about != id) {
            return -1;
        }
        if (reason == kReasonDismissed || reason == kReasonClosedByCall) return kClicked;
        if (reason == kReasonExpired) return kExpired;
        return kClosedOtherwise;
    }
    return -1;
}

// Appends one code point as UTF-8.
void AppendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string CleanText(std::string_view text, size_t maxBytes) {
    constexpr uint32_t kReplacement = 0xFFFD;
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        uint32_t cp = kReplacement;
        size_t length = 1;
        size_t need = 0;
        uint32_t minimum = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1, minimum = 0x80, cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2, minimum = 0x800, cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3, minimum = 0x10000, cp = lead & 0x07;
        }
        if (need > 0) {
            size_t taken = 0;
            while (taken < need && at + 1 + taken < text.size() &&
                   (static_cast<unsigned char>(text[at + 1 + taken]) & 0xC0) == 0x80) {
                cp = (cp << 6) | (static_cast<unsigned char>(text[at + 1 + taken]) & 0x3F);
                ++taken;
            }
            // A short, overlong, surrogate or out-of-range sequence is one replacement for
            // the bytes it took.
            if (taken < need || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                cp = kReplacement;
            }
            length = 1 + taken;
        }
        at += length;
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) continue;
        std::string piece;
        AppendUtf8(&piece, cp);
        if (out.size() + piece.size() > maxBytes) break;
        out += piece;
    }
    return out;
}

Status Show(const Request& request, int* exitCode) {
    if (exitCode == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const std::string title = CleanText(request.title);
    const std::string message = CleanText(request.message);
    const std::string imagePath = CleanText(request.imagePath);

    Connection connection;
    Status status = Connect(request.busAddress, &connection);
    if (status != Status::Success) return status;
    Message call = BuildNotify(title, message, imagePath);
    if (!call) return NotShown("the notification could not be built");
    Error error;
    Message reply(
        dbus_connection_send_with_reply_and_block(connection.get(), call.get(), kCallTimeoutMs, error.Get()));
    if (!reply) return NotShown(error.Text());
    dbus_uint32_t id = 0;
    if (!dbus_message_get_args(reply.get(), error.Get(), DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)) {
        return NotShown(error.Text());
    }
    GLOG(Logging::Debug, "Notification %u shown", static_cast<unsigned>(id));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.waitMs);
    bool open = true;
    for (;;) {
        while (Message signal{dbus_connection_pop_message(connection.get())}) {
            const int outcome = OutcomeOf(signal.get(), id);
            if (outcome >= 0) {
                *exitCode = outcome;
                return Status::Success;
            }
        }
        if (!open) {
            GLOG(Logging::Info, "Session bus closed while waiting for the notification");
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // False once the bus is gone; what it delivered before is still looked at.
        open = dbus_connection_read_write(connection.get(),
                                          static_cast<int>(std::min<int64_t>(left.count(), 1000))) != 0;
    }
    *exitCode = kExpired;
    return Status::Success;
}

}  // namespace gardelin::DesktopNotification
