/*
 * Sets the application-wide font to 9 points. Qt tries the listed families in order, so Chinese
 * text still renders when the first family is missing.
 */
#include "AppLook.h"

#include <QApplication>
#include <QFont>

void ApplyAppFont(QApplication& app)
{
    QFont f = app.font();
    f.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"), QStringLiteral("WenQuanYi Zen Hei"),
                   QStringLiteral("Noto Sans CJK SC")});
    f.setPointSize(9);
    app.setFont(f);
}
