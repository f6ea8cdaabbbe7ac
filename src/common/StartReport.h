#pragma once
// Starting a client program or the browser on the user's behalf: a failure is
// shown at once, naming the program and its error.

#include <QString>
#include <QStringList>
#include <QUrl>

class QWidget;

// Starts program (checked, see platform::Launcher::startChecked); on failure
// shows a message (caption "错误") owned by owner.
bool StartProgramReported(QWidget* owner, const QString& program, const QStringList& args,
                          const QString& workDir = {});
// Opens url in the browser; on failure shows a message naming the browser and why.
bool OpenUrlReported(QWidget* owner, const QUrl& url);
