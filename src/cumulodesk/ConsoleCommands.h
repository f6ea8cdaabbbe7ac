#pragma once
// The console's own dialogs behind the main window's commands. Adding a
// dialog: a unit whose dialog takes a ConsoleContext, and one case below.
// The power and progress dialogs are made once and reused.

#include "cumulodesk/ConsoleDialogs.h"

#include <QPointer>

class TfrmComputerOpt;
class TfmVboxProgress;
class TfrmSystemSetings;
class TfrmUM;
class TfrmVM;
class TfrmCreateVM;
class TfrmVMSettings;
class TfrmSharedFloderSettings;

class ConsoleCommands : public TConsoleDialogs {
public:
    ConsoleCommands();
    ~ConsoleCommands() override;

    void Run(ConsoleContext& ctx, Command command) override;
    void OpenDesktop(ConsoleContext& ctx, const QString& subopt) override;

    // The reused dialogs, made on first use with the context's window as owner.
    TfrmComputerOpt& computerOpt(ConsoleContext& ctx);
    TfmVboxProgress& vboxProgress(ConsoleContext& ctx);
    TfrmVM& vmDialog(ConsoleContext& ctx);
    TfrmUM& userManager(ConsoleContext& ctx);
    TfrmSystemSetings& systemSettings(ConsoleContext& ctx);

private:
    void powerCommand(ConsoleContext& ctx, Command command);
    void provisioningCommand(ConsoleContext& ctx, Command command);

    // Owned by their window as well; whichever goes first takes them along.
    QPointer<TfrmComputerOpt> frmComputerOpt_;
    QPointer<TfmVboxProgress> fmVboxProgress_;
    QPointer<TfrmVM> frmVM_;
    QPointer<TfrmUM> frmUM_;
    QPointer<TfrmSystemSetings> frmSystemSetings_;
    QPointer<TfrmCreateVM> frmCreateVM_;
    QPointer<TfrmVMSettings> frmVMSettings_;
    QPointer<TfrmSharedFloderSettings> frmSharedFloderSettings_;
};
