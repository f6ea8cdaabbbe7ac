/*
 * Entry point: passes TfrmMain, the program name, a fixed identifier, a normal window state and a
 * caption to RunManagementProgram, returning its result.
 */
#include "common/ProgramStart.h"
#include "portmoor/MainUnit.h"

int main(int argc, char** argv)
{
    return RunManagementProgram<TfrmMain>(argc, argv, QStringLiteral("portmoor"),
                                          QStringLiteral("{CAF49BBB-AF40-4FDE-8757-51D5AEB5BBBF}"),
                                          MainWindowShow::Normal, QStringLiteral("Zantro云端口（低速）"));
}
