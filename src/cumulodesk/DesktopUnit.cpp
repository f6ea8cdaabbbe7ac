/*
 * Opens a running machine's desktop by asking the management server for runtime data or guest
 * properties, then starting a client. OpenDesktop fills the waiting dialog's fields, installs
 * RunDesktopStep as its one-shot step and runs the dialog modally. The step reads the subopt,
 * vmsip and vmname set there. For "vrdp" it uses the console port the server reports, with the
 * viewer or Remote Desktop depending on the reported protocol. For the other kinds it looks up the
 * guest's IPv4 address and joins it with 5900 for vnc or 3389 otherwise.
 */
#include "cumulodesk/DesktopUnit.h"

#include "common/CommonUnit.h"
#include "common/StartReport.h"
#include "common/VoltariServices.h"
#include "cumulodesk/ComputerList.h"
#include "cumulodesk/VboxProgressUnit.h"
#include "platform/Error.h"
#include "platform/Launcher.h"
#include "platform/Paths.h"
#include "platform/Prompter.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>

namespace {

// Guest property name whose value is the first adapter's IPv4 address; GuestAddress compares
// property names against it exactly.
const QString kIpProperty = QStringLiteral("/VirtualBox/GuestInfo/Net/0/V4/IP");

// target is "HOST:DISPLAY" or "HOST::PORT", as the viewer takes it.
void startViewer(QWidget* owner, const QString& target)
{
    // The viewer is looked up beside the running program. When it is missing or not executable,
    // the user sees an error naming the path and nothing starts.
    const QString program = platform::siblingProgram(QStringLiteral("syncview.exe"));
    const QFileInfo fi(program);
    if (!fi.isFile() || !fi.isExecutable()) {
        platform::showMessage(owner, QStringLiteral("错误"),
                              QStringLiteral("找不到同步桌面程序: ") + QDir::toNativeSeparators(program),
                              platform::MsgIcon::Error);
        return;
    }
    // The target is the viewer's only argument, and the program runs in the current directory.
    StartProgramReported(owner, program, {target}, QDir::currentPath());
}

// RDP failures arrive as platform::Error and are shown here rather than passed on, so the calling
// step returns normally.
void openRdp(QWidget* owner, const QString& target)
{
    try {
        RDP(target);
    } catch (const platform::Error& e) {
        platform::showMessage(owner, QStringLiteral("错误"), e.text, platform::MsgIcon::Error);
    }
}

} // namespace

bool IsPlainHostAddress(const QString& address)
{
    // Letters, digits, dots, dashes, colons and brackets only: nothing that
    // could start a new line of the connection file or read as an option.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_.:\\[\\]-]{1,255}$"));
    return !address.startsWith(QLatin1Char('-')) && re.match(address).hasMatch();
}

// Expects data as two parallel arrays, [names, values]; with fewer than two elements the result is
// empty. The first name equal to the IP property decides the result. A value that fails the host
// check ends the search with an empty result; later entries are not tried.
QString GuestAddress(const QJsonValue& data)
{
    const QJsonArray arr = data.toArray();
    if (arr.size() <= 1)
        return {};
    const QJsonArray names = arr.at(0).toArray();
    const QJsonArray values = arr.at(1).toArray();
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (names.at(i).toString() != kIpProperty)
            continue;
        const QString address = values.at(i).toString().trimmed();
        return IsPlainHostAddress(address) ? address : QString();
    }
    return {};
}

void RunDesktopStep(ConsoleContext& ctx, TfmVboxProgress& dlg)
{
    TVoltariServices& s = ctx.services();
    const auto runtime = s.Call(QStringLiteral("getvmruntimedata"),
                                PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                            {QStringLiteral("vmsip"), dlg.vmsip},
                                            {QStringLiteral("vmname"), dlg.vmname}}));
    // The cancel test follows each server call, so no client starts once the user has cancelled
    // during a request.
    if (!runtime || dlg.cancelled())
        return;
    if (dlg.subopt == QLatin1String("vrdp")) {
        const QJsonValue info = runtime->value(QStringLiteral("data")).toObject().value(QStringLiteral("VRDEServerInfo"));
        qint64 port = 0;
        // The port must be an integer in 1..65535 and the server address plain. For example, port
        // 0, port 70000 or a missing VRDEServerInfo object all lead to the "port not set" message.
        if (info.isObject() && JsonInteger(info.toObject().value(QStringLiteral("port")), port) && port > 0
            && port <= 65535 && IsPlainHostAddress(dlg.vmsip)) {
            // A server whose machines have a framebuffer console says so; the
            // others mean Remote Desktop.
            if (info.toObject().value(QStringLiteral("protocol")).toString() == QLatin1String("vnc"))
                startViewer(&dlg, dlg.vmsip + QStringLiteral("::") + QString::number(port));
            else
                openRdp(&dlg, dlg.vmsip + QLatin1Char(':') + QString::number(port));
        } else {
            platform::showMessage(&dlg, QStringLiteral("信息"),
                                  QStringLiteral("计算机：") + dlg.vmname + QStringLiteral(" 的 VRDP 端口没有设置"),
                                  platform::MsgIcon::Information);
        }
        return;
    }
    const auto props = s.Call(QStringLiteral("MachineEnumerateGuestProperties"),
                              PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                          {QStringLiteral("vm"), dlg.vmname},
                                          {QStringLiteral("vmsip"), dlg.vmsip},
                                          {QStringLiteral("pattern"), QStringLiteral("/VirtualBox/GuestInfo/Net/*")}}));
    if (!props || dlg.cancelled())
        return;
    const QString address = GuestAddress(props->value(QStringLiteral("data")));
    if (address.isEmpty()) {
        platform::showMessage(&dlg, QStringLiteral("信息 "),
                              QStringLiteral("获取计算机 \"") + dlg.vmname + QStringLiteral("\" IP 地址失败"),
                              platform::MsgIcon::Information);
        return;
    }
    // Any kind other than "vnc" (with "vrdp" already handled above) goes to Remote Desktop on port
    // 3389.
    if (dlg.subopt == QLatin1String("vnc"))
        startViewer(&dlg, address + QStringLiteral(":5900"));
    else
        openRdp(&dlg, address + QStringLiteral(":3389"));
}

void OpenDesktop(ConsoleContext& ctx, TfmVboxProgress& dlg, const QString& subopt, const Machine& m)
{
    dlg.opt = QStringLiteral("getvmruntimedataandrdp");
    dlg.subopt = subopt;
    dlg.ExecuteOnce = false;
    dlg.progress.clear();
    dlg.vmname = m.name;
    dlg.vmsip = m.vmsip;
    // The step captures ctx and dlg by reference. OneShot is cleared once exec returns, so the
    // stored lambda does not outlive this call.
    dlg.OneShot = [&ctx, &dlg] { RunDesktopStep(ctx, dlg); };
    dlg.Start();
    dlg.exec();
    dlg.OneShot = nullptr;
}
