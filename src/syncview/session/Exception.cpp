/*
 * Each exception kind reports in its own way: the base class does nothing, the quiet kind only
 * logs, and warnings and errors log and also show the information dialog. ShowInfoDialog runs the
 * dialog on the GUI thread and keeps a count of open dialogs raised for as long as each one is up.
 */
#include "syncview/session/Exception.h"
#include "syncview/session/GuiCall.h"
#include "syncview/log/VNCLog.h"

#include "platform/Prompter.h"

#include <atomic>

Exception::Exception(const char* info, int error_code)
    : m_info(info ? info : ""), m_error_code(error_code)
{
}

void Exception::Report() const
{
}

void QuietException::Report() const
{
    vnclog.Print(0, "Warning : %s\n", m_info.c_str());
}

void WarningException::Report() const
{
    vnclog.Print(0, "Warning : %s\n", m_info.c_str());
    ShowInfoDialog(m_info);
}

void ErrorException::Report() const
{
    vnclog.Print(0, "Error : %s\n", m_info.c_str());
    ShowInfoDialog(m_info);
}

namespace {
std::atomic<int> infoDialogsUp{0};
}

int InfoDialogsShowing()
{
    return infoDialogsUp.load();
}

void ShowInfoDialog(const std::string& text)
{
    // The text is converted on the calling thread before the work moves to the GUI thread.
    QString t = QString::fromLocal8Bit(text.c_str());
    RunOnGuiThread([&] {
        ++infoDialogsUp;
        // Down's destructor lowers the count even if showMessage throws, so the count cannot stay
        // raised.
        struct Down {
            ~Down() { --infoDialogsUp; }
        } down;
        platform::showMessage(nullptr, QStringLiteral("同步桌面信息"), t, platform::MsgIcon::Information);
    });
}
