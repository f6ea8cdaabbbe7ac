#pragma once
// Copying a machine ("clonevm", one or more copies) and the simple create
// dialog ("createvm"), each handed to the progress dialog once the server
// accepted it. Also the other record operations on one machine: delete and
// save as template.

#include "cumulodesk/ConsoleContext.h"

#include <QDialog>
#include <optional>

class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTimer;
class TfmVboxProgress;

class TfrmVM : public QDialog {
    Q_OBJECT
public:
    TfrmVM(ConsoleContext& ctx, TfmVboxProgress& progress, QWidget* parent = nullptr);

    // Prepares the dialog for opt ("clonevm" needs the source machine) and
    // shows it modally. Throws platform::Error without a machine for a copy.
    int ShowVMDialog(const std::optional<Machine>& source, const QString& opt);

    QString opt;
    QString vmsip;
    QString srcname;

    QLabel* lblName;
    QLineEdit* edtName;
    QComboBox* cbOSType;
    QSpinBox* edtCPU;
    QSpinBox* edtMem;
    QSpinBox* edtDiskSize;
    QSpinBox* edtNewVMCount;
    QPushButton* btnOK;
    QPushButton* btnCancel;
    QTimer* tmExecute;

public slots:
    void tmExecuteTimer();
    void btnOKClick();
    void cbOSTypeChange(int index);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void done(int r) override;

private:
    void setRowVisible(QWidget* field, bool visible);
    void setFieldsEnabled(bool on);
    void backToEditing(const QString& caption);
    void copy(const QString& name);
    void create(const QString& name);

    ConsoleContext& ctx_;
    TfmVboxProgress& progress_;
    QFormLayout* form_;
};

// "删除": asks, sends "deletevm" and follows its progress. True when the
// server accepted the deletion.
bool DeleteVM(ConsoleContext& ctx, TfmVboxProgress& progress, const Machine& m);
// Exports the machine as a template ("ExportOVA") and follows it; true when
// the export completed.
bool saveModelAs(ConsoleContext& ctx, TfmVboxProgress& progress, const QString& aVMsip, const QString& aVMName);
