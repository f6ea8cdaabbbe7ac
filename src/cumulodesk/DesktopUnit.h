#pragma once
// Opening a running machine's desktop: Remote Desktop to the guest, the
// viewer to the guest's VNC server, or Remote Desktop to the machine's
// console port on its server. Runs as the one-shot step of the waiting dialog.

#include "cumulodesk/ConsoleContext.h"

#include <QJsonValue>
#include <QString>

class TfmVboxProgress;

// Sets up dlg for kind subopt of machine m and shows it modally.
void OpenDesktop(ConsoleContext& ctx, TfmVboxProgress& dlg, const QString& subopt, const Machine& m);

// The step itself (dlg's fields set): asks the server, then starts the
// client. Stops when the user cancelled dlg meanwhile.
void RunDesktopStep(ConsoleContext& ctx, TfmVboxProgress& dlg);

// The guest's first IPv4 address in a "MachineEnumerateGuestProperties"
// "data" member (names array, values array); empty when there is none or
// when it is no plain host address.
QString GuestAddress(const QJsonValue& data);
// A host text that may go into a connection file or a command argument.
bool IsPlainHostAddress(const QString& address);
