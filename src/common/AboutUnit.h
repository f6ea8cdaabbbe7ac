#pragma once
#include <QDialog>

class QLabel;
class QPushButton;

// The about box: title, version, contact lines and the home-page link.
class TfrmAbout : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAbout(QWidget* parent = nullptr);

    void setTitle(const QString& title);
    static QString homePage();

    QLabel* lblTitle;
    QLabel* lblVersion;
    QLabel* lblHomePage;
    QPushButton* btnClose;

public slots:
    void btnCloseClick();
    void lblHomePageClick();

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override;
    void keyPressEvent(QKeyEvent* ev) override;
};
