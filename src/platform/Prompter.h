#pragma once
// Every message box, question, input box and file dialog of the programs goes
// through the installed Prompter, so that tests can script the answers.

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace platform {

enum class MsgIcon { None, Information, Question, Warning, Error };
enum class MsgButtons { Ok, OkCancel, YesNo, YesNoCancel };

// Answers keep the platform's numbers so that callers read like the originals.
enum MsgResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

enum class PromptKind { Message, Input, OpenFile, SaveFile, Folder, Choice };

// How a choice is offered: a list to pick from, or one button per choice.
enum class ChoiceStyle { List, Buttons };

struct Prompt {
    PromptKind kind = PromptKind::Message;
    QString caption;
    QString text;           // message text, input label or dialog filter
    MsgIcon icon = MsgIcon::None;
    MsgButtons buttons = MsgButtons::Ok;
    QString initial;        // input default or start folder
    bool hadOwner = false;
    QStringList choices;    // a choice's items, in order
};

class Prompter {
public:
    virtual ~Prompter() = default;

    virtual int message(QWidget* owner, const QString& caption, const QString& text,
                        MsgIcon icon, MsgButtons buttons) = 0;
    // nullopt when the user cancels.
    virtual std::optional<QString> input(QWidget* owner, const QString& caption, const QString& label,
                                         const QString& initial, bool masked) = 0;
    // Empty when cancelled.
    virtual QString openFile(QWidget* owner, const QString& caption, const QString& dir, const QString& filter) = 0;
    virtual QString saveFile(QWidget* owner, const QString& caption, const QString& dir, const QString& filter) = 0;
    virtual QString chooseFolder(QWidget* owner, const QString& caption, const QString& dir) = 0;
    // One of choices (0-based); nullopt when the user cancels. A prompter
    // that cannot ask refuses.
    virtual std::optional<int> choose(QWidget* owner, const QString& caption, const QString& text,
                                      const QStringList& choices, ChoiceStyle style);

    // The prompter in force; the Qt one (when the program links the GUI
    // part) unless a test installed another.
    static Prompter& current();
    // Installs p (not owned); nullptr goes back to the default prompter.
    static void install(Prompter* p);
    // The default when none is installed; the GUI part sets the Qt one.
    static void setFallback(Prompter& (*get)());
};

// Shorthands for the common cases.
int showMessage(QWidget* owner, const QString& caption, const QString& text,
                MsgIcon icon = MsgIcon::Information, MsgButtons buttons = MsgButtons::Ok);
bool askYesNo(QWidget* owner, const QString& caption, const QString& text);

} // namespace platform
