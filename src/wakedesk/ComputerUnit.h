#pragma once
#include <QDialog>
#include <QStringList>

class QLabel;
class QLineEdit;
class QPushButton;

// Add/edit dialog of one computer: a name and an optional MAC address.
class TfrmComputer : public QDialog {
    Q_OBJECT
public:
    // computers and macs are the main window's lists, changed on "确定".
    TfrmComputer(QStringList* computers, QStringList* macs, QWidget* parent = nullptr);

    int ActionFlag = 1;   // 1 add, 2 edit
    int ItemIndex = -1;   // the entry being edited
    QString computer;     // shown when editing
    QString mac;

    QLineEdit* edtComputer;
    QLineEdit* edtMac;
    QPushButton* btnOK;
    QPushButton* btnCancel;

public slots:
    void FormShow();
    void btnOKClick();
    void btnCancelClick();
    void reject() override;   // the window's close button is "取消"

protected:
    void showEvent(QShowEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;   // FormKeyDown

private:
    QStringList* computers_;
    QStringList* macs_;
};
