/*
 * Builds a modal prompt whose spin box is held to MinGB..MaxGB, with OK ending it with result 1
 * and Cancel with result 2. AskDiskSize makes a fresh prompt on each call, seeds it with the
 * caller's value, runs it and reads the size only when the result is 1, then deletes it.
 */
#include "cumulodesk/VMSettings_addDisk.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

TfrmVMSettings_addDisk::TfrmVMSettings_addDisk(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmVMSettings_addDisk"));
    setWindowTitle(QStringLiteral("请填写硬盘容量："));
    setModal(true);
    edtDiskSize = new QSpinBox(this);
    edtDiskSize->setObjectName(QStringLiteral("edtDiskSize"));
    edtDiskSize->setRange(MinGB, MaxGB);
    edtDiskSize->setValue(100);
    btnOK = new QPushButton(QStringLiteral("确定"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    // With autoDefault off, Cancel does not become the button that Enter presses when it has
    // focus.
    btnCancel->setAutoDefault(false);

    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("硬盘大小："), this));
    row->addWidget(edtDiskSize, 1);
    row->addWidget(new QLabel(QStringLiteral("GB"), this));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    auto* box = new QVBoxLayout(this);
    box->addLayout(row);
    box->addLayout(buttons);

    connect(btnOK, &QPushButton::clicked, this, [this] { done(1); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(2); });
}

int AskDiskSize(QWidget* parent, int initial)
{
    // The QPointer turns null if the dialog is destroyed while exec() runs, for example with its
    // parent, so the checks below never touch a deleted object.
    QPointer<TfrmVMSettings_addDisk> dlg = new TfrmVMSettings_addDisk(parent);
    // setValue clamps to 1..500, so an initial of 800 shows 500.
    dlg->edtDiskSize->setValue(initial);
    const int r = dlg->exec();
    int out = -1;
    if (dlg && r == 1) {
        // interpretText takes in digits the user typed but the spin box has not yet parsed, so
        // they are not lost.
        dlg->edtDiskSize->interpretText();
        out = dlg->edtDiskSize->value();
    }
    // Deleting a null pointer does nothing, so this line covers both outcomes.
    delete dlg.data();
    return out;
}
