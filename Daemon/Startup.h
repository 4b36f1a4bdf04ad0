#pragma once
// The daemon's start-up steps that main runs in order, and the console-user tracking.
#include "Daemon/ConsoleUserName.h"

#include <memory>
#include <string>

namespace platform {
class ConsoleUser;
}

// "-reset": removes the baseline and the approvals, then unloads and loads the launch item
// whatever happened, all of the installed layout under rootPrefix. True when both list files
// are gone. Reports on standard output.
bool reset(const std::string& rootPrefix);

// True when something already stands at the daemon directory's path under rootPrefix (left
// as it is), or the directory was created and given to root.
bool initPaths(const std::string& rootPrefix);

// Sets consoleUser and keeps it current from the main loop. The change monitor is created
// before the first query, so a change between the two is not missed. consoleUser keeps the
// value it was given even when a later step fails.
bool initUserName(std::shared_ptr<ConsoleUserName> consoleUser);

// The console user's name, or null; asks through handle's source when given.
std::shared_ptr<const std::string> CopyCurrentConsoleUsername(const platform::ConsoleUser* handle);

// Runs on the main loop after each console change notice: clears, then re-reads the name.
void userChangedCallback(const platform::ConsoleUser* handle, ConsoleUserName& consoleUser);
