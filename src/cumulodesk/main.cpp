/*
 * Starts the management program through the shared start routine with TfrmMain maximized, passing
 * its program name, a fixed identifier string and its caption.
 */
#include "common/ProgramStart.h"
#include "cumulodesk/MainUnit.h"

int main(int argc, char** argv)
{
    return RunManagementProgram<TfrmMain>(argc, argv, QStringLiteral("cumulodesk"),
                                          QStringLiteral("{3EECB10E-D2C0-4ADB-A443-F1F0473A987D}"),
                                          MainWindowShow::Maximized, QStringLiteral("Zantro云端口（高速）"));
}
