/*
 * Declares the prompter for normal runs. It overrides all six prompt kinds: message boxes, text
 * input that can be masked, open-file and save-file pickers, a folder picker and a list choice.
 * Callers reach it only through the Prompter base, so a scripted test prompter can take its place.
 */
#pragma once
#include "platform/Prompter.h"

namespace platform {

// The production prompter: real Qt dialogs.
class QtPrompter : public Prompter {
public:
    int message(QWidget* owner, const QString& caption, const QString& text,
                MsgIcon icon, MsgButtons buttons) override;
    std::optional<QString> input(QWidget* owner, const QString& caption, const QString& label,
                                 const QString& initial, bool masked) override;
    QString openFile(QWidget* owner, const QString& caption, const QString& dir, const QString& filter) override;
    QString saveFile(QWidget* owner, const QString& caption, const QString& dir, const QString& filter) override;
    QString chooseFolder(QWidget* owner, const QString& caption, const QString& dir) override;
    std::optional<int> choose(QWidget* owner, const QString& caption, const QString& text,
                              const QStringList& choices, ChoiceStyle style) override;
};

} // namespace platform
