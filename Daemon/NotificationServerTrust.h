#pragma once
// Which notification server may take the user's answer: only a program the daemon vouches
// for, since whoever takes the question can answer "Allow".
#include "Platform/DesktopAlert.h"

#include <memory>
#include <optional>
#include <string>

class ProcMonitor;

// Why the server run by this process may not take the question, or none: the table's record
// of that very process (pid and start time), classified, trusted by the lists as a writer
// would be (an untrusted ancestor takes that away), and neither an offender nor of an
// offender's family (its executable waiting for an answer included). Without a table nothing
// is vouched for.
std::optional<std::string> whyNotVouchedFor(const ProcMonitor* processTable, const platform::ProcessIdentity& server);

// The same as the check an alert asks, and then that the server is of the console user's
// login session: the same user's server in another session (over ssh) takes no question.
platform::NotificationServerCheck notificationServerCheck(std::shared_ptr<const ProcMonitor> processTable);
