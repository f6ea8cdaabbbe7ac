/*
 * Builds the about dialog in code. It holds a bold title that stays empty until setTitle fills it,
 * the version line, contact text, a home-page label that behaves as a link, and a close button. A
 * QLabel has no click signal, so the dialog filters the label's events and turns a left-button
 * release into lblHomePageClick. That method asks the launcher to open the address and reports any
 * failure in a message box. The close button and Escape both end the dialog through btnCloseClick
 * with result 2.
 */
#include "AboutUnit.h"
#include "CommonUnit.h"
#include "common/StartReport.h"

#include "platform/Launcher.h"

#include <QEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

TfrmAbout::TfrmAbout(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmAbout"));
    setWindowTitle(QStringLiteral("关于系统 ..."));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowCloseButtonHint);

    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(24, 20, 24, 16);
    lay->setSpacing(8);

    lblTitle = new QLabel(this);
    lblTitle->setObjectName(QStringLiteral("lblTitle"));
    QFont bold = lblTitle->font();
    bold.setBold(true);
    // The title is three points larger than the label's default font.
    bold.setPointSize(bold.pointSize() + 3);
    lblTitle->setFont(bold);
    lay->addWidget(lblTitle);

    lblVersion = new QLabel(QStringLiteral("v") + GetAppVersionStr(), this);
    lblVersion->setObjectName(QStringLiteral("lblVersion"));
    lay->addWidget(lblVersion);

    auto* lblMore = new QLabel(QStringLiteral("更多服务，请联系我们。"), this);
    lblMore->setObjectName(QStringLiteral("lblMore"));
    lay->addWidget(lblMore);
    auto* lblContact = new QLabel(QStringLiteral("Zantro 技术支持\n电子邮件：support@zantro.example"), this);
    lblContact->setObjectName(QStringLiteral("lblContact"));
    lay->addWidget(lblContact);

    auto* row = new QHBoxLayout;
    auto* lblHome = new QLabel(QStringLiteral("公司主页："), this);
    lblHome->setObjectName(QStringLiteral("lblHome"));
    row->addWidget(lblHome);
    lblHomePage = new QLabel(homePage(), this);
    lblHomePage->setObjectName(QStringLiteral("lblHomePage"));
    QFont link = lblHomePage->font();
    link.setUnderline(true);
    lblHomePage->setFont(link);
    QPalette pal = lblHomePage->palette();
    pal.setColor(QPalette::WindowText, Qt::blue);
    lblHomePage->setPalette(pal);
    lblHomePage->setCursor(Qt::PointingHandCursor);
    // Without this filter, clicks on the link label would do nothing; eventFilter below catches
    // them.
    lblHomePage->installEventFilter(this);
    row->addWidget(lblHomePage);
    row->addStretch();
    lay->addLayout(row);

    btnClose = new QPushButton(QStringLiteral("关闭"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    // The button is kept from becoming the auto-default button, so Enter does not press it by
    // itself; Escape is routed to it in keyPressEvent instead.
    btnClose->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnClose);
    lay->addLayout(buttons);
    connect(btnClose, &QPushButton::clicked, this, &TfrmAbout::btnCloseClick);

    setMinimumWidth(340);
    // SetFixedSize pins the dialog to the layout's size hint, at least 340 wide, so the user
    // cannot resize it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

QString TfrmAbout::homePage()
{
    return QStringLiteral("http://www.zantro.example/");
}

void TfrmAbout::setTitle(const QString& title)
{
    lblTitle->setText(title);
}

void TfrmAbout::btnCloseClick()
{
    // Ends the dialog with result 2, which is also the result Escape produces through this slot.
    done(2);
}

void TfrmAbout::lblHomePageClick()
{
    OpenUrlReported(this, QUrl(homePage()));
}

bool TfrmAbout::eventFilter(QObject* obj, QEvent* ev)
{
    // Only a left-button release on the link label counts. The static_cast is valid because
    // MouseButtonRelease events are QMouseEvent objects, and returning true consumes the event.
    if (obj == lblHomePage && ev->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(ev)->button() == Qt::LeftButton) {
        lblHomePageClick();
        return true;
    }
    return QDialog::eventFilter(obj, ev);
}

void TfrmAbout::keyPressEvent(QKeyEvent* ev)
{
    // Escape is the close button.
    if (ev->key() == Qt::Key_Escape) {
        // Clicking the button instead of calling the slot directly keeps Escape on the same
        // clicked-signal path as a mouse click.
        btnClose->click();
        return;
    }
    QDialog::keyPressEvent(ev);
}
