#pragma once
// Gives every window of the program its icon "zantro-PROGRAM": the file
// beside the program (a build folder), else the icon theme (the package puts
// it there). Without either the windows keep the desktop's generic icon.
// Header only: the viewer, which links no other part of this folder, uses it too.

#include "platform/Paths.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace appicon {

// An icon that draws: a file no image plugin reads gives an icon that is not
// null but paints nothing.
inline bool Draws(const QIcon& icon)
{
    return !icon.isNull() && !icon.pixmap(32, 32).isNull();
}

} // namespace appicon

inline void ApplyAppIcon(QApplication& app, const QString& program)
{
    const QString name = QStringLiteral("zantro-") + program;
    const QString beside = platform::programDir() + QLatin1Char('/') + name + QStringLiteral(".svg");
    QIcon icon;
    if (QFileInfo(beside).isFile())
        icon = QIcon(beside);
    if (!appicon::Draws(icon))
        icon = QIcon::fromTheme(name);
    if (appicon::Draws(icon))
        app.setWindowIcon(icon);
}
