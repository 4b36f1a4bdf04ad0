#pragma once
// The configure window: install or uninstall, a short progress display, the result, and after
// an install the support view. The work runs on a background thread; the window only on the
// main thread.
#include <QObject>
#include <QWidget>

#include <memory>

class PageOpener;
class QLabel;
class QProgressBar;
class QPushButton;

class ConfigureWindowController : public QObject {
    Q_OBJECT
public:
    // Loads the window file; window() is none (logged) when it or one of its controls is missing.
    explicit ConfigureWindowController(PageOpener& pageOpener);

    QWidget* window() const { return window_.get(); }
    QLabel* statusMsg() const { return statusMsg_; }
    QPushButton* moreInfoButton() const { return moreInfoButton_; }
    QProgressBar* activityIndicator() const { return activityIndicator_; }
    QPushButton* installButton() const { return installButton_; }
    QPushButton* uninstallButton() const { return uninstallButton_; }
    QPushButton* supportButton() const { return supportButton_; }
    QWidget* supportView() const { return supportView_; }
    bool isCloseButtonEnabled() const { return closeButtonEnabled_; }

    void display();
    void configure(bool installed);
    void buttonHandler(QPushButton* sender);
    void info();

signals:
    // The window closed: the application is to end.
    void windowClosed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void awakeFromNib();
    void showSupportView();
    void startEvent(unsigned action);
    void lifeCycleEvent(unsigned action);
    void beginEvent(unsigned action);
    void completeEvent(bool success, unsigned event);
    void setCloseButtonEnabled(bool enabled);
    void windowWillClose();

    PageOpener& pageOpener_;
    std::unique_ptr<QWidget> window_;
    QLabel* statusMsg_ = nullptr;
    QPushButton* moreInfoButton_ = nullptr;
    QProgressBar* activityIndicator_ = nullptr;
    QPushButton* installButton_ = nullptr;
    QPushButton* uninstallButton_ = nullptr;
    QPushButton* supportButton_ = nullptr;
    QWidget* supportView_ = nullptr;
    bool closeButtonEnabled_ = true;
};
