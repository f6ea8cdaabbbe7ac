#pragma once
// Shows and changes the one host folder that is shared with a virtual
// machine. Made once and reused: the caller sets vmsip, vmname (the
// machine's id) and the caption before each showing.

#include "cumulodesk/ConsoleContext.h"

#include <QDialog>

class QLineEdit;
class QPushButton;
class QTabWidget;

class TfrmSharedFloderSettings : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSharedFloderSettings(ConsoleContext& ctx, QWidget* parent = nullptr);

    // Sets the fields for machine m and shows the dialog modally.
    int ShowFor(const Machine& m);

    QString vmsip;    // the machine's host
    QString vmname;   // the machine's id

    // Sends "FileShare"; true when the server took it.
    bool ShareFolder(const QString& path, const QString& name);

public slots:
    void spAddClick();
    void spRemoveClick();
    void btnCloseClick();
    // Reads the share again (also run on showing).
    void Refresh();

protected:
    void showEvent(QShowEvent* e) override;

private:
    ConsoleContext& ctx_;
    QTabWidget* pcShare;
    QLineEdit* LE_vmsfloc;
    QPushButton* spAdd;
    QPushButton* spRemove;
    QPushButton* btnClose;
};
