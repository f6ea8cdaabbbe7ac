#pragma once
// The "Connection Options" dialog on one option record. Controls carry the
// viewer's control numbers as objectNames ("ctl1005" ...; encoding radios
// "ctl2000" + encoding number); OK and Cancel are "btnOK" and "btnCancel".
// The record handed in is not touched: Options() gives the edited copy.

#include "syncview/options/VNCOptions.h"

#include <QDialog>
#include <QHash>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;

class OptionsDialog : public QDialog {
    Q_OBJECT
public:
    // running: opened from a live connection ("Share the Server" is then fixed).
    OptionsDialog(const VNCOptions& opts, bool running, QWidget* parent = nullptr);
    // The record as the controls show it (what OK stores).
    VNCOptions Options() const;

    // Modal run on rec: true and rec updated on OK. Opening switches Tight on
    // in rec even when the dialog is cancelled.
    static bool Show(QWidget* parent, VNCOptions& rec, bool running);

private:
    void AutoToggled();
    void ColourChosen(int level);

    VNCOptions start;
    QCheckBox* autoSelect = nullptr;
    QHash<int, QRadioButton*> encRadio;      // encoding number -> radio
    QHash<int, QRadioButton*> colourRadio;   // colour level -> radio
    QCheckBox* copyRect = nullptr;
    QCheckBox* cache = nullptr;
    QCheckBox* compressOn = nullptr;
    QLineEdit* compress = nullptr;
    QCheckBox* qualityOn = nullptr;
    QLineEdit* quality = nullptr;
    QCheckBox* shared = nullptr;
    QLineEdit* reconnectCount = nullptr;
    QLineEdit* reconnectDelay = nullptr;
    QComboBox* scale = nullptr;
    QComboBox* menuKey = nullptr;
    QLineEdit* serverScale = nullptr;
    QLineEdit* throttle = nullptr;
    QRadioButton* cursorServer = nullptr;    // shapes off
    QRadioButton* cursorLocal = nullptr;     // shapes on, remote cursor drawn
    QRadioButton* cursorHidden = nullptr;    // shapes on, remote cursor hidden
    QHash<int, QCheckBox*> flags;            // control number -> plain check box
};
