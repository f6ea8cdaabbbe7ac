/*
 * Implements the shared login-dialog behaviour. Subclasses build controls with the make* helpers,
 * lay them out with placeBelowBanner, and supply Login and optionally AbandonLogin. btnOKClick
 * runs Login synchronously with the button disabled. A close request arriving meanwhile goes to
 * reject, which calls AbandonLogin and sets abandoned_. Once Login returns, btnOKClick sees the
 * flag and ends the dialog with 2 instead of 1. The disabled button is how reject and Enter tell
 * that a login is running.
 */
#include "common/LoginDialogBase.h"

#include "platform/Prompter.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QScopeGuard>
#include <QVBoxLayout>

namespace {
const QString kLoginCaption = QStringLiteral("登  录");
}

TLoginDialogBase::TLoginDialogBase(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmLogin"));
    setModal(true);
}

QPushButton* TLoginDialogBase::makeLoginButton()
{
    btnOK = new QPushButton(kLoginCaption, this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    // The button is neither default nor auto-default, so Enter reaches it only through
    // keyPressEvent, which clicks it only while it is enabled.
    btnOK->setAutoDefault(false);
    btnOK->setDefault(false);
    connect(btnOK, &QPushButton::clicked, this, &TLoginDialogBase::btnOKClick);
    return btnOK;
}

QLabel* TLoginDialogBase::makeSessionTimeoutLine()
{
    lblErrorInfo = new QLabel(QStringLiteral("Session timeout, 请重新登录！"), this);
    lblErrorInfo->setObjectName(QStringLiteral("lblErrorInfo"));
    lblErrorInfo->setStyleSheet(QStringLiteral("color: red;"));
    // The line stays hidden until ShowSessionTimeout(true).
    lblErrorInfo->setVisible(false);
    return lblErrorInfo;
}

QLabel* TLoginDialogBase::makeBanner(int width, int height, const QColor& from, const QColor& to,
                                     const QString& title, const QString& subtitle, int subtitleTop)
{
    QPixmap pm(width, height);
    QPainter p(&pm);
    QLinearGradient g(0, 0, width, height);
    g.setColorAt(0, from);
    g.setColorAt(1, to);
    p.fillRect(pm.rect(), g);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPointSize(20);
    f.setBold(true);
    p.setFont(f);
    // The title is centred in a rect shortened by 20 at the bottom, so it sits above the middle;
    // the subtitle's rect starts subtitleTop pixels down.
    p.drawText(pm.rect().adjusted(24, 0, 0, -20), Qt::AlignLeft | Qt::AlignVCenter, title);
    f.setPointSize(10);
    f.setBold(false);
    p.setFont(f);
    p.drawText(pm.rect().adjusted(26, subtitleTop, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, subtitle);
    p.end();

    auto* banner = new QLabel(this);
    banner->setObjectName(QStringLiteral("imgBanner"));
    banner->setPixmap(pm);
    return banner;
}

void TLoginDialogBase::placeBelowBanner(QLabel* banner, QLayout* fields)
{
    auto* top = new QVBoxLayout(this);
    top->setContentsMargins(0, 0, 0, 12);
    top->addWidget(banner);
    top->addLayout(fields);
    // Only the width is fixed; the height follows the layout.
    setFixedWidth(400);
}

void TLoginDialogBase::ShowSessionTimeout(bool on)
{
    // This null check matters because a subclass may never call makeSessionTimeoutLine.
    if (lblErrorInfo)
        lblErrorInfo->setVisible(on);
}

bool TLoginDialogBase::CheckRequired(std::initializer_list<RequiredField> fields)
{
    for (const RequiredField& f : fields) {
        // Fields are checked in the order given, and only the first empty one is reported; callers
        // pass texts that are already trimmed.
        if (f.text.isEmpty()) {
            platform::showMessage(this, QStringLiteral("提示"), QString::fromUtf8(f.message),
                                  platform::MsgIcon::Information);
            f.edit->setFocus();
            return false;
        }
    }
    return true;
}

void TLoginDialogBase::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        if (btnOK && btnOK->isEnabled())
            btnOK->click();
        // Enter is accepted even while the button is disabled, so it never falls through to
        // QDialog's own Enter handling during a login.
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

void TLoginDialogBase::reject()
{
    // A disabled button means btnOKClick is still inside Login().
    if (btnOK && !btnOK->isEnabled()) {
        // The login's frame is still on the stack: its request is ended here,
        // and the dialog ends once that frame has unwound (btnOKClick).
        if (!abandoned_ && AbandonLogin())
            abandoned_ = true;
        // When AbandonLogin returns false, the close is refused and the dialog stays open.
        return;
    }
    done(2);
}

void TLoginDialogBase::btnOKClick()
{
    // Ignores clicks while a login is already running.
    if (!btnOK->isEnabled())
        return;
    btnOK->setEnabled(false);
    btnOK->setText(QStringLiteral("登录中..."));
    // Clearing the flag stops an abandonment from an earlier attempt from ending this one.
    abandoned_ = false;
    // The guard restores the caption and re-enables the button on every exit, including when Login
    // throws.
    auto restore = qScopeGuard([this] {
        btnOK->setText(kLoginCaption);
        btnOK->setEnabled(true);
    });
    const bool ok = Login();
    // Abandonment takes precedence, so the dialog ends with 2 even if Login returned true.
    if (abandoned_) {
        abandoned_ = false;
        done(2);
    } else if (ok) {
        // After a failed login the dialog stays open for another attempt; reporting the error is
        // left to Login.
        done(1);
    }
}
