/*
 * Builds the launcher window: a banner above four fixed-size buttons in a vertical layout that
 * also fixes the window's size. Three buttons each look for a program beside this one, start it if
 * it can be run, and then close the window either way. The fourth opens the about box modally. The
 * two cloud buttons get their texts and the window its caption in FormCreate, which the
 * constructor calls last, after every widget and connection exists.
 */
#include "MainUnit.h"

#include "common/AboutUnit.h"
#include "common/CommonUnit.h"
#include "platform/Launcher.h"
#include "platform/AppTitle.h"
#include "platform/Prompter.h"
#include "platform/Paths.h"

#include <QFileInfo>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdio>

// Loads the deskhub resource bundle so that the banner path ":/deskhub/banner.jpg" resolves; the
// constructor calls it before the pixmap is made.
static void initDeskhubResources()
{
    Q_INIT_RESOURCE(deskhub);
}

TfrmMain::TfrmMain(QWidget* parent) : QWidget(parent)
{
    initDeskhubResources();
    setObjectName(QStringLiteral("frmMain"));
    // A fixed dialog frame with only the system menu.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);
    setAutoFillBackground(true);
    QPalette pal = palette();
    // The window's background colour; autofill above makes the widget paint it behind the banner
    // and buttons.
    pal.setColor(QPalette::Window, QColor(0, 160, 227));
    setPalette(pal);

    imgBanner = new QLabel(this);
    imgBanner->setObjectName(QStringLiteral("imgBanner"));
    imgBanner->setPixmap(QPixmap(QStringLiteral(":/deskhub/banner.jpg")));
    imgBanner->setAlignment(Qt::AlignCenter);
    imgBanner->setFixedHeight(138);

    // Every button is 350 by 50 and not auto-default, so none of them becomes the default button
    // when it gets focus.
    auto makeButton = [this](const char* name, const QString& text) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QLatin1String(name));
        b->setFixedSize(350, 50);
        b->setAutoDefault(false);
        return b;
    };
    btnProxy = makeButton("btnProxy", QString());
    btnCloud = makeButton("btnCloud", QString());
    btnRDP = makeButton("btnRDP", QStringLiteral("直连访问"));
    btnAbout = makeButton("btnAbout", QStringLiteral("关于系统"));

    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 20);
    lay->setSpacing(12);
    lay->addWidget(imgBanner);
    for (QPushButton* b : {btnProxy, btnCloud, btnRDP, btnAbout})
        lay->addWidget(b, 0, Qt::AlignHCenter);
    // Pins the window to the layout's size hint, to match the fixed-size frame flags set above.
    lay->setSizeConstraint(QLayout::SetFixedSize);

    // Made once with this window as parent and reused by every click on the about button.
    frmAbout = new TfrmAbout(this);
    frmAbout->setTitle(QStringLiteral("Zantro远程管理系统集成版"));

    connect(btnProxy, &QPushButton::clicked, this, &TfrmMain::btnProxyClick);
    connect(btnCloud, &QPushButton::clicked, this, &TfrmMain::btnCloudClick);
    connect(btnRDP, &QPushButton::clicked, this, &TfrmMain::btnRDPClick);
    connect(btnAbout, &QPushButton::clicked, this, &TfrmMain::btnAboutClick);

    FormCreate();
}

QString TfrmMain::GetAppVersionStr()
{
    // The :: prefix calls the global function of the same name, which this static member would
    // otherwise hide and call recursively.
    return ::GetAppVersionStr();
}

void TfrmMain::FormCreate()
{
    setWindowTitle(QStringLiteral("Zantro远程管理系统集成版 v") + GetAppVersionStr());
    platform::setApplicationTitle(QStringLiteral("Zantro远程管理系统集成版"));
    // Push buttons draw several lines centred; the texts carry their own breaks.
    btnProxy->setText(QStringLiteral("        Zantro云端访问        \r\n（占用带宽低，建议日常使用）"));
    btnCloud->setText(
        QStringLiteral("               Zantro云端访问               \r\n（占用带宽高，建议在内网访问流媒体时使用）"));
}

void TfrmMain::startSibling(const QString& windowsName)
{
    // The program is looked up in this program's own folder by its Windows file name.
    const QString path = platform::siblingProgram(windowsName);
    // A missing program is not shown to the user; the launcher closes anyway.
    if (!QFileInfo(path).isExecutable())
        std::fprintf(stderr, "cannot start %s: no such program\n", qPrintable(path));
    else
        platform::Launcher::current().start(path, {});
    // Reached in both branches, so the launcher is gone after any of the three choices.
    close();
}

void TfrmMain::btnProxyClick()
{
    startSibling(QStringLiteral("portmoor.exe"));
}

void TfrmMain::btnCloudClick()
{
    startSibling(QStringLiteral("cumulodesk.exe"));
}

void TfrmMain::btnRDPClick()
{
    startSibling(QStringLiteral("wakedesk.exe"));
}

void TfrmMain::btnAboutClick()
{
    frmAbout->exec();
}
