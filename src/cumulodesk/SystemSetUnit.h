#pragma once
// "系统全局设置": the server-wide folder where new machines are stored.
// Read once when the dialog is made; changed only through "...".

#include "cumulodesk/ConsoleContext.h"

#include <QDialog>

class QLineEdit;
class QPushButton;
class QTabWidget;

// The host of a server as typed at login ("host" or "host:port").
QString ServerHost(const QString& server);

class TfrmSystemSetings : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSystemSetings(ConsoleContext& ctx, QWidget* parent = nullptr);

    QString vmsip;
    QTabWidget* PageControl1;
    QLineEdit* LE_vmLoc;
    QPushButton* SpeedButton1;
    QPushButton* btnClose;

    // Sends "SetVMpath"; true when the server took the folder.
    bool SetDefaultVMPath(const QString& folder);

public slots:
    void SpeedButton1Click();

private:
    void FormCreate();
    // The folder the user picked on the server, empty when none.
    QString chooseFolder();

    ConsoleContext& ctx_;
};
