/*
 * Runs the modal add/edit dialog for one computer entry and writes the result straight into the
 * two parallel string lists it was given pointers to. The caller sets ActionFlag, and for edits
 * also ItemIndex, computer and mac, then calls exec(). showEvent runs FormShow to load the fields
 * for that mode. OK validates and stores, ending with done(1). Cancel, Escape and the close button
 * all end with done(2).
 */
#include "ComputerUnit.h"

#include "common/CommonUnit.h"
#include "platform/Prompter.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimer>

TfrmComputer::TfrmComputer(QStringList* computers, QStringList* macs, QWidget* parent)
    : QDialog(parent), computers_(computers), macs_(macs)
{
    setObjectName(QStringLiteral("frmComputer"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowCloseButtonHint);
    setModal(true);

    auto* grid = new QGridLayout;
    auto* lblComputer = new QLabel(QStringLiteral("计算机："), this);
    lblComputer->setObjectName(QStringLiteral("lblComputer"));
    edtComputer = new QLineEdit(this);
    edtComputer->setObjectName(QStringLiteral("edtComputer"));
    edtComputer->setMinimumWidth(200);
    // Computer names: letters, digits, "-", "_" and ".".
    edtComputer->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[A-Za-z0-9._-]*")), edtComputer));
    auto* lblMac = new QLabel(QStringLiteral("MAC 地址："), this);
    lblMac->setObjectName(QStringLiteral("lblMac"));
    edtMac = new QLineEdit(this);
    edtMac->setObjectName(QStringLiteral("edtMac"));
    auto* lblOptional = new QLabel(QStringLiteral("（可选）"), this);
    lblOptional->setObjectName(QStringLiteral("lblOptional"));
    grid->addWidget(lblComputer, 0, 0, Qt::AlignRight);
    grid->addWidget(edtComputer, 0, 1);
    grid->addWidget(lblMac, 1, 0, Qt::AlignRight);
    grid->addWidget(edtMac, 1, 1);
    grid->addWidget(lblOptional, 1, 2);

    btnOK = new QPushButton(QStringLiteral("确定"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    // Enter and Escape are handled in keyPressEvent, not by default buttons.
    btnOK->setAutoDefault(false);
    btnCancel->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);

    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(20, 20, 20, 14);
    lay->addLayout(grid);
    lay->addSpacing(10);
    lay->addLayout(buttons);
    lay->setSizeConstraint(QLayout::SetFixedSize);

    connect(btnOK, &QPushButton::clicked, this, &TfrmComputer::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmComputer::btnCancelClick);
}

void TfrmComputer::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // FormShow runs on every show, so the fields follow the current ActionFlag and not what this
    // reused dialog showed the last time.
    FormShow();
}

void TfrmComputer::FormShow()
{
    edtComputer->setEnabled(true);
    edtMac->setEnabled(true);
    if (ActionFlag == 1) {
        setWindowTitle(QStringLiteral("添加计算机"));
        edtComputer->clear();
        edtMac->clear();
        edtComputer->setFocus();
    } else {
        setWindowTitle(QStringLiteral("修改计算机"));
        edtComputer->setText(computer);
        edtMac->setText(mac);
        // In edit mode the name is locked, but btnOKClick still reads it from the disabled field,
        // so the entry keeps its name and only the MAC can change.
        edtComputer->setEnabled(false);
        edtMac->setFocus();
    }
}

void TfrmComputer::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        btnOKClick();
        return;
    }
    if (e->key() == Qt::Key_Escape) {
        btnCancelClick();
        return;
    }
    QDialog::keyPressEvent(e);
}

void TfrmComputer::btnOKClick()
{
    const QString name = edtComputer->text().trimmed();
    if (name.isEmpty()) {
        // The text is trimmed first, so a name made only of spaces counts as empty.
        platform::showMessage(this, QStringLiteral("提示"), QStringLiteral("计算机不能为空！"));
        edtComputer->setFocus();
        return;
    }
    const QString macText = edtMac->text().trimmed();
    // MacVerify shows its own message on refusal, so this returns silently and leaves the dialog
    // open for correction; an empty MAC skips the check.
    if (!macText.isEmpty() && !MacVerify(macText))
        return;
    // Only upper case is stored, e.g. 00-1a-2b-3c-4d-5e is saved as 00-1A-2B-3C-4D-5E; the
    // separator is kept as typed.
    const QString storedMac = macText.toUpper();
    if (ActionFlag == 1) {
        computers_->append(name);
        macs_->append(storedMac);
    } else {
        if (ItemIndex < 0 || ItemIndex >= computers_->size())
            return;   // the entry is gone; nothing to replace
        (*computers_)[ItemIndex] = name;
        // Pads macs with empty entries until it is as long as computers, so the index assignment
        // below never runs past its end.
        while (macs_->size() < computers_->size())
            macs_->append(QString());
        (*macs_)[ItemIndex] = storedMac;
    }
    done(1);
}

void TfrmComputer::btnCancelClick()
{
    done(2);
}

void TfrmComputer::reject()
{
    // Closing the window gives the same result code 2 as Cancel, where QDialog::reject would give
    // 0.
    done(2);
}
