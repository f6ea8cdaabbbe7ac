#pragma once
// Test prompter: records every prompt and answers from a script.

#include "platform/Prompter.h"

#include <QQueue>
#include <functional>

namespace platform {

class ScriptedPrompter : public Prompter {
public:
    ScriptedPrompter();            // installs itself
    ~ScriptedPrompter() override;  // puts the Qt prompter back

    // Queued answers, used in order. A message with no queued answer gets
    // mrOk (Ok buttons) or mrNo/mrCancel, and is counted in unanswered.
    void answer(int result) { answers.enqueue(result); }
    void answerInput(std::optional<QString> value) { inputs.enqueue(std::move(value)); }
    void answerPath(const QString& path) { paths.enqueue(path); }
    // A choice with no queued answer is cancelled (and counted in unanswered).
    void answerChoice(std::optional<int> index) { choices.enqueue(index); }
    // Called after each prompt is recorded (for example to check widget state meanwhile).
    std::function<void(const Prompt&)> onPrompt;

    QList<Prompt> prompts;
    int unanswered = 0;

    const Prompt& last() const { return prompts.last(); }
    QStringList texts() const;
    void clear() { prompts.clear(); unanswered = 0; }

    int message(QWidget* owner, const QString& caption, const QString& text,
                MsgIcon icon, MsgButtons buttons) override;
    std::optional<QString> input(QWidget* owner, const QString& caption, const QString& label,
                                 const QString& initial, bool masked) override;
    QString openFile(QWidget* owner, const QString& caption, const QString& dir, const QString& filter) override;
    QString saveFile(QWidget* owner, const QString& caption, const QString& dir, const QString& filter) override;
    QString chooseFolder(QWidget* owner, const QString& caption, const QString& dir) override;
    std::optional<int> choose(QWidget* owner, const QString& caption, const QString& text,
                              const QStringList& items, ChoiceStyle style) override;

private:
    void record(Prompt p);
    QString nextPath();

    QQueue<int> answers;
    QQueue<std::optional<QString>> inputs;
    QQueue<QString> paths;
    QQueue<std::optional<int>> choices;
};

} // namespace platform
