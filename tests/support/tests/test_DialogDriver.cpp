// The dialog driver fails the test when its dialog does not come, does not
// get ready or is left open when it must close, and closes the dialog then,
// so the modal loop the code under test runs cannot hang.

#include "DialogDriver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

enum class Fn { Accept, Nothing };

struct Case {
    const char* name;
    bool shown;          // the code under test runs the dialog at all
    bool ready;          // ready() ever holds
    Fn fn;
    testsupport::AfterDrive after;
    const char* failure; // part of the failure expected, or null
    int result;          // what exec() returns (when shown)
};

// Runs a dialog modally (when shown) with a driver on it; the failure the
// driver reported, if any.
void RunDriven(const Case& c, int& result, bool& fnRan)
{
    QDialog d;
    d.setObjectName(QStringLiteral("probe"));
    testsupport::WhenShown<QDialog>(
        [&](QDialog& dlg) {
            fnRan = true;
            if (c.fn == Fn::Accept)
                dlg.accept();
        },
        [&](QDialog&) { return c.ready; }, 300, c.after);
    if (c.shown) {
        // A dialog that nothing closes would block here for good; the
        // safety timer only ends the test run.
        QTimer safety;
        safety.setSingleShot(true);
        QObject::connect(&safety, &QTimer::timeout, &d, [&d] { d.done(77); });
        safety.start(1500);
        result = d.exec();
    } else {
        QDeadlineTimer until(600);
        while (!until.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

TEST(DialogDriver, FailsAndClosesWhenTheDialogIsNotThereReadyOrClosed)
{
    using testsupport::AfterDrive;
    const Case cases[] = {
        {"driven", true, true, Fn::Accept, AfterDrive::MustClose, nullptr, QDialog::Accepted},
        {"left open allowed", true, true, Fn::Nothing, AfterDrive::MayStayOpen, nullptr, 77},
        {"never shown", false, true, Fn::Accept, AfterDrive::MayStayOpen, "did not show", 0},
        {"never ready", true, false, Fn::Accept, AfterDrive::MayStayOpen, "did not get ready", QDialog::Rejected},
        {"left open", true, true, Fn::Nothing, AfterDrive::MustClose, "left open", QDialog::Rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int result = 0;
        bool fnRan = false;
        if (c.failure) {
            EXPECT_NONFATAL_FAILURE(RunDriven(c, result, fnRan), c.failure);
        } else {
            RunDriven(c, result, fnRan);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(fnRan, c.shown && c.ready);
        EXPECT_TRUE(testsupport::stopPendingDrivers().empty());
    }
}

// A driver still waiting when asked is reported by its dialog's class and
// stopped, so it cannot act on a later test's dialog.
TEST(DialogDriver, WaitingDriverIsReportedAndStopped)
{
    bool ran = false;
    testsupport::WhenShown<QPushButton>([&](QPushButton&) { ran = true; });
    const std::vector<std::string> waiting = testsupport::stopPendingDrivers();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0], "QPushButton");
    QPushButton b;
    b.show();
    QDeadlineTimer until(200);
    while (!until.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(testsupport::stopPendingDrivers().empty());
}

} // namespace
