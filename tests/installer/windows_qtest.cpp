// The installer's real windows, loaded from the window files of a test bundle, driven on
// Qt's offscreen platform. The process runs as root in its own mount namespace: the installed
// layout is staged under TIDEWALL_ROOT, systemd looks booted, and systemctl and xdg-open are
// stand-ins that record their calls.
#include "Installer/AppDelegate.h"
#include "Installer/Configure.h"
#include "Installer/InstallerExceptions.h"
#include "Shared/FileContents.h"
#include "Shared/Settings.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/StandInSystem.h"
#include "tests/support/TempDirectory.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

TempDirectory* stage = nullptr;
std::unique_ptr<SystemctlStandIn> systemctl;

std::string root() { return stage->path() + "/root"; }
std::string records(const std::string& name) { return stage->path() + "/records/" + name; }
// The pages the stand-in xdg-open was asked for, one "uid address" line each.
std::string openedPages() { return readWholeFile(records("xdg-open")).value_or(""); }

// Makes the private namespace with the stand-ins; false when not possible (not root).
bool enterStagedSystem()
{
    const std::string standins = stage->path() + "/standins";
    const std::string standInBin = makeStandInFolders(standins);
    fs::create_directories(root());
    fs::create_directories(stage->path() + "/records");
    fs::permissions(stage->path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(stage->path() + "/records", fs::perms::all);
    systemctl = std::make_unique<SystemctlStandIn>(stage->path() + "/systemctl");
    writeScript(standInBin + "/xdg-open", "#!/bin/sh\necho \"$(id -u) $1\" >> " + records("xdg-open") + "\n");
    return enterStandInSystem(standins, *systemctl);
}

} // namespace

class WindowsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<QSignalSpy> terminating;

    ConfigureWindowController* configureWindow() const { return delegate->configureWindowController(); }

    void launch()
    {
        delegate->applicationDidFinishLaunching();
        QVERIFY(configureWindow() && configureWindow()->window()->isVisible());
    }

    // Clicks install or uninstall and checks the progress state up to the result.
    void runAction(QPushButton* button, const QString& working, const std::string& untouchedPath)
    {
        ConfigureWindowController* controller = configureWindow();
        const int restingX = controller->statusMsg()->x();
        QTest::mouseClick(button, Qt::LeftButton);

        QVERIFY(!controller->moreInfoButton()->isVisible());
        QVERIFY(!controller->isCloseButtonEnabled());
        QVERIFY(!(controller->window()->windowFlags() & Qt::WindowCloseButtonHint));
        // The window cannot be closed while the work runs.
        controller->window()->close();
        QVERIFY(controller->window()->isVisible());
        QCOMPARE(terminating->count(), 0);

        QTRY_COMPARE(controller->statusMsg()->text(), working);
        // The progress display is up before the work has changed anything.
        QCOMPARE(fs::exists(untouchedPath), working == "Uninstalling...");
        QCOMPARE(controller->statusMsg()->x(), restingX + 45);
        QVERIFY(controller->statusMsg()->alignment() & Qt::AlignLeft);
        QVERIFY(controller->activityIndicator()->isVisible());
        QVERIFY(!controller->installButton()->isEnabled());
        QVERIFY(!controller->uninstallButton()->isEnabled());

        QTRY_VERIFY_WITH_TIMEOUT(controller->statusMsg()->text() != working, 15000);
        QCOMPARE(controller->statusMsg()->x(), restingX);
        QVERIFY(controller->statusMsg()->alignment() & Qt::AlignHCenter);
        QVERIFY(!controller->activityIndicator()->isVisible());
        QVERIFY(controller->isCloseButtonEnabled());
        const QFont font = controller->statusMsg()->font();
        QVERIFY(font.bold());
        QCOMPARE(font.pointSize(), 13);
        QVERIFY(QFontInfo(font).fixedPitch());
    }

    QColor statusColour() const { return configureWindow()->statusMsg()->palette().color(QPalette::WindowText); }

