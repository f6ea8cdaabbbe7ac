#pragma once
class QApplication;

// The programs' font: the Song face of the originals where present, else a
// CJK face that renders the Chinese texts.
void ApplyAppFont(QApplication& app);
