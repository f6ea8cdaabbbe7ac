/*
 * Implements the test prompter. The constructor installs the object as the current Prompter. Each
 * prompt override builds a Prompt, passes it to record (which stores it and then calls onPrompt),
 * and takes the next answer from that kind's own queue. An empty queue is counted in unanswered
 * and gives a cancel-like result. The one exception is an Ok-only message, which gets mrOk without
 * being counted.
 */
#include "platform/ScriptedPrompter.h"

namespace platform {

ScriptedPrompter::ScriptedPrompter()
{
    Prompter::install(this);
}

ScriptedPrompter::~ScriptedPrompter()
{
    // Uninstalls only while this object is still current, so a prompter installed after it stays
    // in place.
    if (&Prompter::current() == this)
        Prompter::install(nullptr);
}

QStringList ScriptedPrompter::texts() const
{
    QStringList out;
    for (const Prompt& p : prompts)
        out << p.text;
    return out;
}

void ScriptedPrompter::record(Prompt p)
{
    prompts.append(p);
    // The hook runs after the append, so last() inside it already returns this prompt.
    if (onPrompt)
        onPrompt(prompts.last());
}

int ScriptedPrompter::message(QWidget* owner, const QString& caption, const QString& text,
                              MsgIcon icon, MsgButtons buttons)
{
    Prompt p;
    p.kind = PromptKind::Message;
    p.caption = caption;
    p.text = text;
    p.icon = icon;
    p.buttons = buttons;
    p.hadOwner = owner != nullptr;
    record(p);
    if (!answers.isEmpty())
        return answers.dequeue();
    // An Ok-only box needs no decision and is not counted; YesNo falls back to mrNo and any other
    // button set to mrCancel.
    if (buttons == MsgButtons::Ok)
        return mrOk;
    ++unanswered;
    return buttons == MsgButtons::YesNo ? mrNo : mrCancel;
}

std::optional<QString> ScriptedPrompter::input(QWidget* owner, const QString& caption, const QString& label,
                                               const QString& initial, bool)
{
    Prompt p;
    p.kind = PromptKind::Input;
    p.caption = caption;
    p.text = label;
    p.initial = initial;
    p.hadOwner = owner != nullptr;
    record(p);
    if (!inputs.isEmpty())
        return inputs.dequeue();
    ++unanswered;
    return std::nullopt;
}

QString ScriptedPrompter::nextPath()
{
    // The open, save and folder prompts share this one queue in call order: answerPath("a") then
    // answerPath("b") gives "a" to the first of them called and "b" to the second.
    if (!paths.isEmpty())
        return paths.dequeue();
    ++unanswered;
    return {};
}

QString ScriptedPrompter::openFile(QWidget* owner, const QString& caption, const QString& dir, const QString& filter)
{
    record({PromptKind::OpenFile, caption, filter, MsgIcon::None, MsgButtons::Ok, dir, owner != nullptr, {}});
    return nextPath();
}

QString ScriptedPrompter::saveFile(QWidget* owner, const QString& caption, const QString& dir, const QString& filter)
{
    record({PromptKind::SaveFile, caption, filter, MsgIcon::None, MsgButtons::Ok, dir, owner != nullptr, {}});
    return nextPath();
}

QString ScriptedPrompter::chooseFolder(QWidget* owner, const QString& caption, const QString& dir)
{
    record({PromptKind::Folder, caption, {}, MsgIcon::None, MsgButtons::Ok, dir, owner != nullptr, {}});
    return nextPath();
}

std::optional<int> ScriptedPrompter::choose(QWidget* owner, const QString& caption, const QString& text,
                                            const QStringList& items, ChoiceStyle)
{
    Prompt p;
    p.kind = PromptKind::Choice;
    p.caption = caption;
    p.text = text;
    p.hadOwner = owner != nullptr;
    p.choices = items;
    record(p);
    if (!choices.isEmpty()) {
        // A queued std::nullopt passes through as a cancel without counting as unanswered; a
        // queued 3 against a two-item list also becomes nullopt.
        std::optional<int> a = choices.dequeue();
        // An answer outside the list is what a broken dialog would give: none.
        if (a && (*a < 0 || *a >= items.size()))
            return std::nullopt;
        return a;
    }
    ++unanswered;
    return std::nullopt;
}

} // namespace platform
