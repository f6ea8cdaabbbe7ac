#pragma once
#include <QWidget>

class QLabel;
class QPushButton;
class TfrmAbout;

// The launcher: starts one of the three desktop programs from its own folder
// and closes, or shows the about box.
class TfrmMain : public QWidget {
    Q_OBJECT
public:
    explicit TfrmMain(QWidget* parent = nullptr);

    QLabel* imgBanner;
    QPushButton* btnProxy;
    QPushButton* btnCloud;
    QPushButton* btnRDP;
    QPushButton* btnAbout;
    TfrmAbout* frmAbout;

    static QString GetAppVersionStr();

public slots:
    void btnProxyClick();
    void btnCloudClick();
    void btnRDPClick();
    void btnAboutClick();

private:
    void FormCreate();
    void startSibling(const QString& windowsName);
};
