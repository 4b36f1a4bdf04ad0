#include "Daemon/DaemonGlobals.h"

std::atomic<std::shared_ptr<const std::string>> consoleUserName;
