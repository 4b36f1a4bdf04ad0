#include "Installer/AppDelegate.h"

#include "Installer/Configure.h"
#include "Installer/InstallerExceptions.h"
#include "Shared/SystemHelpers.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QThread>

namespace {

AppDelegate* sharedDelegate = nullptr;

} // namespace

AppDelegate::AppDelegate()
{
    sharedDelegate = this;
}

AppDelegate::~AppDelegate()
{
    if (sharedDelegate == this) {
        sharedDelegate = nullptr;
    }
}

AppDelegate* AppDelegate::shared()
{
    return sharedDelegate;
}

void AppDelegate::applicationDidFinishLaunching()
{
    installInstallerExceptionHandlers();
    Configure configure;
    if (isSupportedOS()) {
        displayConfigureWindow(configure.isInstalled());
        return;
    }
    displayErrorWindow({"ERROR: unsupported OS", "OS X " + osVersionText() + " is not supported", std::nullopt, true});
}

void AppDelegate::about()
{
    if (!aboutWindowController_) {
        aboutWindowController_ = std::make_unique<AboutWindowController>();
    }
    if (QWidget* window = aboutWindowController_->window()) {
        window->show();
        window->raise();
    }
}

void AppDelegate::displayConfigureWindow(bool installed)
{
    configureWindowController_ = std::make_unique<ConfigureWindowController>();
    connect(configureWindowController_.get(), &ConfigureWindowController::windowClosed, this, &AppDelegate::terminate);
    if (QWidget* window = configureWindowController_->window()) {
        if (auto* button = window->findChild<QPushButton*>(QStringLiteral("aboutButton"))) {
            connect(button, &QPushButton::clicked, this, &AppDelegate::about);
        }
    }
    configureWindowController_->display();
    configureWindowController_->configure(installed);
}

void AppDelegate::displayErrorWindow(const ErrorInfo& errorInfo)
{
    // Windows live on the main thread only, so the controller is made there too.
    const auto show = [this, errorInfo] {
        errorWindowController_ = std::make_unique<ErrorWindowController>();
        connect(errorWindowController_.get(), &ErrorWindowController::exitRequested, this, &AppDelegate::terminate);
        errorWindowController_->display();
        errorWindowController_->configure(errorInfo);
    };
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, show, Qt::BlockingQueuedConnection);
        return;
    }
    show();
}

void AppDelegate::terminate()
{
    emit terminating();
    // Queued, so that it also ends an application whose event loop has not started yet.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}
