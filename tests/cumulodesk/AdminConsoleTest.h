#pragma once
// Console tests that work as the administrator through dialogs driven by
// ModalDriver: a driver still waiting at the end means its dialog never showed.

#include "ConsoleFixture.h"
#include "ModalDriver.h"

class AdminConsoleTest : public ConsoleTest {
protected:
    void TearDown() override { EXPECT_EQ(StopDrivers(), 0) << "a dialog the test waited for never showed"; }
    // Logged in as admin, with the real dialogs instead of the recording ones.
    std::unique_ptr<TfrmMain> adminMain()
    {
        auto w = loggedInMain();
        if (w)
            w->setDialogs(nullptr);
        return w;
    }
};
