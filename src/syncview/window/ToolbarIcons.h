#pragma once
// Toolbar pictures, drawn at run time.

#include <QIcon>
#include <QPixmap>

enum class ToolbarGlyph { Menu, CtrlAltDel, FullScreen, Options, Refresh, CtrlEsc, CustomKey, Status, Close,
                          HideToolbar, FileTransfer, Chat };

QIcon ToolbarIcon(ToolbarGlyph g);
// The activity light: green idle, amber while updates arrive.
QPixmap ActivityLight(bool busy);
