/*
 * Defines the three process-wide pointers, each null until it is assigned.
 */
#include "Daemon/DaemonGlobals.h"

#include "Daemon/ProcMonitor.h"
#include "Daemon/Whitelist.h"

std::atomic<std::shared_ptr<const std::string>> consoleUserName;
std::shared_ptr<Whitelist> whitelist;
std::shared_ptr<ProcMonitor> processMonitor;
