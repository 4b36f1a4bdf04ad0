// The installer's window mode, as its own entry runs it, driven from a thread of its own: it
// clicks Install, makes a thread of the work pool crash, then presses "Exit" in the error
// window. The process must then end by itself, with status 255.
//   fault-while-installing: a bus error sent to the pool thread that runs the install
//   fault-after-install:    a pool thread that has finished the install dereferences null
#include "Installer/AppDelegate.h"
#include "Installer/ApplicationMain.h"

#include <QLabel>
#include <QPushButton>
#include <QThreadPool>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

[[noreturn]] void giveUp(const char* what)
{
    std::fprintf(stderr, "driver: %s\n", what);
    std::fflush(stderr);
    _exit(3);
}

// Runs on the main thread and waits for it.
void onMain(AppDelegate* delegate, const std::function<void()>& work)
{
    QMetaObject::invokeMethod(delegate, work, Qt::BlockingQueuedConnection);
}

// Asks the main thread until the condition holds there.
void awaitOnMain(AppDelegate* delegate, const std::function<bool()>& holds, const char* what)
{
    for (int attempt = 0; attempt < 3000; ++attempt) {
        bool held = false;
        onMain(delegate, [&] { held = holds(); });
        if (held) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    giveUp(what);
}

// The work pool's thread (the only one while one install runs).
pid_t poolThread()
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == "Thread (pooled)") {
            return static_cast<pid_t>(std::stol(task.path().filename().string()));
        }
    }
    giveUp("no thread of the work pool");
}

void drive(const std::string& kind)
{
    AppDelegate* delegate = nullptr;
    for (int attempt = 0; attempt < 3000 && !(delegate = AppDelegate::shared()); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!delegate) {
        giveUp("no application");
    }
    const auto configure = [delegate] { return delegate->configureWindowController(); };
    awaitOnMain(delegate, [&] { return configure() && configure()->window()->isVisible(); }, "no configure window");
    onMain(delegate, [&] { configure()->installButton()->click(); });

    if (kind == "fault-while-installing") {
        awaitOnMain(delegate, [&] { return configure()->statusMsg()->text() == "Installing..."; }, "no install running");
        syscall(SYS_tgkill, getpid(), poolThread(), SIGBUS);
    } else if (kind == "fault-after-install") {
        awaitOnMain(delegate, [&] { return configure()->installButton()->text() == QStringLiteral("Next »"); },
                    "the install did not finish");
        QThreadPool::globalInstance()->start([] { *static_cast<volatile int*>(nullptr) = 1; });
    } else {
        giveUp("unknown kind");
    }

    const auto error = [delegate] { return delegate->errorWindowController(); };
    awaitOnMain(delegate, [&] { return error() && error()->window()->isVisible(); }, "no error window");
    onMain(delegate, [&] { error()->closeButton()->click(); });
}

} // namespace

int main(int argc, char** argv)
{
    const std::string kind = argc > 1 ? argv[1] : "";
    std::thread([kind] { drive(kind); }).detach();
    char* arguments[] = {argv[0], nullptr};
    return applicationMain(1, arguments);
}
