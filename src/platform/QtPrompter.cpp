/*
 * Implements Prompter with Qt dialogs and registers it as the fallback during static
 * initialisation. Message boxes map MsgIcon and MsgButtons to Qt values, relabel the standard
 * buttons in Chinese, and map the clicked button back to a MsgResult. An empty caption is replaced
 * by applicationTitle in message, input and choose. choose shows either a message box with one
 * button per choice or a non-editable list of items.
 */
#include "platform/QtPrompter.h"
#include "platform/AppTitle.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace platform {

namespace {

QMessageBox::Icon toQtIcon(MsgIcon icon)
{
    switch (icon) {
    case MsgIcon::Information: return QMessageBox::Information;
    case MsgIcon::Question: return QMessageBox::Question;
    case MsgIcon::Warning: return QMessageBox::Warning;
    case MsgIcon::Error: return QMessageBox::Critical;
    case MsgIcon::None: break;
    }
    return QMessageBox::NoIcon;
}

QMessageBox::StandardButtons toQtButtons(MsgButtons buttons)
{
    switch (buttons) {
    case MsgButtons::Ok: return QMessageBox::Ok;
    case MsgButtons::OkCancel: return QMessageBox::Ok | QMessageBox::Cancel;
    case MsgButtons::YesNo: return QMessageBox::Yes | QMessageBox::No;
    case MsgButtons::YesNoCancel: return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    }
    // Reached only for a value outside the enum.
    return QMessageBox::Ok;
}

int fromQtButton(int button)
{
    switch (button) {
    case QMessageBox::Ok: return mrOk;
    case QMessageBox::Cancel: return mrCancel;
    case QMessageBox::Yes: return mrYes;
    case QMessageBox::No: return mrNo;
    // Anything other than the four standard buttons counts as cancel.
    default: return mrCancel;
    }
}

} // namespace

int QtPrompter::message(QWidget* owner, const QString& caption, const QString& text,
                        MsgIcon icon, MsgButtons buttons)
{
    QMessageBox box(toQtIcon(icon), caption.isEmpty() ? applicationTitle() : caption, text, toQtButtons(buttons),
                    owner);
    // The programs speak Chinese; so do their message boxes' buttons.
    const struct {
        QMessageBox::StandardButton button;
        const char* text;
    } captions[] = {{QMessageBox::Ok, "确定"}, {QMessageBox::Cancel, "取消"}, {QMessageBox::Yes, "是(&Y)"},
                    {QMessageBox::No, "否(&N)"}};
    // Only buttons present in the box are relabelled, because box.button returns null for the
    // others.
    for (const auto& c : captions)
        if (QAbstractButton* b = box.button(c.button))
            b->setText(QString::fromUtf8(c.text));
    return fromQtButton(box.exec());
}

std::optional<QString> QtPrompter::input(QWidget* owner, const QString& caption, const QString& label,
                                         const QString& initial, bool masked)
{
    bool ok = false;
    QString value = QInputDialog::getText(owner, caption.isEmpty() ? applicationTitle() : caption, label,
                                          masked ? QLineEdit::Password : QLineEdit::Normal, initial, &ok);
    if (!ok)
        return std::nullopt;
    return value;
}

QString QtPrompter::openFile(QWidget* owner, const QString& caption, const QString& dir, const QString& filter)
{
    return QFileDialog::getOpenFileName(owner, caption, dir, filter);
}

QString QtPrompter::saveFile(QWidget* owner, const QString& caption, const QString& dir, const QString& filter)
{
    return QFileDialog::getSaveFileName(owner, caption, dir, filter);
}

QString QtPrompter::chooseFolder(QWidget* owner, const QString& caption, const QString& dir)
{
    return QFileDialog::getExistingDirectory(owner, caption, dir);
}

std::optional<int> QtPrompter::choose(QWidget* owner, const QString& caption, const QString& text,
                                      const QStringList& choices, ChoiceStyle style)
{
    // With nothing to choose from, the result is a cancel and no dialog is shown.
    if (choices.isEmpty())
        return std::nullopt;
    const QString title = caption.isEmpty() ? applicationTitle() : caption;
    if (style == ChoiceStyle::Buttons) {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, owner);
        QList<QAbstractButton*> buttons;
        for (int i = 0; i < choices.size(); ++i)
            buttons.append(box.addButton(choices[i], i * 2 < choices.size() ? QMessageBox::YesRole : QMessageBox::NoRole));
        box.exec();
        // A clicked button that is not among the added ones, such as null, gives -1 and so
        // nullopt.
        const int index = int(buttons.indexOf(box.clickedButton()));
        if (index < 0)
            return std::nullopt;
        return index;
    }
    bool ok = false;
    // The list starts on the first item and cannot be edited, so an accepted result is one of the
    // choices.
    const QString item = QInputDialog::getItem(owner, title, text, choices, 0, false, &ok);
    if (!ok)
        return std::nullopt;
    // With duplicate choices, the first equal index is returned.
    const int index = int(choices.indexOf(item));
    if (index < 0)
        return std::nullopt;
    return index;
}

namespace {
Prompter& qtPrompter()
{
    static QtPrompter prompter;
    return prompter;
}
}

} // namespace platform

// The GUI part's link options name this symbol, so that the registration is
// linked (and run) in every program that links the GUI part.
extern "C" bool zantro_platform_qt_prompter;
// Runs during static initialisation. setFallback only stores the function pointer, and the
// QtPrompter itself is built the first time qtPrompter is called.
bool zantro_platform_qt_prompter = (platform::Prompter::setFallback(platform::qtPrompter), true);
