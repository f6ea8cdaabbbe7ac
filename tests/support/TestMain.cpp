#include "DialogDriver.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace {
// A dialog driver still waiting when its test ends: the dialog never showed.
class PendingDriverCheck : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        for (const std::string& what : testsupport::stopPendingDrivers())
            ADD_FAILURE() << "the test ended while waiting for dialog " << what;
    }
};
} // namespace

// Every test program gets one QApplication so that widgets, timers and
// nested event loops behave as they do in the programs.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Appended after the printer, so its end runs first and the result printed includes it.
    ::testing::UnitTest::GetInstance()->listeners().Append(new PendingDriverCheck);
    return RUN_ALL_TESTS();
}
