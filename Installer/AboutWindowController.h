#pragma once
// The about window: the installer's version and a way to the product page.
#include <QObject>
#include <QWidget>

#include <memory>

class PageOpener;
class QLabel;

class AboutWindowController : public QObject {
    Q_OBJECT
public:
    explicit AboutWindowController(PageOpener& pageOpener);

    QWidget* window() const { return window_.get(); }
    QLabel* versionLabel() const { return versionLabel_; }

    void moreInfo();

private:
    void awakeFromNib();
    void windowDidLoad();

    PageOpener& pageOpener_;
    std::unique_ptr<QWidget> window_;
    QLabel* versionLabel_ = nullptr;
};
