/*
 * Shows one error and tells the application when closing it should end the program. configure
 * fills in the texts and stores the exit choice and help page, display shows the window, and help
 * hands the page to pageOpener_. The close button and the title bar both end in the window's close
 * event, which eventFilter turns into exitRequested when shouldExit_ is set.
 */
#include "Installer/ErrorWindowController.h"

#include "Installer/Browser.h"
#include "Installer/WindowSupport.h"
#include "Shared/Settings.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>

ErrorWindowController::ErrorWindowController(PageOpener& pageOpener)
    : pageOpener_(pageOpener), window_(loadWindowFile("ErrorWindowController"))
{
    if (!window_) {
        return;
    }
    errMsg_ = outlet<QLabel>(window_.get(), "errMsg");
    errSubMsg_ = outlet<QLabel>(window_.get(), "errSubMsg");
    closeButton_ = outlet<QPushButton>(window_.get(), "closeButton");
    infoButton_ = outlet<QPushButton>(window_.get(), "infoButton");
    if (!errMsg_ || !errSubMsg_ || !closeButton_ || !infoButton_) {
        window_.reset(); // logged above; a window without its controls is not shown
        return;
    }
    connect(closeButton_, &QPushButton::clicked, this, &ErrorWindowController::close);
    connect(infoButton_, &QPushButton::clicked, this, &ErrorWindowController::help);
    awakeFromNib();
}

void ErrorWindowController::awakeFromNib()
{
    centreWindow(window_.get());
}

void ErrorWindowController::display()
{
    if (!window_) {
        return;
    }
    bringToFront(window_.get());
    closeButton_->setFocus();
    setWhiteBackground(window_.get());
}

void ErrorWindowController::configure(const ErrorInfo& errorInfo)
{
    if (!window_) {
        return;
    }
    errMsg_->setText(QString::fromStdString(errorInfo.errorMsg));
    errSubMsg_->setText(QString::fromStdString(errorInfo.errorSubMsg));
    shouldExit_ = errorInfo.shouldExit;
    // An error without a page leaves errorURL_ as it was; while that is unset, help falls back to
    // the general error page.
    if (errorInfo.errorURL) {
        errorURL_ = errorInfo.errorURL;
    }
    if (shouldExit_) {
        closeButton_->setText("Exit");
    }
    // A description from crashErrorInfo carries this page and shouldExit, so its window gets both
    // "Exit" and "Help Fix".
    if (errorURL_ && *errorURL_ == settings::errorHelpURL()) {
        infoButton_->setText("Help Fix");
    }
    window_->installEventFilter(this);
}

void ErrorWindowController::help()
{
    pageOpener_.open(errorURL_.value_or(settings::errorHelpURL()));
}

void ErrorWindowController::close()
{
    if (window_) {
        window_->close();
    }
}

// Only looks on: the close event is passed along, so this filter does not hold the window open.
bool ErrorWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window_.get() && event->type() == QEvent::Close) {
        windowWillClose();
    }
    return QObject::eventFilter(watched, event);
}

void ErrorWindowController::windowWillClose()
{
    if (shouldExit_) {
        emit exitRequested();
    }
}
