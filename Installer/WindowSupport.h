#pragma once
// What the installer's windows share: loading a window file from the bundle by name, finding
// its controls, and the few window manners (centred, white, in front).
#include <QString>
#include <QWidget>

#include <memory>

// Loads Resources/<name>.ui of the installer's bundle; none (logged) when it cannot be read.
std::unique_ptr<QWidget> loadWindowFile(const QString& name);

void logMissingOutlet(const char* name);

// The control with this object name in the window; logs when the window file lacks it.
template <class Control>
Control* outlet(QWidget* window, const char* name)
{
    Control* control = window ? window->findChild<Control*>(QString::fromLatin1(name)) : nullptr;
    if (!control) {
        logMissingOutlet(name);
    }
    return control;
}

void centreWindow(QWidget* window);
void setWhiteBackground(QWidget* widget);
// Shows the window, makes it key and brings it and the application to the front.
void bringToFront(QWidget* window);
