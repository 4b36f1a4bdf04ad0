#include "Installer/AppDelegate.h"

#include "Installer/Configure.h"
#include "Installer/InstallerBundle.h"
#include "Shared/Logging.h"
#include "Shared/SystemHelpers.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QThread>

#include <atomic>
#include <cstdio>

namespace {

// Atomic because threads other than the main one read it; null before a delegate exists and after
// it is gone.
std::atomic<AppDelegate*> sharedDelegate{nullptr};

} // namespace

AppDelegate::AppDelegate()
{
    sharedDelegate = this;
}

AppDelegate::~AppDelegate()
{
    // Clears the pointer only if it still names this delegate, so a newer one stays registered.
    // The exchange overwrites its first argument on failure, hence the local copy.
    AppDelegate* self = this;
    sharedDelegate.compare_exchange_strong(self, nullptr);
}

AppDelegate* AppDelegate::shared()
{
    return sharedDelegate;
}

void AppDelegate::applicationDidFinishLaunching()
{
    installInstallerExceptionHandlers([]() -> CrashWindows* { return shared(); });
    Configure configure;
    if (isSupportedOS()) {
        displayConfigureWindow(configure.isInstalled());
        return;
    }
    displayErrorWindow({"ERROR: unsupported OS", "OS X " + osVersionText() + " is not supported", std::nullopt, true});
}

void AppDelegate::about()
{
    // Made on first use and then kept; raise brings a window that is already open to the front.
    if (!aboutWindowController_) {
        aboutWindowController_ = std::make_unique<AboutWindowController>(pageOpener_);
    }
    if (QWidget* window = aboutWindowController_->window()) {
        window->show();
        window->raise();
    }
}

void AppDelegate::displayConfigureWindow(bool installed)
{
    configureWindowController_ = std::make_unique<ConfigureWindowController>(pageOpener_);
    QWidget* window = configureWindowController_->window();
    // Dropping the controller keeps the accessor null rather than returning one that has no
    // window.
    if (!window) {
        configureWindowController_.reset();
        failWithoutWindow("ConfigureWindowController");
        return;
    }
    connect(configureWindowController_.get(), &ConfigureWindowController::windowClosed, this, [this] { terminate(); });
    if (auto* button = window->findChild<QPushButton*>(QStringLiteral("aboutButton"))) {
        connect(button, &QPushButton::clicked, this, &AppDelegate::about);
    }
    configureWindowController_->display();
    configureWindowController_->configure(installed);
}

void AppDelegate::displayErrorWindow(const ErrorInfo& errorInfo)
{
    // Windows live on the main thread only, so the controller is made there too.
    const auto show = [this, errorInfo] {
        errorWindowController_ = std::make_unique<ErrorWindowController>(pageOpener_);
        if (!errorWindowController_->window()) {
            errorWindowController_.reset();
            failWithoutWindow("ErrorWindowController");
            return;
        }
        connect(errorWindowController_.get(), &ErrorWindowController::exitRequested, this, [this] { terminate(); });
        errorWindowController_->display();
        errorWindowController_->configure(errorInfo);
    };
    // A blocking queued call from the delegate's own thread would wait for itself forever, so
    // there the window is shown directly. From another thread, the call returns only once the main
    // event loop has run it.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, show, Qt::BlockingQueuedConnection);
        return;
    }
    show();
}

// An application that shows nothing must not stay behind as an invisible root process: it
// says why where a person and the log can see it, and ends as a failure.
void AppDelegate::failWithoutWindow(const char* windowFile)
{
    const std::string message = "failed to show the installer's window (" + installerBundle::resourcesDirectory() + "/" +
                                windowFile + ".ui is missing or damaged)";
    logMsg(LOG_ERR, message);
    std::fprintf(stderr, "TIDEWALL? ERROR: %s\n", message.c_str());
    terminate(-1);
}

void AppDelegate::terminate(int status)
{
    // Emitted before the exit is queued, so directly connected slots run while the event loop can
    // still work.
    emit terminating();
    // Queued, so that it also ends an application whose event loop has not started yet.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
}
