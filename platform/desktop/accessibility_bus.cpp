#include "platform/desktop/accessibility_bus.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/child_process.h"
#include "platform/desktop/glib_ownership.h"

namespace tessaline::desktop {
namespace {

// A few seconds for each step: the session bus may start the accessibility
// bus's launcher on the first question, which takes a moment on a loaded
// machine, and a working bus answers its Hello in milliseconds.
constexpr std::chrono::milliseconds kAnswerLimit{3000};

constexpr auto kMessageBusClient = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

// One asynchronous GIO call run to its end on a main context of its own,
// cancelled when `limit` passes. GIO answers a cancelled call at once with
// G_IO_ERROR_CANCELLED, so the wait for the answer always ends.
class BoundedCall {
 public:
  explicit BoundedCall(std::chrono::milliseconds limit)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    deadline_ = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        deadline_,
        +[](gpointer data) -> gboolean {
          g_cancellable_cancel(G_CANCELLABLE(data));
          return G_SOURCE_REMOVE;
        },
        cancellable_, nullptr);
    g_source_attach(deadline_, context_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;
  ~BoundedCall() {
    g_source_destroy(deadline_);
    g_source_unref(deadline_);
    if (result_) g_object_unref(result_);
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }

  GCancellable* cancellable() const { return cancellable_; }
  static void answered(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<BoundedCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }
  // The call's result, once it has come; the caller's finish reads it.
  GAsyncResult* wait() {
    while (!result_) g_main_context_iteration(context_, TRUE);
    return result_;
  }
  // A failure is silence when the limit cut it short or the bus said so.
  static bool silent(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
  }

 private:
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* deadline_ = nullptr;
  GAsyncResult* result_ = nullptr;  // owned once the call has answered
};

// A message-bus connection to `address` within `limit`, or why not.
struct Connected {
  GDBusConnection* connection = nullptr;  // owned
  AccessibilityBusAnswer answer = AccessibilityBusAnswer::kRefused;
};

Connected connect_to_bus(const std::string& address, std::chrono::milliseconds limit) {
  BoundedCall call(limit);
  g_dbus_connection_new_for_address(address.c_str(), kMessageBusClient, nullptr, call.cancellable(),
                                    &BoundedCall::answered, &call);
  GErrorPtr error;
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(call.wait(), &error.error);
  if (connection) return {connection, AccessibilityBusAnswer::kAnswered};
  return {nullptr, BoundedCall::silent(error.error) ? AccessibilityBusAnswer::kSilent
                                                    : AccessibilityBusAnswer::kRefused};
}

// The session bus's address as the bridge's D-Bus library finds it without
// starting a bus of its own: the environment's, else the user's bus in the
// runtime directory. Nothing when neither names one (the bridge's own
// look-up then goes its own way, as before).
std::optional<std::string> session_bus_address() {
  const char* named = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (named && *named) return std::string(named);
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  const std::filesystem::path bus = std::filesystem::path(runtime) / "bus";
  std::error_code missing;
  if (!std::filesystem::is_socket(bus, missing)) return std::nullopt;
  GCharPtr escaped{g_dbus_address_escape_value(bus.c_str())};
  return std::string("unix:path=") + escaped.text;
}

// The accessibility bus's address from the session bus, or what the session
// bus did instead. The X root window's AT_SPI_BUS property, which the
// bridge reads before asking, is set by the same launcher that answers here.
struct Looked {
  std::string address;
  AccessibilityBusAnswer answer = AccessibilityBusAnswer::kRefused;
};

Looked ask_session_bus(std::chrono::milliseconds limit) {
  const auto session = session_bus_address();
  if (!session) return {};
  Connected bus = connect_to_bus(*session, limit);
  if (!bus.connection) return {"", bus.answer};
  GObjectRef<GDBusConnection> held(bus.connection);
  BoundedCall call(limit);
  g_dbus_connection_call(held.object, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                         nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                         static_cast<int>(limit.count()), call.cancellable(),
                         &BoundedCall::answered, &call);
  GErrorPtr error;
  GVariant* reply = g_dbus_connection_call_finish(held.object, call.wait(), &error.error);
  if (!reply) {
    return {"", BoundedCall::silent(error.error) ? AccessibilityBusAnswer::kSilent
                                                 : AccessibilityBusAnswer::kRefused};
  }
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  Looked looked{address ? address : "", AccessibilityBusAnswer::kAnswered};
  g_variant_unref(reply);
  if (looked.address.empty()) looked.answer = AccessibilityBusAnswer::kRefused;
  return looked;
}

bool bridge_turned_off() {
  const char* off = g_getenv("NO_AT_BRIDGE");
  return off && std::atoi(off) == 1;
}

}  // namespace

AccessibilityBusAnswer probe_accessibility_bus(const std::string& address,
                                               std::chrono::milliseconds limit) {
  Connected bus = connect_to_bus(address, limit);
  if (bus.connection) g_object_unref(bus.connection);
  return bus.answer;
}

void start_accessibility_where_it_answers() {
  if (bridge_turned_off()) return;
  Looked bus;
  const char* named = g_getenv("AT_SPI_BUS_ADDRESS");
  if (named && *named) {
    bus = {named, probe_accessibility_bus(named, kAnswerLimit)};
  } else {
    bus = ask_session_bus(kAnswerLimit);
    if (bus.answer == AccessibilityBusAnswer::kAnswered)
      bus.answer = probe_accessibility_bus(bus.address, kAnswerLimit);
  }
  if (bus.answer != AccessibilityBusAnswer::kSilent) return;
  // Both are for this run's window alone: the programs it starts find their
  // own way to the bus.
  (void)platform::set_for_this_program_alone("NO_AT_BRIDGE", "1", true);
  // A value the person set names a bus of their choosing: kept.
  (void)platform::set_for_this_program_alone("WEBKIT_A11Y_BUS_ADDRESS", "", false);
  const std::string which = bus.address.empty() ? "the session bus, asked for it," : bus.address;
  std::fprintf(stderr,
               "tessaline: the accessibility bus (%s) did not answer within %lld seconds; the "
               "window starts without accessibility for this run\n",
               which.c_str(), static_cast<long long>(kAnswerLimit.count() / 1000));
}

}  // namespace tessaline::desktop
