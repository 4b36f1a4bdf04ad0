/*
 * Drives one install or uninstall from button press to result, keeping the window on the main
 * thread and the work on a pool thread. A press goes through buttonHandler to startEvent, which
 * queues lifeCycleEvent; that posts beginEvent and later completeEvent back to the main thread
 * around the call to Configure. The buttons' titles carry the state: completeEvent renames the
 * button for the finished action, and its next press is read from the new title. Between
 * startEvent and completeEvent closeButtonEnabled_ is false and eventFilter refuses to close.
 */
#include "Installer/ConfigureWindowController.h"

#include "Installer/Browser.h"
#include "Installer/Configure.h"
#include "Installer/InstallerBundle.h"
#include "Installer/WindowSupport.h"
#include "Shared/Logging.h"
#include "Shared/Settings.h"

#include <QCloseEvent>
#include <QFontInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>
#include <QWindow>

#include <chrono>
#include <thread>

namespace {

// Pixels the status text moves right in beginEvent and back in completeEvent, so the two must stay
// paired: a label at x 20 goes to 65 and returns to 20.
constexpr int statusShift = 45;

// Bold 13-point Menlo, or the system's monospaced face where Menlo is not installed.
QFont resultFont()
{
    QFont font(QStringLiteral("Menlo"), 13, QFont::Bold);
    font.setStyleHint(QFont::Monospace);
    // The style hint only guides the substitution, so QFontInfo is asked which face was really
    // matched.
    if (!QFontInfo(font).fixedPitch()) {
        font.setFamily(QStringLiteral("monospace"));
    }
    return font;
}

void setTextColour(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

} // namespace

ConfigureWindowController::ConfigureWindowController(PageOpener& pageOpener)
    : pageOpener_(pageOpener), window_(loadWindowFile("ConfigureWindowController"))
{
    if (!window_) {
        return;
    }
    QWidget* window = window_.get();
    statusMsg_ = outlet<QLabel>(window, "statusMsg");
    moreInfoButton_ = outlet<QPushButton>(window, "moreInfoButton");
    activityIndicator_ = outlet<QProgressBar>(window, "activityIndicator");
    installButton_ = outlet<QPushButton>(window, "installButton");
    uninstallButton_ = outlet<QPushButton>(window, "uninstallButton");
    supportButton_ = outlet<QPushButton>(window, "supportButton");
    supportView_ = outlet<QWidget>(window, "supportView");
    if (!statusMsg_ || !moreInfoButton_ || !activityIndicator_ || !installButton_ || !uninstallButton_ || !supportButton_ ||
        !supportView_) {
        window_.reset(); // logged above; a window without its controls is not shown
        return;
    }
    // noButton is neither kept in a field nor required above: when it is absent the loop skips a
    // null pointer. Each lambda carries its own button along, since the clicked signal does not
    // say who sent it.
    for (QPushButton* button : {installButton_, uninstallButton_, supportButton_, outlet<QPushButton>(window, "noButton")}) {
        if (button) {
            connect(button, &QPushButton::clicked, this, [this, button] { buttonHandler(button); });
        }
    }
    connect(moreInfoButton_, &QPushButton::clicked, this, &ConfigureWindowController::info);
    awakeFromNib();
}

void ConfigureWindowController::awakeFromNib()
{
    centreWindow(window_.get());
}

void ConfigureWindowController::display()
{
    if (!window_) {
        return;
    }
    bringToFront(window_.get());
    setWhiteBackground(window_.get());
}

void ConfigureWindowController::configure(bool installed)
{
    if (!window_) {
        return;
    }
    window_->setWindowTitle(QString::fromStdString("version " + getAppVersion().value_or("")));
    statusMsg_->setText(QStringLiteral("generically thwart ransomware 😇"));
    uninstallButton_->setEnabled(installed);
    installButton_->setFocus();
    // From here on eventFilter sees the window's close events; without it windowClosed would not
    // be emitted.
    window_->installEventFilter(this);
}

// Chooses by the button's present title, so changing a title in the window file or in
// completeEvent changes what a press does. After an install, installButton_ reads "Next »" and
// leads to the support view. A title that matches none of those named here starts an uninstall.
void ConfigureWindowController::buttonHandler(QPushButton* sender)
{
    if (!window_) {
        return;
    }
    const QString title = sender->text();
    if (title == QStringLiteral("Close") || title == QStringLiteral("No")) {
        window_->close();
    } else if (title == QStringLiteral("Next »")) {
        showSupportView();
    } else if (title == QStringLiteral("Yes!")) {
        pageOpener_.open(settings::donationURL());
        window_->close();
    } else {
        startEvent(title == QStringLiteral("Install") ? Configure::actionInstall : Configure::actionUninstall);
    }
}

void ConfigureWindowController::showSupportView()
{
    // Blank: Qt hands X11 the application's name in place of an empty title, and window
    // managers label a window without a name themselves ("Unnamed Window").
    window_->setWindowTitle(QStringLiteral(" "));
    // Five pixels at the top stay uncovered and the bottom edges meet: in a window 300 high the
    // view spans 5 to 300.
    supportView_->setGeometry(0, 5, window_->width(), window_->height() - 5);
    setWhiteBackground(supportView_);
    supportView_->raise();
    supportView_->show();
    supportButton_->setFocus();
}

// Closing is blocked before the work is queued, so no close can slip in before the pool thread
// starts. The task holds a bare this, so the controller must outlive it.
void ConfigureWindowController::startEvent(unsigned action)
{
    moreInfoButton_->hide();
    setCloseButtonEnabled(false);
    statusMsg_->clear();
    statusMsg_->update();
    QThreadPool::globalInstance()->start([this, action] { lifeCycleEvent(action); });
}

// Must run off the main thread: the blocking call waits until the main thread has run beginEvent,
// and would deadlock if made there. The last call is only queued, so this thread ends without
// waiting for the result to be shown.
void ConfigureWindowController::lifeCycleEvent(unsigned action)
{
    Configure configure;
    // The progress display is up before the work starts, and stays at least a second.
    QMetaObject::invokeMethod(this, [this, action] { beginEvent(action); }, Qt::BlockingQueuedConnection);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const bool success = configure.configure(action);
    if (!success) {
        logMsg(LOG_ERR, "ERROR: failed to perform life cycle event");
    }
    QMetaObject::invokeMethod(this, [this, success, action] { completeEvent(success, action); }, Qt::QueuedConnection);
}

void ConfigureWindowController::beginEvent(unsigned action)
{
    statusMsg_->move(statusMsg_->x() + statusShift, statusMsg_->y());
    statusMsg_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    statusMsg_->setText(action == Configure::actionInstall ? QStringLiteral("Installing...") : QStringLiteral("Uninstalling..."));
    uninstallButton_->setEnabled(false);
    installButton_->setEnabled(false);
    activityIndicator_->show();
    // A range of 0 to 0 makes the bar show endless activity instead of a percentage; completeEvent
    // ends that with 0 to 1.
    activityIndicator_->setRange(0, 0);
}

void ConfigureWindowController::completeEvent(bool success, unsigned event)
{
    statusMsg_->setAlignment(Qt::AlignCenter);
    const bool install = event == Configure::actionInstall;
    const QString verb = install ? QStringLiteral("install") : QStringLiteral("uninstall");
    QString message = install ? QStringLiteral("Tidewall? installed\r\n(automatic protection enabled)")
                              : QStringLiteral("Tidewall? uninstalled");
    QColor colour = Qt::black;
    if (!success) {
        message = QStringLiteral("error: %1 failed").arg(verb);
        colour = Qt::red;
        moreInfoButton_->show();
    }
    activityIndicator_->setRange(0, 1);
    activityIndicator_->hide();
    statusMsg_->move(statusMsg_->x() - statusShift, statusMsg_->y());
    statusMsg_->setFont(resultFont());
    setTextColour(statusMsg_, colour);
    statusMsg_->setText(message);

    // Only the button for the finished action comes back, under its next title; the other stays
    // disabled from beginEvent.
    QPushButton* button = install ? installButton_ : uninstallButton_;
    button->setText(install ? QStringLiteral("Next »") : QStringLiteral("Close"));
    button->setEnabled(true);
    button->setFocus();
    setCloseButtonEnabled(true);
    bringToFront(window_.get());
}

void ConfigureWindowController::info()
{
    if (!window_) {
        return;
    }
    pageOpener_.open(settings::productPageURL() + "#errors");
}

void ConfigureWindowController::setCloseButtonEnabled(bool enabled)
{
    closeButtonEnabled_ = enabled;
    // Told to the window in place: setting the widget's flags would hide the window and make it
    // anew, and a window manager may then place it by its contents rather than its frame.
    Qt::WindowFlags flags = window_->windowFlags();
    flags.setFlag(Qt::WindowCloseButtonHint, enabled);
    window_->overrideWindowFlags(flags);
    // There is no native window until the widget is first shown or created; the flags recorded
    // above then apply when it is.
    if (QWindow* handle = window_->windowHandle()) {
        handle->setFlags(flags);
    }
}

bool ConfigureWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window_.get() && event->type() == QEvent::Close) {
        // A window manager may offer closing even without the button: refuse while working.
        if (!closeButtonEnabled_) {
            event->ignore();
            return true;
        }
        windowWillClose();
    }
    return QObject::eventFilter(watched, event);
}

void ConfigureWindowController::windowWillClose()
{
    emit windowClosed();
}
