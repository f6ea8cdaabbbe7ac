#pragma once
// Toolbar pictures, drawn at run time.

#include <QIcon>
#include <QPixmap>

enum class ToolbarGlyph { Menu, CtrlAltDel, FullScreen, Options, Refresh, CtrlEsc, CustomKey, Status, Close,
                          HideToolbar, FileTransfer, Chat, RemoteInput, SingleWindow, FullDesktop };

QIcon ToolbarIcon(ToolbarGlyph g);
// The picture a button shows while remote input is off: a red cross over it.
QIcon CrossedIcon(const QIcon& icon);
// The activity light: green idle, amber while updates arrive.
QPixmap ActivityLight(bool busy);
