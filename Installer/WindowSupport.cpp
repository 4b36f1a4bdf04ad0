#include "Installer/WindowSupport.h"

#include "Installer/InstallerBundle.h"
#include "Shared/Logging.h"

#include <QFile>
#include <QGuiApplication>
#include <QWindow>
#include <QPalette>
#include <QScreen>
#include <QUiLoader>
#include <qguiapplication_platform.h>

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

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
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

namespace {

xcb_atom_t atomNamed(xcb_connection_t* connection, const char* name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

} // namespace

void setEmptyWindowTitle(QWidget* window)
{
    window->setWindowTitle(QString());
    // Only the xcb platform has the window there (others may offer the interface without one).
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (QGuiApplication::platformName() != QStringLiteral("xcb") || !connection || !window->windowHandle()) {
        return;
    }
    const xcb_atom_t name = atomNamed(connection, "_NET_WM_NAME");
    const xcb_atom_t utf8 = atomNamed(connection, "UTF8_STRING");
    if (name != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE) {
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()), name, utf8, 8, 0,
                            nullptr);
        xcb_flush(connection);
    }
}

void setWhiteBackground(QWidget* widget)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, Qt::white);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

void bringToFront(QWidget* window)
{
    window->show();
    window->raise();
    window->activateWindow();
}
