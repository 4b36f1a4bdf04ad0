#pragma once
// The one log line of both programs, and the few direct system-log lines.
#include <string>
#include <syslog.h>

// Writes "<HH:mm:ss.SSSS>: BRIGHTMOOR TIDEWALL? (<pid>/<thread>)[ ERROR: ]: <message>" to syslog.
// The message is data, never a format. With TIDEWALL_LOG_STDERR set, the line also goes to stderr.
void logMsg(int level, const std::string& message);

// Writes text to syslog at LOG_ERR as it stands, without the logMsg prefix (detection and
// start-up lines). Mirrored to stderr like logMsg.
void logDirect(const std::string& text);

// The per-thread number in the prefix: assigned from a counter the first time a thread asks.
long logThreadNumber();
