#pragma once
// The one place where the console's later dialogs plug into the main window:
// power and backup operations, provisioning, users, system settings, direct
// connect and opening desktops. The main window only says which command the
// user chose and for which machine; until a dialog is installed, nothing happens.

#include "cumulodesk/ComputerList.h"

#include <QString>

class TfrmMain;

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

    // target: the machine the command is for (the menu's target), or null.
    virtual void Run(TfrmMain& main, Command command, const ComputerPropertiesPtr& target)
    {
        (void)main; (void)command; (void)target;
    }
    // A click on a desktop link of a running machine; subopt is "rdp"
    // (column 2), "vnc" (column 3) or "vrdp" (column 4).
    virtual void OpenDesktop(TfrmMain& main, const QString& subopt, const ComputerPropertiesPtr& target)
    {
        (void)main; (void)subopt; (void)target;
    }
};
