#pragma once
// What a console dialog may use of the main window: the call layer, the
// settings, who is logged in where, the checked machines and the one the
// command was given for, and a reload of the list. Dialogs take this and
// nothing else, so that each one stands on its own and tests can hand in a
// small fake.

#include "cumulodesk/Machine.h"

#include <QList>
#include <QString>
#include <optional>

class QWidget;
class TVoltariServices;
namespace platform { class IniFile; }

class ConsoleContext {
public:
    virtual ~ConsoleContext() = default;

    virtual TVoltariServices& services() = 0;
    virtual platform::IniFile& settings() = 0;
    // The console's application-data folder (settings, remembered hosts).
    virtual QString appDataDir() const = 0;
    virtual QString user() const = 0;
    virtual QString server() const = 0;
    virtual bool isAdmin() const = 0;

    // The checked rows, in list order.
    virtual QList<Machine> checkedMachines() const = 0;
    // The machine the current command was given for (a link or menu click).
    virtual std::optional<Machine> clickedMachine() const = 0;
    // Every row of the list, in list order (the computers a user may be granted).
    virtual QList<Machine> allMachines() const { return {}; }

    // Reloads the list from the server now.
    virtual void refreshNow() = 0;
    // Owner for dialogs and messages: the login dialog while it is shown, else the main window.
    virtual QWidget* window() = 0;
    // Ends the program (direct connect does after opening its connection).
    virtual void endProgram() = 0;

    // Power-on pacing: machines per batch and seconds between batches.
    virtual int powerOnBatchSize() const = 0;
    virtual int powerOnPauseSeconds() const = 0;

    // The host's total memory in MB as the status bar shows it; -1 when not known.
    virtual int hostMemTotalSize() const { return -1; }
};
