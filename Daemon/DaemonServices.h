#pragma once
// What the daemon's components share, made once by main in its start-up order and handed to
// each of them: nothing they use is reached through a global, and a test builds its own set.
#include "Daemon/ConsoleUserName.h"
#include "Daemon/DaemonCounters.h"
#include "Daemon/ProtectionPause.h"
#include "Platform/DesktopAlert.h"
#include "Platform/Signals.h"

#include <chrono>
#include <functional>
#include <atomic>
#include <memory>
#include <string>

class AlertLine;
class KeptOriginals;
class OutcomeWatch;
class ProcMonitor;
class Whitelist;

// Sends a signal to a process known by its identity: 0, or the error that kept it from being
// delivered.
using Signaller = std::function<int(const platform::ProcessIdentity& process, int signal)>;

// How an alert is shown: the program run as the console user, the image it shows, the tree
// the user's session lies in (the services' root prefix), and the servers it may be shown by.
struct Alerter {
    std::string program;
    std::string icon;
    std::string rootPrefix;
    // Which notification server may take a question; without one, none may.
    platform::NotificationServerCheck serverCheck;
    // What was said of a refused server, shared by every alert made here.
    std::shared_ptr<platform::RefusalNotice> refusals = std::make_shared<platform::RefusalNotice>();

    // An alert with this text and these buttons, shown this way.
    platform::DesktopAlert alert(std::string header, std::string message, std::string defaultButton,
                                 std::string alternateButton) const;
    // Puts the alert to the user and waits for the answer: through present when it is set (a
    // stand-in user of a test), else as the alert itself shows.
    using Presenter = std::function<platform::AlertAnswer(const platform::DesktopAlert& alert, const std::string& userName)>;
    Presenter present;
    platform::AlertAnswer show(const platform::DesktopAlert& alert, const std::string& userName) const
    {
        return present ? present(alert, userName) : alert.show(userName);
    }

    // Whether the latest question about an offender was answered by the console user; while it
    // could not be put (no session bus, no notification server that offers buttons, none the
    // daemon vouches for, the alert program gone), protection is said to be inactive.
    void noteQuestionOutcome(platform::AlertAnswer answer) const
    {
        questionFailed->store(answer == platform::AlertAnswer::notShown || answer == platform::AlertAnswer::unanswered);
    }
    bool lastQuestionFailed() const { return questionFailed->load(); }

    // Shared by every copy, so the status sees what the queue and the watch noted.
    std::shared_ptr<std::atomic<bool>> questionFailed = std::make_shared<std::atomic<bool>>(false);
};

struct DaemonServices {
    // The monotonic time the counting windows are measured on.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The program beside this one, the icon in the daemon directory under rootPrefix, the
    // user's session under rootPrefix.
    explicit DaemonServices(std::string rootPrefix = "");

    // Where the staged tree lies ("" for the machine itself), read once at start: every path
    // of the installed layout the components use is built under it.
    std::string rootPrefix;
    std::shared_ptr<ConsoleUserName> consoleUserName = std::make_shared<ConsoleUserName>();
    // The trust lists; null until main has loaded them: a component given none classifies
    // and stores nothing.
    std::shared_ptr<Whitelist> whitelist;
    // The process table; null until main starts it: a queue given none knows only the writer
    // of each event.
    std::shared_ptr<ProcMonitor> processMonitor;
    std::shared_ptr<DaemonCounters> counters = std::make_shared<DaemonCounters>();
    // What becomes of the console user's documents, whoever writes them; null: not watched.
    std::shared_ptr<OutcomeWatch> outcomeWatch;
    // The originals of documents kept before unproven writers changed them, put back after
    // "Terminate"; null: none are kept.
    std::shared_ptr<KeptOriginals> keptOriginals;
    // A pause root asked for; the main loop reads it again, the file monitor obeys it.
    std::shared_ptr<ProtectionPause> pause;
    Alerter alerter;
    // The one line of questions every rule's alerts wait in, with the file of suspended
    // processes under rootPrefix.
    std::shared_ptr<AlertLine> alertLine;
    Clock clock = std::chrono::steady_clock::now;
    // How offenders are stopped, resumed and killed.
    Signaller signaller = platform::sendSignal;
};
