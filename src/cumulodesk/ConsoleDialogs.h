#pragma once
// The one place where the console's dialogs plug into the main window:
// power and backup operations, provisioning, users, system settings, direct
// connect and opening desktops. The main window only says which command the
// user chose; the dialog finds the machines it needs in the context
// (checkedMachines(), clickedMachine()).

#include "cumulodesk/ConsoleContext.h"

#include <QString>

class TConsoleDialogs {
public:
    enum class Command {
        PowerOn,          // "开机"
        PowerOff,         // "正常关机"
        Shutdown,         // "关闭电源"
        Reset,            // "断电重启"
        BackupVM,         // "备份计算机"
        RestoreVM,        // "恢复计算机"
        NewVM,            // "新建计算机"
        NewComputer,      // "计算机管理" activated from the keyboard
        VMSettings,       // "设置"
        CopyVM,           // "复制"
        DeleteVM,         // "删除"
        SaveAsTemplate,   // "另存为模板", after the user said Yes
        SharedFolders,    // "共享目录设置"
        Users,            // "用户管理"
        SystemSettings,   // "系统设置"
        DirectConnect,    // the login dialog's direct-connect command
    };

    virtual ~TConsoleDialogs() = default;

    virtual void Run(ConsoleContext& ctx, Command command)
    {
        (void)ctx; (void)command;
    }
    // A click on a desktop link of a running machine (ctx.clickedMachine());
    // subopt is "rdp" (column 2), "vnc" (column 3) or "vrdp" (column 4).
    virtual void OpenDesktop(ConsoleContext& ctx, const QString& subopt)
    {
        (void)ctx; (void)subopt;
    }
};
