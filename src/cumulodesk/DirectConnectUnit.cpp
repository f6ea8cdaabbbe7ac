/*
 * Reaches a computer directly: Remote Desktop to a typed host and port, or a Wake-on-LAN packet to
 * a MAC address. The constructor loads "computer=port#MAC" lines from dhost.txt in the application
 * data folder into hosts and the combo box, then restores the last host kept in the settings.
 * Choosing a listed entry fills port and MAC through fillFrom, while typing a host resets them. A
 * connect first writes the entry back through SaveHosts; only if RDP starts does the dialog accept
 * and end the program.
 */
#include "cumulodesk/DirectConnectUnit.h"

#include "common/CommonUnit.h"
#include "platform/Error.h"
#include "platform/IniFile.h"
#include "platform/Prompter.h"
#include "platform/TextFile.h"

#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

namespace {

const QString kSystem = QStringLiteral("system");
const QString kInfo = QStringLiteral("信息");

// Splits at the first '=': "pc1=3389#AA" gives key "pc1" and value "3389#AA". A line without '='
// is all key, with an empty value.
QString keyOf(const QString& line)
{
    const int eq = line.indexOf(QLatin1Char('='));
    return eq < 0 ? line : line.left(eq);
}

QString valueOf(const QString& line)
{
    const int eq = line.indexOf(QLatin1Char('='));
    return eq < 0 ? QString() : line.mid(eq + 1);
}

} // namespace

TfrmDirectConnect::TfrmDirectConnect(ConsoleContext& ctx, QWidget* parent) : QDialog(parent), ctx_(ctx)
{
    setObjectName(QStringLiteral("frmDirectConnect"));
    setWindowTitle(QStringLiteral("直接连接"));
    setModal(true);

    cbHost = new QComboBox(this);
    cbHost->setObjectName(QStringLiteral("cbHost"));
    cbHost->setEditable(true);
    cbHost->setInsertPolicy(QComboBox::NoInsert);
    edtPort = new QLineEdit(QStringLiteral("3389"), this);
    edtPort->setObjectName(QStringLiteral("edtPort"));
    // The validator admits only digits, so the port can be empty but never non-numeric; its range
    // is not checked.
    edtPort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edtPort));
    edtMac = new QLineEdit(this);
    edtMac->setObjectName(QStringLiteral("edtMac"));
    btnRDP = new QPushButton(QStringLiteral("连接"), this);
    btnRDP->setObjectName(QStringLiteral("btnRDP"));
    btnPower = new QPushButton(QStringLiteral("开机"), this);
    btnPower->setObjectName(QStringLiteral("btnPower"));
    btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    // No button is auto-default, so pressing Enter in a field triggers neither connect nor
    // power-on.
    for (QPushButton* b : {btnRDP, btnPower, btnCancel})
        b->setAutoDefault(false);

    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QStringLiteral("计算机："), this), 0, 0);
    grid->addWidget(cbHost, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("端口："), this), 1, 0);
    grid->addWidget(edtPort, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("MAC 地址："), this), 2, 0);
    grid->addWidget(edtMac, 2, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnRDP);
    buttons->addWidget(btnPower);
    buttons->addWidget(btnCancel);
    grid->addLayout(buttons, 3, 0, 1, 2);
    setMinimumWidth(360);

    connect(btnRDP, &QPushButton::clicked, this, &TfrmDirectConnect::btnRDPClick);
    connect(btnPower, &QPushButton::clicked, this, &TfrmDirectConnect::btnPowerClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Only what the user types resets the fields, not the text set from an entry.
    connect(cbHost->lineEdit(), &QLineEdit::textEdited, this, [this] {
        edtPort->setText(QStringLiteral("3389"));
        edtMac->clear();
    });
    // activated fires only when the user picks an item, so the setEditText calls below do not
    // overwrite the fields through this path.
    connect(cbHost, &QComboBox::activated, this, [this](int index) { fillFrom(cbHost->itemText(index)); });
    connect(edtMac, &QLineEdit::textEdited, this, [this](const QString& text) {
        // Only a–z are raised while typing. The cursor position is restored because setText moves
        // the cursor to the end; editingFinished uppercases the rest.
        const int pos = edtMac->cursorPosition();
        QString upper = text;
        for (QChar& c : upper)
            if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
                c = c.toUpper();
        if (upper != text) {
            edtMac->setText(upper);
            edtMac->setCursorPosition(pos);
        }
    });
    connect(edtMac, &QLineEdit::editingFinished, this, [this] { edtMac->setText(edtMac->text().toUpper()); });

    // A missing file leaves the list empty. Duplicate keys in the file each become a combo item.
    if (QFileInfo::exists(hostsFile())) {
        hosts = platform::readLines(hostsFile());
        for (const QString& line : hosts)
            cbHost->addItem(keyOf(line));
    }
    // Nothing is selected and the edit starts blank. The last host is restored only if it still
    // matches a listed key ignoring case, and it is shown in the case stored in the settings.
    cbHost->setCurrentIndex(-1);
    cbHost->setEditText(QString());
    const QString last = ctx_.settings().readString(kSystem, QStringLiteral("lastDirectHost"));
    if (!last.isEmpty()) {
        for (int i = 0; i < cbHost->count(); ++i) {
            if (cbHost->itemText(i).compare(last, Qt::CaseInsensitive) == 0) {
                cbHost->setEditText(last);
                fillFrom(last);
                break;
            }
        }
    }
}

