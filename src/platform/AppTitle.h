#pragma once
// The program's application title and hint. The title is the caption of a
// message box or input box that has none of its own.

#include <QString>

namespace platform {

void setApplicationTitle(const QString& title, const QString& hint = {});
QString applicationTitle();
QString applicationHint();

} // namespace platform
