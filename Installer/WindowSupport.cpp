/*
 * Loads the installer's windows from .ui files in the bundle's resources and gives them a common
 * look and placement. A failed load is logged here and the caller gets null.
 */
#include "Installer/WindowSupport.h"

#include "Installer/InstallerBundle.h"
#include "Shared/Logging.h"

#include <QFile>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QUiLoader>

std::unique_ptr<QWidget> loadWindowFile(const QString& name)
{
    const QString path = QString::fromStdString(installerBundle::resourcesDirectory()) + "/" + name + ".ui";
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        logMsg(LOG_ERR, "failed to load window file " + path.toStdString() + " (" + file.errorString().toStdString() + ")");
        return nullptr;
    }
    QUiLoader loader;
    std::unique_ptr<QWidget> window(loader.load(&file));
    if (!window) {
        logMsg(LOG_ERR, "failed to load window file " + path.toStdString() + " (" + loader.errorString().toStdString() + ")");
        return nullptr;
    }
    // CustomizeWindowHint drops the default decorations, leaving just the title and close button
    // named here.
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    return window;
}

void logMissingOutlet(const char* name)
{
    logMsg(LOG_ERR, std::string("window file has no control named ") + name);
}

void centreWindow(QWidget* window)
{
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame = window->frameGeometry();
        // The frame is centred, not the contents, because move places the frame: 400 by 300 on a
        // free area of 1920 by 1080 at the origin lands at (760, 390).
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

void setWhiteBackground(QWidget* widget)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, Qt::white);
    widget->setPalette(palette);
    // Without this a child widget, such as the support view, would not paint its palette's
    // background.
    widget->setAutoFillBackground(true);
}

void bringToFront(QWidget* window)
{
    window->show();
    window->raise();
    window->activateWindow();
}