QString TfrmDirectConnect::hostsFile() const
{
    return ctx_.appDataDir() + QStringLiteral("/dhost.txt");
}

// Uses the first line whose key matches ignoring case. The value must contain '#': "3389#AA-BB"
// sets port "3389" and MAC "AA-BB". Without '#' both fields keep their text.
void TfrmDirectConnect::fillFrom(const QString& computer)
{
    for (const QString& line : hosts) {
        if (keyOf(line).compare(computer, Qt::CaseInsensitive) != 0)
            continue;
        const QString v = valueOf(line);
        const int hash = v.indexOf(QLatin1Char('#'));
        if (hash >= 0) {
            edtPort->setText(v.left(hash));
            edtMac->setText(v.mid(hash + 1));
        }
        return;
    }
}

// Stores the current host as the last one and rewrites dhost.txt. Key matching here is
// case-sensitive, unlike fillFrom, so saving "PC1" next to "pc1" adds a second line. Every line
// with an exactly equal key is replaced. The MAC is trimmed; the port is stored as typed.
void TfrmDirectConnect::SaveHosts()
{
    const QString computer = cbHost->currentText();
    ctx_.settings().writeString(kSystem, QStringLiteral("lastDirectHost"), computer);
    const QString value = edtPort->text() + QLatin1Char('#') + edtMac->text().trimmed();
    bool found = false;
    for (QString& line : hosts) {
        if (keyOf(line) == computer) {
            line = computer + QLatin1Char('=') + value;
            found = true;
        }
    }
    if (!found)
        hosts << computer + QLatin1Char('=') + value;
    platform::writeLines(hostsFile(), hosts);
}

void TfrmDirectConnect::btnRDPClick()
{
    // Both fields are checked before anything is saved, so an empty host or port never reaches
    // dhost.txt.
    if (cbHost->currentText().isEmpty()) {
        cbHost->setFocus();
        platform::showMessage(this, kInfo, QStringLiteral("计算机不能为空！"), platform::MsgIcon::Information);
        return;
    }
    if (edtPort->text().isEmpty()) {
        edtPort->setFocus();
        platform::showMessage(this, kInfo, QStringLiteral("端口不能为空！"), platform::MsgIcon::Information);
        return;
    }
    // Saved before connecting, so the host is remembered even when starting Remote Desktop then
    // fails.
    SaveHosts();
    try {
        RDP(cbHost->currentText() + QLatin1Char(':') + edtPort->text());
    } catch (const platform::Error& e) {
        // Nothing was opened: the user stays in the dialog.
        platform::showMessage(this, QStringLiteral("错误"), e.text, platform::MsgIcon::Error);
        return;
    }
    // Only after RDP returns without error does the dialog close and the whole program end.
    accept();
    ctx_.endProgram();
}

void TfrmDirectConnect::btnPowerClick()
{
    if (edtMac->text().isEmpty()) {
        edtMac->setFocus();
        platform::showMessage(this, kInfo, QStringLiteral("MAC 地址不能为空！"), platform::MsgIcon::Information);
        return;
    }
    try {
        // The MAC goes as typed, already uppercased by the edit. A WakeOnLan error is shown and
        // the success note is skipped.
        WakeOnLan(edtMac->text());
    } catch (const platform::Error& e) {
        platform::showMessage(this, QStringLiteral("错误"), e.text, platform::MsgIcon::Error);
        return;
    }
    const QString crlf = QStringLiteral("\r\n");
    // The note only confirms that the command was sent; whether the computer wakes depends on the
    // BIOS and network-card conditions it lists.
    platform::showMessage(this, kInfo,
                          QStringLiteral("发送开机命令成功: ") + cbHost->currentText() + crlf + crlf
                              + QStringLiteral("*** 计算机必须满足以下条件才支持远程开机功能 ***") + crlf
                              + QStringLiteral("1. BIOS 必须打开 Wake On Lan") + crlf
                              + QStringLiteral("2. 网卡电源管理允许网卡唤醒计算机") + crlf,
                          platform::MsgIcon::Information);
}
