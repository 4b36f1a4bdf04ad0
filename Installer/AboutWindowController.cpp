/*
 * Builds the about window from its window file and fills it in. The constructor finds the label
 * before windowDidLoad writes the version into it, and button clicks go to the page opener it was
 * given.
 */
#include "Installer/AboutWindowController.h"

#include "Installer/Browser.h"
#include "Installer/InstallerBundle.h"
#include "Installer/WindowSupport.h"
#include "Shared/Settings.h"

#include <QLabel>
#include <QPushButton>

AboutWindowController::AboutWindowController(PageOpener& pageOpener)
    : pageOpener_(pageOpener), window_(loadWindowFile("AboutWindow"))
{
    // Without a window nothing is wired up and window() stays null, so callers check it before
    // showing anything.
    if (!window_) {
        return;
    }
    versionLabel_ = outlet<QLabel>(window_.get(), "versionLabel");
    if (auto* button = outlet<QPushButton>(window_.get(), "moreInfoButton")) {
        connect(button, &QPushButton::clicked, this, &AboutWindowController::moreInfo);
    }
    awakeFromNib();
    windowDidLoad();
}

void AboutWindowController::awakeFromNib()
{
    centreWindow(window_.get());
}

void AboutWindowController::windowDidLoad()
{
    setWhiteBackground(window_.get());
    if (versionLabel_) {
        versionLabel_->setText(QString::fromStdString("version: " + getAppVersion().value_or("")));
    }
}

void AboutWindowController::moreInfo()
{
    pageOpener_.open(settings::productPageURL());
}
