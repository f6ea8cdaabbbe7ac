#pragma once
// Reaches a computer without the management server: Remote Desktop to a
// typed computer and port, or Wake-on-LAN by MAC address. Remembers the
// computers it connected to in "dhost.txt".

#include "cumulodesk/ConsoleContext.h"

#include <QDialog>
#include <QStringList>

class QComboBox;
class QLineEdit;
class QPushButton;

class TfrmDirectConnect : public QDialog {
    Q_OBJECT
public:
    explicit TfrmDirectConnect(ConsoleContext& ctx, QWidget* parent = nullptr);

    // "computer=port#MAC" lines, as in "dhost.txt".
    QStringList hosts;
    QString hostsFile() const;
    void SaveHosts();

public slots:
    void btnRDPClick();
    void btnPowerClick();

private:
    void fillFrom(const QString& computer);

    ConsoleContext& ctx_;
    QComboBox* cbHost;
    QLineEdit* edtPort;
    QLineEdit* edtMac;
    QPushButton* btnRDP;
    QPushButton* btnPower;
    QPushButton* btnCancel;
};
