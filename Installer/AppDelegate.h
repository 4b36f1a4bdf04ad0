#pragma once
// The installer's application when it runs its windows: the launch sequence, and the
// configure, error and about windows it shows.
#include "Installer/AboutWindowController.h"
#include "Installer/Browser.h"
#include "Installer/ConfigureWindowController.h"
#include "Installer/ErrorInfo.h"
#include "Installer/ErrorWindowController.h"
#include "Installer/InstallerExceptions.h"

#include <QObject>

#include <memory>

class AppDelegate : public QObject, public CrashWindows {
    Q_OBJECT
public:
    AppDelegate();
    ~AppDelegate() override;

    // The one delegate of the running application (the crash handlers reach it here, from any
    // thread).
    static AppDelegate* shared();

    void applicationDidFinishLaunching();
    void about();
    // A window file that is missing or damaged ends the application with status -1.
    void displayConfigureWindow(bool installed);
    // Callable from any thread; off the main thread it waits until the window is up.
    void displayErrorWindow(const ErrorInfo& errorInfo) override;
    // Ends the event loop with this status, also before it has started. Windows are not asked
    // first: one that refuses to close while work runs cannot keep the application alive.
    void terminate(int status = 0) override;

    ConfigureWindowController* configureWindowController() const { return configureWindowController_.get(); }
    ErrorWindowController* errorWindowController() const { return errorWindowController_.get(); }
    AboutWindowController* aboutWindowController() const { return aboutWindowController_.get(); }

signals:
    // Emitted as the application is asked to end.
    void terminating();

private:
    void failWithoutWindow(const char* windowFile);

    // First, so that it outlives the windows that use it.
    PageOpener pageOpener_;
    std::unique_ptr<ConfigureWindowController> configureWindowController_;
    std::unique_ptr<ErrorWindowController> errorWindowController_;
    std::unique_ptr<AboutWindowController> aboutWindowController_;
};
