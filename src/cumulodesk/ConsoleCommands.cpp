/*
 * Maps each console command to the dialog behind it. The power-like commands share one
 * table-driven path: require a selection, ask for confirmation when the table says so, run the
 * reused progress dialog, and for backups and restores report how many machines the server took.
 * The provisioning commands are for administrators only and act on the clicked machine, refreshing
 * the list after some of them. Dialogs are made on first use, owned by the context's window and
 * tracked by QPointer, so a dialog already destroyed with its window is not deleted again.
 */
#include "cumulodesk/ConsoleCommands.h"

#include "cumulodesk/ComputerOptUnit.h"
#include "cumulodesk/CreateVM.h"
#include "cumulodesk/SharedFloderSettings.h"
#include "cumulodesk/VMSettings.h"
#include "cumulodesk/DesktopUnit.h"
#include "cumulodesk/DirectConnectUnit.h"
#include "cumulodesk/SystemSetUnit.h"
#include "cumulodesk/UMUnit.h"
#include "cumulodesk/VMUnit.h"
#include "cumulodesk/VboxProgressUnit.h"
#include "platform/Prompter.h"

namespace {

// One row of the power table: the command, the server method sent for each machine, and the texts
// shown to the user.
struct PowerCommand {
    TConsoleDialogs::Command command;
    const char* method;
    const char* nothingChecked;
    const char* question;   // null: no confirmation
    const char* confirmed = nullptr;   // said at the end ("%1": machines taken); null: nothing
};

// Each of the six power commands appears once. powerCommand takes the first row that matches, and
// a command without a row does nothing.
const PowerCommand kPowerCommands[] = {
    {TConsoleDialogs::Command::PowerOn, "poweron", "请先选择计算机。", nullptr},
    {TConsoleDialogs::Command::PowerOff, "poweroff", "请先选择计算机。", "你真的要关闭选择计算机吗？"},
    {TConsoleDialogs::Command::Shutdown, "hardpoweroff", "请先选择计算机。",
     "你真的要关闭选择计算机的电源吗？计算机正在运行的程序中那些尚未保存的数据有可能都会丢失。"},
    {TConsoleDialogs::Command::Reset, "reset", "请先选择计算机。",
     "你是否要重启选择的计算机？计算机正在运行的程序中那些尚未保存的数据有可能都会丢失"},
    {TConsoleDialogs::Command::BackupVM, "backupvm", "请先选择需要备份的计算机。", nullptr,
     "已开始备份 %1 台计算机，完成后“最新备份时间”会更新。"},
    {TConsoleDialogs::Command::RestoreVM, "restorevm", "请先选择需要恢复的计算机。", "你真的要恢复选择的计算机吗？",
     "已开始恢复 %1 台计算机。"},
};

} // namespace

ConsoleCommands::ConsoleCommands() = default;
ConsoleCommands::~ConsoleCommands()
{
    // data() is null for a dialog already destroyed with its window, and deleting null does
    // nothing, so either order of teardown works.
    delete frmComputerOpt_.data();
    delete fmVboxProgress_.data();
    delete frmVM_.data();
    delete frmUM_.data();
    delete frmSystemSetings_.data();
    delete frmCreateVM_.data();
    delete frmVMSettings_.data();
    delete frmSharedFloderSettings_.data();
}

TfrmVM& ConsoleCommands::vmDialog(ConsoleContext& ctx)
{
    // The VM dialog shares the progress dialog, which is made first if it does not exist yet.
    if (!frmVM_)
        frmVM_ = new TfrmVM(ctx, vboxProgress(ctx), ctx.window());
    return *frmVM_;
}

TfrmUM& ConsoleCommands::userManager(ConsoleContext& ctx)
{
    if (!frmUM_)
        frmUM_ = new TfrmUM(ctx, ctx.window());
    return *frmUM_;
}

TfrmSystemSetings& ConsoleCommands::systemSettings(ConsoleContext& ctx)
{
    if (!frmSystemSetings_)
        frmSystemSetings_ = new TfrmSystemSetings(ctx, ctx.window());
    // The server host is set on every call, not only on creation, so the dialog shows the current
    // server.
    frmSystemSetings_->vmsip = ServerHost(ctx.server());
    return *frmSystemSetings_;
}

TfrmComputerOpt& ConsoleCommands::computerOpt(ConsoleContext& ctx)
{
    if (!frmComputerOpt_)
        frmComputerOpt_ = new TfrmComputerOpt(ctx, ctx.window());
    return *frmComputerOpt_;
}

TfmVboxProgress& ConsoleCommands::vboxProgress(ConsoleContext& ctx)
{
    if (!fmVboxProgress_)
        fmVboxProgress_ = new TfmVboxProgress(ctx, ctx.window());
    return *fmVboxProgress_;
}

