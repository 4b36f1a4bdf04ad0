#pragma once
// The error window: an unsupported system or a crash, with a way to help and a way out.
#include "Installer/ErrorInfo.h"

#include <QObject>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class PageOpener;
class QLabel;
class QPushButton;

class ErrorWindowController : public QObject {
    Q_OBJECT
public:
    // Loads the window file; window() is none (logged) when it or one of its controls is missing.
    explicit ErrorWindowController(PageOpener& pageOpener);

    QWidget* window() const { return window_.get(); }
    QLabel* errMsg() const { return errMsg_; }
    QLabel* errSubMsg() const { return errSubMsg_; }
    QPushButton* closeButton() const { return closeButton_; }
    QPushButton* infoButton() const { return infoButton_; }
    const std::optional<std::string>& errorURL() const { return errorURL_; }
    bool shouldExit() const { return shouldExit_; }

    void display();
    void configure(const ErrorInfo& errorInfo);
    void help();
    void close();

signals:
    // The window closed with shouldExit set: the application is to end.
    void exitRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void awakeFromNib();
    void windowWillClose();

    PageOpener& pageOpener_;
    std::unique_ptr<QWidget> window_;
    QLabel* errMsg_ = nullptr;
    QLabel* errSubMsg_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QPushButton* infoButton_ = nullptr;
    std::optional<std::string> errorURL_;
    bool shouldExit_ = false;
};
