#pragma once
// A two-button question put before the desktop user: a freedesktop notification with two
// actions, sent on the user's session bus by the alert program ("tidewall-alert"), which a
// child of the caller runs after dropping to that user. The caller may have many threads, so
// the child only makes system calls before the program starts afresh.
#include "Platform/ProcessQueries.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class AlertAnswer {
    defaultButton,
    alternateButton,
    notShown, // no such user, no session bus, no notification server, or one without actions
    // No answer, and the question still stands: the alert program died or was killed, or the
    // notification server is not one the caller vouches for (or it went away).
    unanswered,
};

// Decides whether the process that owns the notification server's name may take the
// question: none when it may, or why it may not. The process is already known to run as the
// user the alert is for.
using NotificationServerCheck = std::function<std::optional<std::string>(const ProcessIdentity& server)>;

// What was last said of a refused notification server. Shared by the copies of an alert and
// by every alert made with one setting: a question asked again every few seconds says why it
// cannot be put once, and again only when the refusal or its cause changes.
class RefusalNotice {
public:
    // True when why differs from what was said last; it is then what was said.
    bool isNews(const std::string& why);
    // A server was vouched for: the next refusal is news.
    void clear();

private:
    std::mutex lock_;
    std::optional<std::string> last_;
};

struct DesktopAlert {
    std::string header;  // the summary line, plain text
    std::string message; // the body; escaped, since servers may read it as markup
    std::string iconPath;
    std::string defaultButton;
    std::string alternateButton;
    std::string program; // the alert program to run (alertProgramBesideThisOne for the daemon)
    std::string rootPrefix; // where the user's session bus lies: the staged tree, "" for the machine
    // Asked about the server before anything is sent to it; without one no server is asked.
    NotificationServerCheck serverCheck;
    std::shared_ptr<RefusalNotice> refusals = std::make_shared<RefusalNotice>();

    // Shows the alert to userName and waits, without a time limit, for a button. The question
    // goes only to the connection that owns the notification server's name when it is asked,
    // and only when that connection's process runs as the user and serverCheck vouches for
    // it; answers are taken from that connection alone. A refusal is logged when it is news. A notification dismissed without an
    // answer is shown again. Every call on the bus has a time limit of its own: a bus or
    // server that does not answer means not shown. The alert program must be unreadable to the
    // user, so that the kernel keeps every process of the user from tracing it or reading its
    // memory from its first instruction. Blocks the calling thread only.
    AlertAnswer show(const std::string& userName) const;

    // "tidewall-alert" in the folder of the running executable (the daemon's own folder).
    static std::string alertProgramBesideThisOne();
};

// What the alert program ends with: the answer, or why there is none.
enum AlertProgramStatus : int {
    answeredDefault = 10,
    answeredAlternate = 11,
    cannotBecomeUser = 20,
    noSessionBus = 21,
    noNotificationServer = 22,
    noActionsCapability = 23,
    notifyRefused = 24,
    sessionBusLost = 25,
    cannotRunAlertProgram = 26,
    badAlertArguments = 27,
    busTimedOut = 28,
    serverNotVouchedFor = 29, // the caller refused the server that owns the name
    serverChanged = 30,       // the server asked gave up its name or its connection
    withdrawn = 31,           // told to end (SIGTERM, sent too when the daemon ends): the notification was closed
};

// The alert program's work, already running as the user: finds the connection that owns the
// notification server's name, names it to the daemon on callerFd ("server PID UID\n", as the
// bus daemon reports them) and waits for its verdict ('1' vouched for, anything else not),
// then puts the notification up on that connection (body as given) and waits for the answer.
AlertProgramStatus showOnSessionBus(const std::string& busAddress, const DesktopAlert& alert,
                                    const std::string& body, int callerFd);

// The action keys sent with the two button titles; "default" is also what a server invokes
// when the notification itself is clicked.
inline constexpr std::string_view defaultActionKey = "default";
inline constexpr std::string_view alternateActionKey = "alternate";

// Text with &, < and > written as entities.
std::string escapeMarkup(std::string_view text);

} // namespace platform
