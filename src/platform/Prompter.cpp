#include "platform/Prompter.h"
#include "platform/QtPrompter.h"

namespace platform {

namespace {
Prompter* installed = nullptr;
}

Prompter& Prompter::current()
{
    static QtPrompter qtPrompter;
    return installed ? *installed : qtPrompter;
}

void Prompter::install(Prompter* p)
{
    installed = p;
}

int showMessage(QWidget* owner, const QString& caption, const QString& text, MsgIcon icon, MsgButtons buttons)
{
    return Prompter::current().message(owner, caption, text, icon, buttons);
}

bool askYesNo(QWidget* owner, const QString& caption, const QString& text)
{
    return showMessage(owner, caption, text, MsgIcon::Question, MsgButtons::YesNo) == mrYes;
}

} // namespace platform
