#pragma once
// Asks for a disk size in GB (1..500).

#include <QDialog>

class QSpinBox;
class QPushButton;

class TfrmVMSettings_addDisk : public QDialog {
    Q_OBJECT
public:
    static constexpr int MinGB = 1;
    static constexpr int MaxGB = 500;

    explicit TfrmVMSettings_addDisk(QWidget* parent = nullptr);

    QSpinBox* edtDiskSize;
    QPushButton* btnOK;
    QPushButton* btnCancel;
};

// Shows the prompt with initial (held within 1..500); the chosen size, or -1
// when the user cancelled.
int AskDiskSize(QWidget* parent, int initial);
