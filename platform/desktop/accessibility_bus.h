// The accessibility bus, looked at before GTK starts. GTK's accessibility
// bridge (at-spi2-atk) connects to that bus inside gtk_init and waits for
// its answers without a limit of its own, so a bus that accepts and never
// answers keeps the window from ever starting. The bus is found as the
// bridge finds it (AT_SPI_BUS_ADDRESS, else the session bus's
// org.a11y.Bus.GetAddress) and asked to register within a few seconds; one
// that stays silent is left out of this run: the bridge is turned off with
// NO_AT_BRIDGE=1 (at-spi2-atk reads it at start), the web process's own
// connection with an empty WEBKIT_A11Y_BUS_ADDRESS (WebKit then connects to
// none), and standard error says so. A bus that answers within the limit,
// however slowly, keeps both: a screen reader loses nothing.
//
// Thread-safety: start_accessibility_where_it_answers() may change the
// environment, which every thread reads: call it on the program's first
// thread before any other thread of the program starts (the web process,
// started later, inherits what it chose).
#pragma once

#include <chrono>
#include <string>

namespace tessaline::desktop {

// What an accessibility bus did when asked to register.
enum class AccessibilityBusAnswer {
  kAnswered,  // registered within the limit
  kRefused,   // none named, or it failed at once: the bridge finds that as fast
  kSilent,    // named, and no answer within the limit
};

// Connects to the bus at the D-Bus address `address` as a client of a
// message bus (authentication, then Hello) and waits at most `limit`.
AccessibilityBusAnswer probe_accessibility_bus(const std::string& address,
                                               std::chrono::milliseconds limit);

// Before gtk_init: leaves the bridge out of this run when the bus it would
// use stays silent, and says so on standard error. Nothing changes when the
// person turned the bridge off already.
void start_accessibility_where_it_answers();

}  // namespace tessaline::desktop
