#pragma once
// The wizard that creates one virtual machine, either from a template the
// server keeps (an appliance file) or self-defined from an ISO image on the
// server. Made once per run: the guest OS types it reads stay cached.
//
// The checks that decide what is sent are plain functions below, so that
// they can be exercised without a window.

#include "cumulodesk/ConsoleContext.h"

#include <QDialog>
#include <QJsonValue>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QStackedWidget;
class TfmVboxProgress;
class TVoltariServices;
class TZTListView;

struct TOSType {
    QString familyId;
    QString familyDescription;
    QString id;
    QString description;
    bool is64Bit = false;
    int recommendedRAM = 0;   // MB
    int recommendedHDD = 0;   // MB
    int supported = 0;
};
using TArrOSType = QList<TOSType>;

struct TComputerInfo {
    QString OS;
    QString Name;
    QString CPU;
    QString Memory;
    QString ovaPath;   // the template's whole element as JSON text, sent back unchanged
};
using TArrComputerInfo = QList<TComputerInfo>;

// "GetOStype"'s data: an object (or array) whose members are arrays of OS types.
TArrOSType OSTypesFromData(const QJsonValue& data);
// "OVAInfomationGet"'s data: one template per element.
TArrComputerInfo ComputerInfosFromData(const QJsonValue& data);
TArrComputerInfo GetOVAInformation(TVoltariServices& s, const QString& vmsip);

// The name check's message, empty when the name passes.
QString VMNameProblem(const QString& name);
// A template's memory text ("2048M", "2048m", "2048") in MB.
std::optional<int> TemplateMemoryMB(const QString& text);
// The memory bar's maximum and tick spacing for a host's total memory (MB).
int MemBarMaximum(int iMemTotalSize);
int MemBarTickSpacing(int iMemTotalSize);

// What the ISO save step checks, in its order.
struct IsoInput {
    int memPosition = 0;
    int iMemTotalSize = 0;
    QString name;            // trimmed
    bool familyChosen = false;
    bool versionChosen = false;
    int recommendedRAM = 0;
    int recommendedHDD = 0;
    QString hdText;
    QString isoPath;         // trimmed
};
struct IsoProblem {
    enum Field { None, Memory, Name, Family, Version, Disk, Iso } field = None;
    QString message;
};
IsoProblem CheckIsoInput(const IsoInput& in);
// The disk size the ISO step sends: the text as an integer, 0 when not a number.
int DiskSizeGB(const QString& hdText);

class TfrmCreateVM : public QDialog {
    Q_OBJECT
public:
    // progress: the console's progress dialog, which follows a template
    // creation (null: the wizard makes its own).
    explicit TfrmCreateVM(ConsoleContext& ctx, TfmVboxProgress* progress = nullptr, QWidget* parent = nullptr);

    QString vmsip;
    TArrOSType arrOSTypes;
    bool canCreated = false;
    QString CAN_NOT_CREATE_VM_MESSAGE;
    int iMemTotalSize = 0;

    // Shows "出现错误:" ... or a name message; false when the name fails.
    bool ValidateVMName(const QString& name);
    bool LoadModels(const QString& host);
    bool TakeSelectedModel();
    bool LoadOSTypes(const QString& host);
    bool CreateFromISO(const QString& host, const QString& name, int diskSize, const QString& isoPath,
                       const QString& osTypeId, int mem);

public slots:
    void BtnNextClick();
    void BtnBeforeClick();
    void btncloseClick();
    void rb_ModelImportClick();
    void btnDelClick();
    void cbxOSTypeSelect();
    void tbMemSizeChange();
    void edtMemSizeExit();
    void btnBrowserDVDPathClick();

protected:
    void showEvent(QShowEvent* e) override;

private:
    void FormShow();
    void UpdateStepInfo();
    void CheckCanCreate();
    void CreateFromModel();
    void SaveFromISO();
    void EnterIsoBranch();
    void SetSheetEnabled(QWidget* sheet, bool enabled);
    void ZTlv_ModelsItemChecked();
    void clearModels();
    void tip(const QString& text, QWidget* focus = nullptr);
    void fail(const QString& text, QWidget* focus = nullptr);
    const TOSType* chosenVersion() const;
    // The number in the memory edit, none when it is not a number.
    std::optional<int> typedMemSize() const;

    ConsoleContext& ctx_;
    QPointer<TfmVboxProgress> progress_;

    QLabel* Panel1;
    QStackedWidget* pcHome;
    QWidget* tsHome;
    QWidget* tsModelInput;
    QWidget* tsSelfDefine;
    QRadioButton* rb_ModelImport;
    QRadioButton* rb_ISO;
    QStackedWidget* pcModelInput;
    QWidget* tsModel1;
    QWidget* tsModel2;
    TZTListView* ZTlv_Models;
    QPushButton* btnDel;
    QLineEdit* edtOSType;
    QLineEdit* edtName;
    QSpinBox* seCPU;
    QSpinBox* seMem;
    QStackedWidget* pcSelfDefine;
    QWidget* tsOS;
    QWidget* tsMem;
    QLineEdit* edtVMName;
    QComboBox* cbxOSType;
    QComboBox* cbxOSType_sub;
    QLineEdit* edtMemSize;
    QSlider* tbMemSize;
    QLabel* lblMaxMemSize;
    QLineEdit* edtHDSize;
    QLineEdit* edtISOPath;
    QPushButton* btnBrowserDVDPath;
    QPushButton* BtnBefore;
    QPushButton* BtnNext;
    QPushButton* btnclose;
    int capabilityMemorySize_ = 0;
};
