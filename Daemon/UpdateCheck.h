#pragma once
// Once per run, shortly after someone logs in at the console: is a newer version published?
// If so, the console user is offered the product page.
#include "Daemon/DaemonServices.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The update-check thread's body: waits for a console user (10-second steps, at least one),
// waits 10 seconds more, checks, and offers "Upgrade" or "Ignore" through the alerter when a
// newer version is out. "Upgrade" opens the product page as the console user. An alert that
// cannot be shown is taken as "Ignore": nobody asked for a browser window.
void checkForUpdate(const ConsoleUserName& consoleUser, const Alerter& alerter);

// The same with the pause between steps supplied by the caller (a test's clock).
void checkForUpdate(const ConsoleUserName& consoleUser, const Alerter& alerter,
                    const std::function<void(std::chrono::seconds)>& sleepFor);

// The "version" of the "Tidewall?" entry of the product list; none when the list cannot be
// fetched or read, or has another shape.
std::optional<std::string> getLatestVersion();

// True when the published version is newer than the daemon's; latestVersion receives the
// published version whenever there is one.
bool isNewVersion(std::string& latestVersion);

// Orders version strings with runs of digits compared as numbers (1.10.0 after 1.9.0):
// negative, zero or positive as a orders before, with or after b.
int compareVersions(std::string_view a, std::string_view b);
