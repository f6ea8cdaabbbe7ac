#pragma once
// A push button that carries its control name and does not turn itself into
// the dialog's default button when it gets the focus (Enter is each form's
// own business).

#include <QPushButton>

inline QPushButton* NamedButton(QWidget* parent, const char* name, const QString& caption)
{
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(QLatin1String(name));
    b->setAutoDefault(false);
    return b;
}
