/*
 * Holds the prompter in force and the application title properties. current picks the installed
 * prompter, else the registered fallback, else a RefusingPrompter, and showMessage and askYesNo go
 * through it. The title and hint are stored as properties on the application object, so they read
 * as empty when no application exists.
 */
#include "platform/Prompter.h"
#include "platform/AppTitle.h"

#include <QCoreApplication>
#include <QVariant>

namespace platform {

namespace {
Prompter* installed = nullptr;
// The function that gives the default prompter, set by setFallback.
Prompter& (*fallback)() = nullptr;

// Without the GUI part nobody can answer: every prompt is refused.
class RefusingPrompter : public Prompter {
public:
    int message(QWidget*, const QString&, const QString&, MsgIcon, MsgButtons buttons) override
    {
        // Refusal answers: Ok gives mrOk, YesNo gives mrNo, and OkCancel and YesNoCancel give
        // mrCancel, so askYesNo returns false.
        return buttons == MsgButtons::Ok ? mrOk : buttons == MsgButtons::YesNo ? mrNo : mrCancel;
    }
    std::optional<QString> input(QWidget*, const QString&, const QString&, const QString&, bool) override
    {
        return std::nullopt;
    }
    QString openFile(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
    QString saveFile(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
    QString chooseFolder(QWidget*, const QString&, const QString&) override { return {}; }
};
}

// The base choose always refuses; only prompters that override it can offer a choice.
std::optional<int> Prompter::choose(QWidget*, const QString&, const QString&, const QStringList&, ChoiceStyle)
{
    return std::nullopt;
}

Prompter& Prompter::current()
{
    if (installed)
        return *installed;
    if (fallback)
        return fallback();
    static RefusingPrompter refusing;
    return refusing;
}

void Prompter::setFallback(Prompter& (*get)())
{
    fallback = get;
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
    // Any answer other than mrYes, including cancel, is false.
    return showMessage(owner, caption, text, MsgIcon::Question, MsgButtons::YesNo) == mrYes;
}

void setApplicationTitle(const QString& title, const QString& hint)
{
    if (auto* app = QCoreApplication::instance()) {
        app->setProperty("applicationTitle", title);
        app->setProperty("applicationHint", hint);
    }
}

QString applicationTitle()
{
    auto* app = QCoreApplication::instance();
    return app ? app->property("applicationTitle").toString() : QString();
}

QString applicationHint()
{
    auto* app = QCoreApplication::instance();
    return app ? app->property("applicationHint").toString() : QString();
}

} // namespace platform