private slots:
    void init()
    {
        fs::remove_all(root());
        fs::create_directories(root());
        for (const auto& entry : fs::directory_iterator(stage->path() + "/records")) {
            fs::remove(entry.path());
        }
        systemctl->forgetCalls();
        systemctl->succeedEveryVerb();
        delegate = std::make_unique<AppDelegate>();
        terminating = std::make_unique<QSignalSpy>(delegate.get(), &AppDelegate::terminating);
    }

    void cleanup()
    {
        QThreadPool::globalInstance()->waitForDone();
        terminating.reset();
        delegate.reset();
    }

    void launchWithNothingInstalled()
    {
        launch();
        ConfigureWindowController* controller = configureWindow();
        QCOMPARE(controller->window()->windowTitle(), QStringLiteral("version " TIDEWALL_INSTALLER_VERSION));
        QCOMPARE(controller->statusMsg()->text(), QStringLiteral("generically thwart ransomware 😇"));
        QVERIFY(controller->installButton()->isEnabled());
        QVERIFY(!controller->uninstallButton()->isEnabled());
        QCOMPARE(controller->window()->focusWidget(), controller->installButton());
        QVERIFY(!controller->supportView()->isVisible());
        QCOMPARE(controller->window()->palette().color(QPalette::Window), QColor(Qt::white));
    }

    void launchWithOnlyTheOldFolder()
    {
        fs::create_directories(root() + "/Library/Tidewall");
        launch();
        QVERIFY(configureWindow()->uninstallButton()->isEnabled());
    }

    void successfulInstallThenSupportViewAndNo()
    {
        launch();
        ConfigureWindowController* controller = configureWindow();
        runAction(controller->installButton(), "Installing...", root() + "/Library/Brightmoor/Tidewall");

        QCOMPARE(controller->statusMsg()->text(), QStringLiteral("Tidewall? installed\r\n(automatic protection enabled)"));
        QCOMPARE(statusColour(), QColor(Qt::black));
        QVERIFY(!controller->moreInfoButton()->isVisible());
        QCOMPARE(controller->installButton()->text(), QStringLiteral("Next »"));
        QVERIFY(controller->installButton()->isEnabled());
        QVERIFY(!controller->uninstallButton()->isEnabled());
        QCOMPARE(controller->window()->focusWidget(), controller->installButton());
        QVERIFY(fs::exists(root() + "/Library/Brightmoor/Tidewall/Tidewall"));
        const std::vector<std::string> calls = systemctl->calls();
        QVERIFY(std::ranges::find(calls, "enable --now com.brightmoor.tidewall.service") != calls.end());

        QTest::mouseClick(controller->installButton(), Qt::LeftButton);
        QVERIFY(controller->supportView()->isVisible());
        QCOMPARE(controller->supportView()->geometry(),
                 QRect(0, 5, controller->window()->width(), controller->window()->height() - 5));
        QCOMPARE(controller->window()->windowTitle(), QStringLiteral(" "));
        QCOMPARE(controller->window()->focusWidget(), controller->supportButton());

        auto* no = controller->supportView()->findChild<QPushButton*>("noButton");
        QVERIFY(no);
        QTest::mouseClick(no, Qt::LeftButton);
        QCOMPARE(terminating->count(), 1);
        QVERIFY(openedPages().empty());
    }

    void supportViewYesOpensTheDonationPageAsTheUser()
    {
        launch();
        ConfigureWindowController* controller = configureWindow();
        runAction(controller->installButton(), "Installing...", root() + "/Library/Brightmoor/Tidewall");
        QTest::mouseClick(controller->installButton(), Qt::LeftButton);
        QTest::mouseClick(controller->supportButton(), Qt::LeftButton);
        QTRY_COMPARE(openedPages(), "65534 " + settings::donationURL() + "\n");
        QCOMPARE(terminating->count(), 1);
    }

    void failedInstallShowsTheErrorAndMoreInfo()
    {
        systemctl->failVerb("enable", 1);
        launch();
        ConfigureWindowController* controller = configureWindow();
        runAction(controller->installButton(), "Installing...", root() + "/Library/Brightmoor/Tidewall");

        QCOMPARE(controller->statusMsg()->text(), QStringLiteral("error: install failed"));
        QCOMPARE(statusColour(), QColor(Qt::red));
        QVERIFY(controller->moreInfoButton()->isVisible());
        QCOMPARE(controller->installButton()->text(), QStringLiteral("Next »"));
        QVERIFY(controller->installButton()->isEnabled());

        QTest::mouseClick(controller->moreInfoButton(), Qt::LeftButton);
        QTRY_COMPARE(openedPages(), "65534 " + settings::productPageURL() + "#errors\n");
    }

    void successfulUninstallThenClose()
    {
        QVERIFY(Configure().configure(Configure::actionInstall));
        launch();
        ConfigureWindowController* controller = configureWindow();
        QVERIFY(controller->uninstallButton()->isEnabled());
        runAction(controller->uninstallButton(), "Uninstalling...", root() + "/Library/Brightmoor/Tidewall");

        QCOMPARE(controller->statusMsg()->text(), QStringLiteral("Tidewall? uninstalled"));
        QCOMPARE(statusColour(), QColor(Qt::black));
        QCOMPARE(controller->uninstallButton()->text(), QStringLiteral("Close"));
        QVERIFY(controller->uninstallButton()->isEnabled());
        QVERIFY(!controller->installButton()->isEnabled());
        QCOMPARE(controller->window()->focusWidget(), controller->uninstallButton());
        QVERIFY(!fs::exists(root() + "/Library/Brightmoor/Tidewall"));

        QTest::mouseClick(controller->uninstallButton(), Qt::LeftButton);
        QCOMPARE(terminating->count(), 1);
    }

    void unsupportedSystemShowsOnlyTheErrorWindow()
    {
        setenv("TIDEWALL_PLATFORM_VERSION", "10.7.5", 1);
        delegate->applicationDidFinishLaunching();
        unsetenv("TIDEWALL_PLATFORM_VERSION");

        QVERIFY(!configureWindow());
        ErrorWindowController* error = delegate->errorWindowController();
        QVERIFY(error && error->window()->isVisible());
        QCOMPARE(error->errMsg()->text(), QStringLiteral("ERROR: unsupported OS"));
        QCOMPARE(error->errSubMsg()->text(), QStringLiteral("OS X Version 10.7.5 is not supported"));
        QCOMPARE(error->closeButton()->text(), QStringLiteral("Exit"));
        QCOMPARE(error->infoButton()->text(), QStringLiteral("Info")); // no help address given
        QCOMPARE(error->window()->focusWidget(), error->closeButton());

        QTest::mouseClick(error->infoButton(), Qt::LeftButton);
        QTRY_COMPARE(openedPages(), "65534 " + settings::errorHelpURL() + "\n");
        QTest::mouseClick(error->closeButton(), Qt::LeftButton);
        QCOMPARE(terminating->count(), 1);
    }

    void crashDescriptionFromAnotherThreadShowsHelpFix()
    {
        const ErrorInfo info = crashErrorInfo({true, SIGSEGV, 0x1234, {}});
        // The caller waits for the main thread, which keeps running its events meanwhile.
        std::thread caller([this, info] { delegate->displayErrorWindow(info); });
        QTRY_VERIFY(delegate->errorWindowController() && delegate->errorWindowController()->window()->isVisible());
        caller.join();

        ErrorWindowController* error = delegate->errorWindowController();
        QCOMPARE(error->errMsg()->text(), QStringLiteral("ERROR: unrecoverable fault"));
        QCOMPARE(error->errSubMsg()->text(), QStringLiteral("si_signo: 11 / rip: 0x1234"));
        QCOMPARE(error->infoButton()->text(), QStringLiteral("Help Fix"));
        QCOMPARE(error->closeButton()->text(), QStringLiteral("Exit"));
    }

    void crashDescriptionOnTheMainThreadOpensTheHelpPageAndEnds()
    {
        // Records this thread as the main one.
        installInstallerExceptionHandlers([]() -> CrashWindows* { return AppDelegate::shared(); });
        showCrash({false, 0, 0, "std::bad_alloc"});
        QVERIFY(!delegate->errorWindowController());
        QCOMPARE(openedPages(), "65534 " + settings::errorHelpURL() + "\n");
        QCOMPARE(terminating->count(), 1);
    }

    void errorWindowWithoutShouldExitLeavesTheApplicationRunning()
    {
        delegate->displayErrorWindow({"ERROR: something", "detail", std::nullopt, false});
        ErrorWindowController* error = delegate->errorWindowController();
        QVERIFY(error && error->window()->isVisible());
        QCOMPARE(error->closeButton()->text(), QStringLiteral("Close"));
        QTest::mouseClick(error->closeButton(), Qt::LeftButton);
        QVERIFY(!error->window()->isVisible());
        QCOMPARE(terminating->count(), 0);
    }

    void aboutWindowIsMadeOnceAndShowsTheVersion()
    {
        delegate->about();
        AboutWindowController* first = delegate->aboutWindowController();
        QVERIFY(first && first->window()->isVisible());
        QCOMPARE(first->versionLabel()->text(), QStringLiteral("version: " TIDEWALL_INSTALLER_VERSION));
        first->window()->close();
        delegate->about();
        QCOMPARE(delegate->aboutWindowController(), first);
        QVERIFY(first->window()->isVisible());
    }

    // Pages open as the user who started the installer, as pkexec or else sudo names them.
    void pagesOpenAsTheInvokingUser_data()
    {
        QTest::addColumn<QString>("pkexecUid");
        QTest::addColumn<QString>("sudoUid");
        QTest::addColumn<bool>("opened");
        const QString unset; // a null value: the variable is not set
        QTest::newRow("pkexec") << "65534" << unset << true;
        QTest::newRow("sudo") << unset << "65534" << true;
        QTest::newRow("pkexec before sudo") << "65534" << "0" << true;
        QTest::newRow("pkexec as root") << "0" << "65534" << false;
        QTest::newRow("not a number") << "65534x" << unset << false;
        QTest::newRow("neither") << unset << unset << false;
    }

    void pagesOpenAsTheInvokingUser()
    {
        QFETCH(QString, pkexecUid);
        QFETCH(QString, sudoUid);
        QFETCH(bool, opened);
        const auto set = [](const char* name, const QString& value) {
            value.isNull() ? unsetenv(name) : setenv(name, value.toUtf8().constData(), 1);
        };
        set("PKEXEC_UID", pkexecUid);
        set("SUDO_UID", sudoUid);
        delegate->about();
        auto* moreInfo = delegate->aboutWindowController()->window()->findChild<QPushButton*>("moreInfoButton");
        QVERIFY(moreInfo);
        QTest::mouseClick(moreInfo, Qt::LeftButton);
        delegate.reset(); // waits for the pages being handed over
        set("PKEXEC_UID", "65534");
        unsetenv("SUDO_UID");

        QCOMPARE(openedPages(), opened ? "65534 " + settings::productPageURL() + "\n" : std::string());
    }

    // Last: the crash handlers report once per process.
    void uncaughtExceptionOnBackgroundThreadParksItUnderTheErrorWindow()
    {
        launch();
        std::thread([] { throw std::runtime_error("lost the tide table"); }).detach();

        QTRY_VERIFY(delegate->errorWindowController() && delegate->errorWindowController()->window()->isVisible());
        ErrorWindowController* error = delegate->errorWindowController();
        QCOMPARE(error->errMsg()->text(), QStringLiteral("ERROR: unrecoverable fault"));
        QCOMPARE(error->errSubMsg()->text(), QStringLiteral("std::runtime_error"));
        QCOMPARE(error->closeButton()->text(), QStringLiteral("Exit"));
        QCOMPARE(error->infoButton()->text(), QStringLiteral("Help Fix"));
        // Had the crashed thread gone on, the process would have ended by now, under the window.
        QTest::qWait(500);
        QVERIFY(error->window()->isVisible());
        QTest::mouseClick(error->closeButton(), Qt::LeftButton);
        QCOMPARE(terminating->count(), 1);
    }
};

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        std::puts("SKIP: the window tests run as root in a private mount namespace");
        return 77; // CTest's skip status for this test
    }
    TempDirectory directory;
    stage = &directory;
    if (!enterStagedSystem()) {
        std::perror("staging the system");
        return 1;
    }
    setenv("TIDEWALL_ROOT", root().c_str(), 1);
    setenv("PKEXEC_UID", "65534", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    WindowsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "windows_qtest.moc"