void ConsoleCommands::powerCommand(ConsoleContext& ctx, Command command)
{
    for (const PowerCommand& pc : kPowerCommands) {
        if (pc.command != command)
            continue;
        // The selection is checked before any question, so an empty selection never leads to a
        // confirmation.
        if (ctx.checkedMachines().isEmpty()) {
            platform::showMessage(ctx.window(), QStringLiteral("信息"), QString::fromUtf8(pc.nothingChecked),
                                  platform::MsgIcon::Information);
            return;
        }
        if (pc.question && !platform::askYesNo(ctx.window(), QStringLiteral("询问"), QString::fromUtf8(pc.question)))
            return;
        TfrmComputerOpt& dlg = computerOpt(ctx);
        // The return value is not used: completion or cancellation is read from bClose and the
        // counters.
        dlg.Execute(QLatin1String(pc.method));
        // Backups and restores take a while on the server and show in the
        // list only at its next pass: a short word says they were taken.
        // When none was, the call layer has already said why.
        if (pc.confirmed && !dlg.bClose && dlg.accepted > 0) {
            // For example, a backup with 5 machines taken and 1 failure shows the backup text with
            // 5, followed by the extra sentence with 1.
            QString text = QString::fromUtf8(pc.confirmed).arg(dlg.accepted);
            if (dlg.failed > 0)
                text += QStringLiteral("另有 %1 台计算机出错。").arg(dlg.failed);
            platform::showMessage(ctx.window(), QStringLiteral("信息"), text, platform::MsgIcon::Information);
        }
        return;
    }
}

void ConsoleCommands::provisioningCommand(ConsoleContext& ctx, Command command)
{
    // Non-administrators get nothing, not even a message.
    if (!ctx.isAdmin())
        return;
    if (command == Command::NewVM) {
        if (!frmCreateVM_)
            frmCreateVM_ = new TfrmCreateVM(ctx, &vboxProgress(ctx), ctx.window());
        // The host memory total is passed before every showing, not only the first one.
        frmCreateVM_->iMemTotalSize = ctx.hostMemTotalSize();
        // The new machine shows at once rather than at the next pass.
        if (frmCreateVM_->exec() == 1)
            ctx.refreshNow();
        return;
    }
    // Both remaining provisioning commands need a clicked machine; without one, nothing opens.
    const std::optional<Machine> m = ctx.clickedMachine();
    if (!m)
        return;
    if (command == Command::VMSettings) {
        if (!frmVMSettings_)
            frmVMSettings_ = new TfrmVMSettings(ctx, ctx.window());
        frmVMSettings_->ShowFor(*m);
        // The list is refreshed after VM settings whatever the outcome; shared-folder changes wait
        // for the next pass.
        ctx.refreshNow();
    } else if (command == Command::SharedFolders) {
        if (!frmSharedFloderSettings_)
            frmSharedFloderSettings_ = new TfrmSharedFloderSettings(ctx, ctx.window());
        frmSharedFloderSettings_->ShowFor(*m);
    }
}

void ConsoleCommands::Run(ConsoleContext& ctx, Command command)
{
    switch (command) {
    case Command::PowerOn:
    case Command::PowerOff:
    case Command::Shutdown:
    case Command::Reset:
    case Command::BackupVM:
    case Command::RestoreVM:
        powerCommand(ctx, command);
        break;
    case Command::CopyVM:
        // Cloning passes the optional machine itself, while a new computer passes no machine at
        // all.
        if (const auto m = ctx.clickedMachine())
            vmDialog(ctx).ShowVMDialog(m, QStringLiteral("clonevm"));
        break;
    case Command::NewComputer:
        vmDialog(ctx).ShowVMDialog(std::nullopt, QStringLiteral("createvm"));
        break;
    case Command::DeleteVM:
        if (const auto m = ctx.clickedMachine())
            DeleteVM(ctx, vboxProgress(ctx), *m);
        break;
    case Command::SaveAsTemplate:
        if (const auto m = ctx.clickedMachine()) {
            // The message appears only when saveModelAs reports success.
            if (saveModelAs(ctx, vboxProgress(ctx), m->vmsip, m->name))
                platform::showMessage(ctx.window(), QStringLiteral("信息"),
                                      QStringLiteral("已生成") + m->name + QStringLiteral("的模板。"),
                                      platform::MsgIcon::Information);
        }
        break;
    case Command::Users: {
        TfrmUM& um = userManager(ctx);
        // The users are reloaded before each showing, so the dialog reflects the current list.
        um.LoadUsers();
        um.exec();
        break;
    }
    case Command::SystemSettings:
        systemSettings(ctx).exec();
        break;
    case Command::NewVM:
    case Command::VMSettings:
    case Command::SharedFolders:
        provisioningCommand(ctx, command);
        break;
    case Command::DirectConnect: {
        // This dialog is not reused: it is built on the stack for each use and destroyed after
        // exec returns.
        TfrmDirectConnect dlg(ctx, ctx.window());
        dlg.exec();
        break;
    }
    // Any other command does nothing.
    default:
        break;
    }
}

void ConsoleCommands::OpenDesktop(ConsoleContext& ctx, const QString& subopt)
{
    const std::optional<Machine> m = ctx.clickedMachine();
    // Nothing opens when no machine is clicked or when the clicked machine is stopped.
    if (!m || m->stopped())
        return;
    ::OpenDesktop(ctx, vboxProgress(ctx), subopt, *m);
}
