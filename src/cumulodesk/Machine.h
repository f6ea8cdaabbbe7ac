#pragma once
// One machine of the console's list as the dialogs see it: the typed fields
// read once from the row's property list, and that list itself for the
// places that hand it on unchanged.

#include <QString>
#include <QStringList>

class TComputerProperties;

struct Machine {
    QString id;
    QString name;
    QString vmsip;       // the machine's server
    QString status;      // "0" stopped, anything else running
    QString cpu;
    QString mem;         // MB
    QString os;
    QString backupInfo;  // latest backup time, empty when none
    QStringList properties;

    bool running() const { return status != QLatin1String("0"); }
    bool stopped() const { return status == QLatin1String("0"); }
    QString property(const QString& key) const;

    static Machine fromProperties(const TComputerProperties& p);
    static Machine fromProperties(const QStringList& lines);
};
