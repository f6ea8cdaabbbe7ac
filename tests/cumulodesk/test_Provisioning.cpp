// The provisioning dialogs against the reference management server: the
// wizard from a template and from an ISO image through to the list, its
// validation messages with their focus, VM settings and every disk
// operation, shared folders, and the host directory picker.

#include "FakeContext.h"
#include "ProvisioningFixture.h"
#include "ReplyFixture.h"

#include "common/ZTListView.h"
#include "cumulodesk/ConsoleCommands.h"
#include "cumulodesk/CreateVM.h"
#include "cumulodesk/DirectoryTreeSelector.h"
#include "cumulodesk/SharedFloderSettings.h"
#include "cumulodesk/VMSettings.h"
#include "cumulodesk/VMSettings_addDisk.h"
#include "cumulodesk/VboxProgressUnit.h"

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

namespace {

using Fields = QList<QPair<QString, QString>>;

// Looks up a child of type T by object name; when none matches, a non-fatal failure naming the
// object is recorded and null is returned, so the test goes on to its next line.
template <class T = QWidget>
T* child(QWidget& w, const char* name)
{
    T* c = w.findChild<T*>(QLatin1String(name));
    EXPECT_TRUE(c) << name;
    return c;
}

// Presses the left mouse button on the named push button; the lookup goes through child, so a
// missing button is reported by its object name.
void click(QWidget& w, const char* name)
{
    QTest::mouseClick(child<QPushButton>(w, name), Qt::LeftButton);
}

// Finds a child node by text under parent (null: the top level).
QTreeWidgetItem* node(QTreeWidget* tree, QTreeWidgetItem* parent, const QString& text)
{
    // A null parent selects the tree's top level: the count and the accessor in the loop are both
    // chosen from the same condition, and only direct children are searched.
    const int n = parent ? parent->childCount() : tree->topLevelItemCount();
    for (int i = 0; i < n; ++i) {
        QTreeWidgetItem* c = parent ? parent->child(i) : tree->topLevelItem(i);
        // Only column 0 is compared and the first match wins, so two siblings with the same text
        // give the earlier one.
        if (c->text(0) == text)
            return c;
    }
    // Null means no direct child has that text; callers check it with ASSERT_TRUE before using it.
    return nullptr;
}

// Double-clicks a node (the tree's own signal: synthetic double-clicks are
// unreliable on the offscreen platform) and checks that it opened.
bool openNode(QTreeWidget* tree, QTreeWidgetItem* item)
{
    // The picker's handler reads the current item (TreeView1DblClick is called with no argument
    // further down), so the item is made current before the signal is emitted.
    tree->setCurrentItem(item);
    emit tree->itemDoubleClicked(item, 0);
    // Opened means the node now has children and is expanded; an empty folder therefore counts as
    // not opened, even when its listing succeeded.
    return item->childCount() > 0 && item->isExpanded();
}

// Texts in column 0 of the direct children, in tree order; with a null parent the tree argument
// must be given, because the top level is then read from it.
QStringList texts(const QTreeWidgetItem* parent, const QTreeWidget* tree = nullptr)
{
    QStringList out;
    const int n = parent ? parent->childCount() : tree->topLevelItemCount();
    for (int i = 0; i < n; ++i)
        out << (parent ? parent->child(i) : tree->topLevelItem(i))->text(0);
    return out;
}

// Fixture over ConsoleTest that starts the reference server, opens a main window or a bare
// context, reads back what the server logged, and drives the wizard and the directory picker once
// they are ready.
class ProvisioningBase : public ConsoleTest {
protected:
    // opSeconds goes to startServer as its third argument; most tests use 1, and the cancelling
    // test uses 30 so that the cancel lands while the operation is still running.
    void start(const QByteArray& data = ProvisioningData(), int opSeconds = 1)
    {
        startServer(data, -1, opSeconds);
    }
    // setDialogs(nullptr) is applied only when the login succeeded; on failure null is returned
    // and each test stops on its ASSERT_TRUE.
    std::unique_ptr<TfrmMain> mainWithDialogs()
    {
        // loggedInMain is the fixture's own login path for the main window.
        auto w = loggedInMain();
        if (w)
            w->setDialogs(nullptr);
        return w;
    }
    // A context without a main window, logged in as admin.
    std::unique_ptr<FakeContext> context()
    {
        // Each call logs in again as admin, so every context carries a session of its own,
        // distinct from the main window's.
        return std::make_unique<FakeContext>(server->host(), server->login("admin", "admin"));
    }
    // Builds the machine from key=value strings, as a listing would give it; vmsip and os are
    // fixed, and status defaults to "0" (the shared-folder test passes "1").
    static Machine machine(const QString& id, const QString& name, int cpu, int mem, const QString& status = "0")
    {
        return Machine::fromProperties(QStringList{"name=" + name, "id=" + id, "vmsip=127.0.0.1", "status=" + status,
                                                   "cpu=" + QString::number(cpu), "mem=" + QString::number(mem),
                                                   "os=Windows 7 (32 bit)"});
    }
    // Fields of one logged request of method, in the order they were sent; a negative index counts
    // from the end, so -1 is the latest request.
    Fields logged(const QString& method, int index = -1) const
    {
        const auto log = server->requestLog(method);
        // No request of that method gives an empty list, so names and value then return empty too,
        // rather than reading out of range.
        if (log.isEmpty())
            return {};
        // Example: with three logged requests, index -1 reads at(3 - 1) = at(2), the latest, and
        // index 0 reads the first.
        return log.at(index < 0 ? log.size() + index : index).fields;
    }
    // Only the field names, in the order sent, so a test can check both the exact set of fields
    // and their order.
    QStringList names(const QString& method, int index = -1) const
    {
        QStringList out;
        // Each entry is a name/value pair; first is the field name.
        for (const auto& f : logged(method, index))
            out << f.first;
        return out;
    }
    // Value of the first field with that name; an absent field and an empty value both give an
    // empty string.
    QString value(const QString& method, const QString& field, int index = -1) const
    {
        for (const auto& f : logged(method, index))
            if (f.first == field)
                return f.second;
        return {};
    }
    // Number of requests of that method the server has logged so far, across every session.
    int count(const QString& method) const { return int(server->requestLog(method).size()); }

    // Runs fn only once the wizard's canCreated is true, which is after the capability check at
    // opening has been answered.
    static void onWizard(std::function<void(TfrmCreateVM&)> fn)
    {
        // Every test in this file that uses onWizard sets its callback before the wizard is
        // opened.
        onDialog<TfrmCreateVM>(fn, [](TfrmCreateVM& d) { return d.canCreated; });
    }
    // The picker is ready when its top level has been listed and no listing is still running.
    static void onPicker(std::function<void(TfrmDirectoryTreeSelector&)> fn)
    {
        onDialog<TfrmDirectoryTreeSelector>(fn, [](TfrmDirectoryTreeSelector& d) {
            // isGetingServerPath is the same flag that the picker test sets by hand to make a
            // double-click be ignored.
            return d.tree()->topLevelItemCount() > 0 && !d.isGetingServerPath;
        });
    }

    // Drives the picker over the expected ISO: C: > ISO > old, then the file.
    static void pickFile(TfrmDirectoryTreeSelector& d, const QStringList& levels, const QString& file)
    {
        // Opens each level in turn, so the server is asked for one listing per level, then makes
        // the file current and confirms with BtnOK.
        QTreeWidget* tree = d.tree();
        QTreeWidgetItem* at = nullptr;
        for (const QString& level : levels) {
            QTreeWidgetItem* next = node(tree, at, level);
            // An ASSERT here returns from pickFile only; the calling test goes on, and its own
            // expectations then fail.
            ASSERT_TRUE(next) << level.toStdString();
            ASSERT_TRUE(openNode(tree, next)) << level.toStdString();
            at = next;
        }
        // The file is looked up among the children of the last opened level, never at the top.
        QTreeWidgetItem* f = node(tree, at, file);
        ASSERT_TRUE(f) << file.toStdString();
        tree->setCurrentItem(f);
        // BtnOK is looked up by that object name, which differs in case from btnOK on the settings
        // dialog.
        click(d, "BtnOK");
    }
};

// The ones whose replies are the same on libvirt's test driver run against
// it as well; the others need the simulated host's folder tree, templates,
// disk records or free memory.
using Provisioning = ProvisioningBase;
using ProvisioningOnEachServer = OnEachServer<ProvisioningBase>;
// Instantiates every TEST_P of ProvisioningOnEachServer once for each server the macro lists.
INSTANTIATE_ON_EACH_SERVER(ProvisioningOnEachServer);

TEST_F(Provisioning, FromATemplateThroughTheProgressDialogIntoTheList)
{
    // One-second operations: the copy completes quickly and the progress dialog can reach 100.
    start();
    auto w = mainWithDialogs();
    ASSERT_TRUE(w);
    int percentSeen = -1;
    onWizard([&](TfrmCreateVM& d) {
        // Before a branch is chosen the label shows only the step count; after BtnNext it also
        // shows which step.
        EXPECT_EQ(child<QLabel>(d, "Panel1")->text(), QStringLiteral("共2步"));
        click(d, "BtnNext");
        auto* list = child<TZTListView>(d, "ZTlv_Models");
        // The reference data has two templates: win7-base and win10-base.
        ASSERT_EQ(list->rows().size(), 2);
        EXPECT_EQ(child<QLabel>(d, "Panel1")->text(), QStringLiteral("共2步，第1步"));
        EXPECT_FALSE(child<QPushButton>(d, "BtnNext")->isEnabled());   // nothing checked yet
        // Making a row current also checks it, so BtnNext becomes enabled and btnDel as well.
        list->setCurrentItem(list->rows().at(0));
        EXPECT_EQ(list->checkedRows().size(), 1);
        EXPECT_TRUE(child<QPushButton>(d, "btnDel")->isEnabled());
        click(d, "BtnNext");
        EXPECT_EQ(child<QLineEdit>(d, "edtName")->text(), QStringLiteral("win7-base"));
        EXPECT_EQ(child<QLineEdit>(d, "edtOSType")->text(), QStringLiteral("Windows 7 (32 bit)"));
        // The template lists its memory as "2048M"; the spin box gets the bare number.
        EXPECT_EQ(child<QSpinBox>(d, "seMem")->value(), 2048);   // "2048M"
        EXPECT_EQ(child<QSpinBox>(d, "seCPU")->maximum(), 8);
        EXPECT_EQ(child<QPushButton>(d, "BtnNext")->text(), QStringLiteral("保存"));
        child<QLineEdit>(d, "edtName")->setText(QStringLiteral("tpl-pc"));
        child<QSpinBox>(d, "seCPU")->setValue(2);
        QString title;
        // The callback keeps the progress dialog's title while it is shown, so it can be compared
        // after it closes.
        onDialog<TfmVboxProgress>([&](TfmVboxProgress& p) { title = p.windowTitle(); }, {}, true);
        click(d, "BtnNext");
        EXPECT_EQ(title, QStringLiteral("正在新建: tpl-pc，请稍候 ..."));
        // The progress dialog is still a child of the main window after it closed, so its final
        // percent can be read here.
        if (auto* p = w->findChild<TfmVboxProgress*>())
            percentSeen = p->percent();
    });
    // Lets pending events run before the action opens the wizard.
    QTest::qWait(0);
    w->findChild<QAction*>(QStringLiteral("miNewVM"))->trigger();

    // 100 shows that the dialog followed the operation to its end, not that it closed early.
    EXPECT_EQ(percentSeen, 100);
    // cancreatevm carries only the session, no vmsip.
    EXPECT_EQ(names("cancreatevm"), (QStringList{"sessionid"}));
    EXPECT_EQ(names("OVAInfomationGet"), (QStringList{"sessionid", "vmsip"}));
    // OVApath is the template's entry as compact JSON: its path, then OS, name, CPU count and
    // memory; the request must carry the same string, space and ampersand included.
    const QString ova = QString::fromUtf8(QJsonDocument(QJsonArray{
        "D:\\Templates\\win7 base&co.ova", QJsonArray{"Windows 7 (32 bit)", "win7-base", "1", "2048M"}}).toJson(QJsonDocument::Compact));
    const QString session = value("cancreatevm", "sessionid");
    // createvm carries the edited name and CPU count, the memory without its "M" suffix, and a
    // disk size of 100.
    EXPECT_EQ(logged("createvm"), (Fields{{"sessionid", session}, {"vmsip", "127.0.0.1"}, {"name", "tpl-pc"}, {"OVApath", ova},
                                          {"cpu", "2"}, {"mem", "2048"}, {"disksize", "100"}}));
    // createvmend repeats those values in its own order and calls the name vmname.
    EXPECT_EQ(logged("createvmend"), (Fields{{"sessionid", session}, {"vmsip", "127.0.0.1"}, {"vmname", "tpl-pc"},
                                             {"cpu", "2"}, {"mem", "2048"}, {"disksize", "100"}, {"OVApath", ova}}));
    EXPECT_GE(count("progressget"), 1);
    EXPECT_EQ(count("progresscancel"), 0);
    // The list refreshes after the dialog closes, so the row is polled for.
    ASSERT_TRUE(waitUntil([&] { return rowNamed(*w, "tpl-pc") != nullptr; }));
    EXPECT_EQ(rowNamed(*w, "tpl-pc")->text(cols::Cpu), QStringLiteral("2"));
}

TEST_F(Provisioning, CancellingTheProgressLeavesNoMachineAndStillClosesTheWizard)
{
    // Operations last 30 s here, so the copy is certainly still running when the cancel is clicked
    // after the first poll.
    start(ProvisioningData(), 30);
    auto w = mainWithDialogs();
    ASSERT_TRUE(w);
    bool wizardClosed = false;
    onWizard([&](TfrmCreateVM& d) {
        click(d, "BtnNext");
        auto* list = child<TZTListView>(d, "ZTlv_Models");
        // The second template is used this time, so the first template's values play no part.
        list->setCurrentItem(list->rows().at(1));
        click(d, "BtnNext");
        child<QLineEdit>(d, "edtName")->setText(QStringLiteral("never-pc"));
        // Cancel is clicked only after at least one poll, so the dialog already holds the
        // operation's progress id.
        onDialog<TfmVboxProgress>([&](TfmVboxProgress& p) { click(p, "btnCancel"); },
                                  [&](TfmVboxProgress&) { return count("progressget") >= 1; });
        click(d, "BtnNext");
        // Read once click returns: the wizard is already hidden although the operation was
        // cancelled, not finished.
        wizardClosed = !d.isVisible();
    });
    w->findChild<QAction*>(QStringLiteral("miNewVM"))->trigger();
    EXPECT_TRUE(wizardClosed);
    // Exactly one cancel and no createvmend: the dialog did not finish the cancelled operation.
    EXPECT_EQ(count("progresscancel"), 1);
    EXPECT_EQ(count("createvmend"), 0);
    // Reloaded by hand, since a cancelled creation does not refresh the list.
    w->LoadComputers();
    EXPECT_EQ(rowNamed(*w, "never-pc"), nullptr);
    // Nothing half-made keeps the name either: a stopped machine can take it.
    EXPECT_EQ(server->call("updatevm", {{"sessionid", server->login("admin", "admin")}, {"vmsip", "127.0.0.1"},
                                        {"id", "3"}, {"name", "never-pc"}}).value("error").toString(), "0");
}

TEST_F(Provisioning, FromAnIsoChosenInThePickerIntoTheList)
{
    // The ISO branch asks for OS types, a name, memory, disk size and an image file chosen in the
    // picker.
    start();
    auto w = mainWithDialogs();
    ASSERT_TRUE(w);
    onWizard([&](TfrmCreateVM& d) {
        // Choosing the ISO branch leaves the step count at two, the same as the template branch.
        child<QRadioButton>(d, "rb_ISO")->click();
        EXPECT_EQ(child<QLabel>(d, "Panel1")->text(), QStringLiteral("共2步"));
        click(d, "BtnNext");
        EXPECT_EQ(child<QComboBox>(d, "cbxOSType")->currentText(), QStringLiteral("Microsoft Windows"));
        EXPECT_EQ(child<QComboBox>(d, "cbxOSType_sub")->currentText(), QStringLiteral("Windows 7 (32 bit)"));
        // Two families and three versions in the reference data; the Windows family and Windows 7
        // (32 bit) are preselected.
        EXPECT_EQ(child<QComboBox>(d, "cbxOSType")->count(), 2);
        EXPECT_EQ(child<QComboBox>(d, "cbxOSType_sub")->count(), 3);
        QTest::keyClicks(child<QLineEdit>(d, "edtVMName"), QStringLiteral("iso-pc"));
        click(d, "BtnNext");
        EXPECT_EQ(child<QLineEdit>(d, "edtMemSize")->text(), QStringLiteral("2048"));
        // The slider ends at the host's memory from the server, and the label shows the same
        // figure in MB.
        EXPECT_EQ(child<QSlider>(d, "tbMemSize")->maximum(), 32768);
        EXPECT_EQ(child<QLabel>(d, "lblMaxMemSize")->text(), QStringLiteral("32768MB"));
        EXPECT_EQ(child<QLineEdit>(d, "edtHDSize")->text(), QStringLiteral("100"));
        onPicker([&](TfrmDirectoryTreeSelector& p) {
            EXPECT_EQ(p.windowTitle(), QStringLiteral("请选择镜像文件"));
            // The picker asks the server level by level: C:, then ISO, then old.
            pickFile(p, {"C:", "ISO", "old"}, "xp.ISO");
        });
        click(d, "btnBrowserDVDPath");
        EXPECT_EQ(child<QLineEdit>(d, "edtISOPath")->text(), QStringLiteral("C:\\ISO\\old\\xp.ISO"));
        auto* mem = child<QLineEdit>(d, "edtMemSize");
        mem->setText(QStringLiteral("3072"));
        // setText alone does not emit editingFinished, so it is emitted by hand to finish the edit
        // as leaving the field would.
        emit mem->editingFinished();
        click(d, "BtnNext");
    });
    w->findChild<QAction*>(QStringLiteral("miNewVM"))->trigger();

    EXPECT_EQ(names("GetOStype"), (QStringList{"sessionid", "vmsip"}));
    const QString session = value("GetOStype", "sessionid");
    // OStype carries the internal name "Windows7" for the version shown as "Windows 7 (32 bit)",
    // and the memory is the edited 3072.
    EXPECT_EQ(logged("ISOCreateMachine"), (Fields{{"sessionid", session}, {"vmsip", "127.0.0.1"}, {"name", "iso-pc"},
                                                  {"mem", "3072"}, {"OStype", "Windows7"},
                                                  {"DVDpath", "C:\\ISO\\old\\xp.ISO"}, {"hdsize", "100"}}));
    // The picker asked level by level, the top first.
    const auto listings = server->requestLog(QStringLiteral("GetVMpath"));
    QStringList paths;
    for (const auto& r : listings)
        paths << r.field("filepath");
    // The first listing, with an empty path, gives the drives; each later one is the opened path
    // joined with backslashes.
    EXPECT_EQ(paths, (QStringList{"", "C:", "C:\\ISO", "C:\\ISO\\old"}));
    EXPECT_EQ(listings.first().fieldNames(), (QStringList{"sessionid", "vmsip", "filepath"}));
    // The picker opened from the wizard uses the main window's own session.
    EXPECT_EQ(listings.first().field("sessionid"), w->services().SessionId());
    // A successful ISO creation is announced by a prompt, unlike the template path, which goes
    // through the progress dialog.
    EXPECT_TRUE(prompter.texts().contains(QStringLiteral("创建成功！")));
    ASSERT_TRUE(waitUntil([&] { return rowNamed(*w, "iso-pc") != nullptr; }));
    // The new machine's memory column shows the edited value, not the version's default.
    EXPECT_EQ(rowNamed(*w, "iso-pc")->text(cols::Mem), QStringLiteral("3072"));

    // A second opening does not read the OS types again.
    onWizard([&](TfrmCreateVM& d) {
        child<QRadioButton>(d, "rb_ISO")->click();
        click(d, "BtnNext");
        EXPECT_EQ(child<QComboBox>(d, "cbxOSType_sub")->currentText(), QStringLiteral("Windows 7 (32 bit)"));
        click(d, "btnclose");
    });
    w->findChild<QAction*>(QStringLiteral("miNewVM"))->trigger();
    // OS types are read once and kept, while the capability check runs at every opening: one
    // GetOStype, two cancreatevm.
    EXPECT_EQ(count("GetOStype"), 1);
    EXPECT_EQ(count("cancreatevm"), 2);
}

// Each message of the wizard with the field that gets the focus.
TEST_F(Provisioning, WizardValidationMessagesAndTheirFocus)
{
    start();
    // A bare context with no main window; the wizard is built on it and run by exec below.
    auto ctx = context();
    TfrmCreateVM d(*ctx);
    // Set before exec: the host is taken to have 4096 MB, so memory has to stay within 2048 to
    // 4096.
    d.iMemTotalSize = 4096;
    struct Seen {
        QString text;
        QString focus;
    };
    QList<Seen> seen;
    // The focus is recorded at the moment each prompt is shown, before the wizard can move it
    // afterwards.
    prompter.onPrompt = [&](const platform::Prompt& p) {
        QWidget* f = d.focusWidget();
        seen.append({p.text, f ? f->objectName() : QString()});
    };
    // An empty Seen when no prompt came, so a missing message fails the comparison instead of
    // reading past the list.
    auto last = [&] { return seen.isEmpty() ? Seen{} : seen.last(); };
    // The expected text comes from VMNameProblem itself; the same text is expected for the dot and
    // for the space.
    const QString format = VMNameProblem(QStringLiteral("pc.01"));

    onWizard([&](TfrmCreateVM& dd) {
        // Template branch.
        click(dd, "BtnNext");
        auto* list = child<TZTListView>(dd, "ZTlv_Models");
        list->setCurrentItem(list->rows().at(0));
        click(dd, "BtnNext");
        auto* name = child<QLineEdit>(dd, "edtName");
        for (const auto& [typed, message] : {std::pair<QString, QString>{"", QStringLiteral("计算机名不能为空！")},
                                             {"  ", QStringLiteral("计算机名不能为空！")},
                                             {"pc.01", format},
                                             {"pc 01", format}}) {
            // The focus is moved away first, so the check below proves that the wizard puts it
            // back on the name.
            child<QSpinBox>(dd, "seCPU")->setFocus();
            name->setText(typed);
            click(dd, "BtnNext");
            EXPECT_EQ(last().text, message) << typed.toStdString();
            EXPECT_EQ(dd.focusWidget(), name) << typed.toStdString();
        }
        // A name the server already has: its refusal, the wizard stays with the name focused.
        name->setText(QStringLiteral("win7-01"));
        click(dd, "BtnNext");
        // The server's refusal is shown with the "出错: " prefix, the wizard stays open, and no
        // progress was ever polled.
        EXPECT_EQ(last().text, QStringLiteral("出错: 计算机名已经存在: win7-01"));
        EXPECT_TRUE(dd.isVisible());
        EXPECT_EQ(dd.focusWidget(), name);
        EXPECT_EQ(count("progressget"), 0);
        // Two steps back return to the home page, where the branch can be switched.
        click(dd, "BtnBefore");
        click(dd, "BtnBefore");

        // ISO branch, first step.
        child<QRadioButton>(dd, "rb_ISO")->click();
        click(dd, "BtnNext");
        auto* vmName = child<QLineEdit>(dd, "edtVMName");
        vmName->setText(QStringLiteral("pc.01"));
        click(dd, "BtnNext");
        EXPECT_EQ(last().text, format);
        EXPECT_EQ(dd.focusWidget(), vmName);
        vmName->setText(QString());
        click(dd, "BtnNext");
        EXPECT_EQ(last().text, QStringLiteral("计算机名不能为空！"));
        vmName->setText(QStringLiteral("iso-pc"));
        // The version is cleared while the family is still set, so only the version's message can
        // come.
        child<QComboBox>(dd, "cbxOSType_sub")->setCurrentIndex(-1);
        click(dd, "BtnNext");
        EXPECT_EQ(last().text, QStringLiteral("请选择操作系统版本！"));
        EXPECT_EQ(dd.focusWidget(), child<QComboBox>(dd, "cbxOSType_sub"));
        // With both boxes now empty the family's message comes, so the family is checked before
        // the version.
        child<QComboBox>(dd, "cbxOSType")->setCurrentIndex(-1);
        click(dd, "BtnNext");
        EXPECT_EQ(last().text, QStringLiteral("请选择操作系统类型！"));
        EXPECT_EQ(dd.focusWidget(), child<QComboBox>(dd, "cbxOSType"));
        auto* family = child<QComboBox>(dd, "cbxOSType");
        family->setCurrentIndex(family->findText(QStringLiteral("Microsoft Windows")));
        // Setting the index in code does not run the handler, so it is called by hand to fill the
        // version box.
        dd.cbxOSTypeSelect();   // what choosing it in the box runs
        auto* version = child<QComboBox>(dd, "cbxOSType_sub");
        version->setCurrentIndex(version->findText(QStringLiteral("Windows 7 (64 bit)")));
        click(dd, "BtnNext");

        // Second step: 64-bit gives 4096; the host has 4096 MB, the bar reaches 8196.
        auto* mem = child<QLineEdit>(dd, "edtMemSize");
        // Choosing the 64-bit version sets the memory to 4096.
        EXPECT_EQ(mem->text(), QStringLiteral("4096"));
        EXPECT_EQ(child<QSlider>(dd, "tbMemSize")->maximum(), 8196);
        mem->setText(QStringLiteral("5000"));
        emit mem->editingFinished();
        click(dd, "BtnNext");
        // Above the host's 4096 the message is the same range text as below 2048, shown again for
        // 1024 below.
        EXPECT_EQ(last().text, QStringLiteral("错误：内存设置太小（必须介于2048MB~4096MB之间）！"));
        EXPECT_EQ(dd.focusWidget(), mem);
        mem->setText(QStringLiteral("1024"));
        emit mem->editingFinished();
        click(dd, "BtnNext");
        EXPECT_EQ(last().text, QStringLiteral("错误：内存设置太小（必须介于2048MB~4096MB之间）！"));
        mem->setText(QStringLiteral("4096"));
        emit mem->editingFinished();
        auto* hd = child<QLineEdit>(dd, "edtHDSize");
        // 24 is under the 25 GB minimum; 25 passes, and the next check (no image chosen) speaks.
        hd->setText(QStringLiteral("24"));
        click(dd, "BtnNext");
        EXPECT_EQ(last().text, QStringLiteral("错误：硬盘设置太小！(最少25GB)"));
        EXPECT_EQ(dd.focusWidget(), hd);
        hd->setText(QStringLiteral("25"));
        click(dd, "BtnNext");
        EXPECT_EQ(last().text, QStringLiteral("错误：未设置光盘镜像文件！"));
        // The missing image puts the focus on the browse button, and no ISOCreateMachine was sent
        // at any point.
        EXPECT_EQ(dd.focusWidget(), child<QPushButton>(dd, "btnBrowserDVDPath"));
        EXPECT_EQ(count("ISOCreateMachine"), 0);
        click(dd, "btnclose");
    });
    d.exec();
    // Every prompt but the server's refusal uses one of the two captions accepted below.
    for (const auto& p : prompter.prompts)
        if (p.text != QStringLiteral("出错: 计算机名已经存在: win7-01"))
            EXPECT_TRUE(p.caption == QStringLiteral("提示") || p.caption == QStringLiteral("错误")) << p.caption.toStdString();
}

// A memory figure beyond the host's memory is refused with the range and
// the focus on the field, not cut to the host's whole memory (the bar ends
// there) and sent.
TEST_F(Provisioning, WizardRefusesMemoryAboveTheHostsInsteadOfCuttingIt)
{
    start();
    auto ctx = context();
    TfrmCreateVM d(*ctx);
    // A host of 32768 MB, so the slider and the allowed range both end at 32768.
    d.iMemTotalSize = 32768;
    const QString refused = QStringLiteral("错误：内存设置太小（必须介于2048MB~32768MB之间）！");
    struct Seen {
        QString typed, message, focus, shown;
    };
    QList<Seen> seen;
    onWizard([&](TfrmCreateVM& dd) {
        child<QRadioButton>(dd, "rb_ISO")->click();
        click(dd, "BtnNext");
        child<QLineEdit>(dd, "edtVMName")->setText(QStringLiteral("big-pc"));
        auto* family = child<QComboBox>(dd, "cbxOSType");
        family->setCurrentIndex(family->findText(QStringLiteral("Microsoft Windows")));
        dd.cbxOSTypeSelect();
        auto* version = child<QComboBox>(dd, "cbxOSType_sub");
        version->setCurrentIndex(version->findText(QStringLiteral("Windows 7 (64 bit)")));
        click(dd, "BtnNext");
        EXPECT_EQ(child<QSlider>(dd, "tbMemSize")->maximum(), 32768);
        auto* mem = child<QLineEdit>(dd, "edtMemSize");
        // 99999 and 32769 are over the host's memory; 32768, exactly the host's, must pass the
        // memory check.
        for (const char* typed : {"99999", "32769", "32768"}) {
            // The focus is put on the disk size before each try, so the recorded focus shows where
            // the wizard moved it.
            child<QLineEdit>(dd, "edtHDSize")->setFocus();
            mem->setText(QLatin1String(typed));
            emit mem->editingFinished();
            // The count before the click lets a try with no new prompt record an empty message.
            const qsizetype before = prompter.prompts.size();
            click(dd, "BtnNext");
            QWidget* f = dd.focusWidget();
            // The field's text after the click is kept too, to check that the figure was not cut
            // to the host's.
            seen.append({QLatin1String(typed), prompter.prompts.size() > before ? prompter.last().text : QString(),
                         f ? f->objectName() : QString(), mem->text()});
        }
        click(dd, "btnclose");
    });
    d.exec();
    ASSERT_EQ(seen.size(), 3);
    // The first two tries are the refused ones; the third is checked on its own below.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(seen[i].typed.toStdString());
        EXPECT_EQ(seen[i].message, refused);
        EXPECT_EQ(seen[i].focus, QStringLiteral("edtMemSize"));
        EXPECT_EQ(seen[i].shown, seen[i].typed);   // what was typed stays for the user to mend
    }
    // The host's own figure passes the memory check; the next check speaks.
    EXPECT_EQ(seen[2].message, QStringLiteral("错误：未设置光盘镜像文件！"));
    // No creation request was sent across all three tries.
    EXPECT_EQ(count("ISOCreateMachine"), 0);
}

// The capability check refused. By the reference server (a session that is
// not the administrator's): the call layer says why and the wizard closes by
// itself. With a code the call layer hands back: "出现错误:" and the reason,
// said again at every "下一步", and nothing else is sent until it is closed.
TEST_P(ProvisioningOnEachServer, WizardWhoseCapabilityCheckIsRefused)
{
    {
        // The first scope is refused by the reference server itself; the second by a peer that
        // answers with an error code.
        SCOPED_TRACE("refused by the server");
        start();
        // A session of user1, not the administrator's, as the capability check requires.
        FakeContext ctx(server->host(), server->login("user1", "user1"));
        TfrmCreateVM d(ctx);
        // The wizard closes by itself after the single error prompt; exec gives 2, the same as
        // closing with btnclose elsewhere.
        EXPECT_EQ(d.exec(), 2);
        ASSERT_EQ(prompter.prompts.size(), 1) << prompter.texts().join('|').toStdString();
        EXPECT_EQ(prompter.last().caption, QStringLiteral("错误"));
        EXPECT_TRUE(prompter.last().text.startsWith(QStringLiteral("出错: "))) << prompter.last().text.toStdString();
        EXPECT_EQ(count("cancreatevm"), 1);
        // Besides the logins, the refused cancreatevm is the only request in the server's log.
        for (const auto& r : server->requestLog())
            EXPECT_TRUE(r.method == QLatin1String("cancreatevm") || r.method == QLatin1String("login"))
                << r.method.toStdString();
    }
    {
        SCOPED_TRACE("refused with a code handed back");
        prompter.clear();
        // ReplyFixture answers cancreatevm with error code 9001 and its description; nothing else
        // is set up on it.
        ReplyFixture peer;
        peer.reply(QStringLiteral("cancreatevm"), R"({"error":"9001","errordesc":"没有空闲的服务器"})");
        FakeContext ctx(peer.host(), QStringLiteral("s1"));
        TfrmCreateVM d(ctx);
        QStringList texts;
        bool stayedHome = false;
        // Runs once the first prompt has appeared, which is the refusal shown at opening.
        onDialog<TfrmCreateVM>([&](TfrmCreateVM& dd) {
            EXPECT_FALSE(dd.canCreated);
            click(dd, "BtnNext");
            // Each BtnNext repeats the message and stays on the home page: one at opening plus two
            // gives three.
            click(dd, "BtnNext");
            stayedHome = dd.findChild<QStackedWidget*>("pcHome")->currentWidget()->objectName() == QLatin1String("tsHome");
            texts = prompter.texts();
            click(dd, "btnclose");
        }, [&](TfrmCreateVM&) { return !prompter.prompts.isEmpty(); });
        d.exec();
        EXPECT_EQ(texts, QStringList(3, QStringLiteral("出现错误:没有空闲的服务器")));
        EXPECT_EQ(prompter.prompts.at(0).caption, QStringLiteral("错误"));
        EXPECT_TRUE(stayedHome);
        // Only the capability check reached the peer: nothing else was sent while the wizard
        // stayed open.
        EXPECT_EQ(peer.requests.size(), 1);
    }
}

// "删除模版": asked first; No sends nothing; Yes sends the template's entry
// with the session and the list loses it; a refusal (the template went
// meanwhile) shows the server's reason and the list shows what is left.
TEST_F(Provisioning, DeletingATemplateAsksSendsAndShowsARefusal)
{
    start();
    auto ctx = context();
    TfrmCreateVM d(*ctx);
    QStringList afterYes, afterRefusal;
    QString refusal;
    onWizard([&](TfrmCreateVM& dd) {
        click(dd, "BtnNext");
        auto* list = child<TZTListView>(dd, "ZTlv_Models");
        ASSERT_EQ(list->rows().size(), 2);
        list->setCurrentItem(list->rows().at(1));
        // Answered No: nothing is sent and both rows stay.
        prompter.answer(platform::mrNo);
        click(dd, "btnDel");
        EXPECT_EQ(prompter.last().text, QStringLiteral("确定删除模板win10-base吗？"));
        EXPECT_EQ(prompter.last().caption, QStringLiteral("询问"));
        EXPECT_EQ(prompter.last().buttons, platform::MsgButtons::YesNo);
        EXPECT_EQ(count("OVADelete"), 0);
        EXPECT_EQ(list->rows().size(), 2);

        // Answered Yes: the deletion is sent and the list reloads with win7-base alone.
        prompter.answer(platform::mrYes);
        click(dd, "btnDel");
        for (QTreeWidgetItem* r : list->rows())
            afterYes << r->text(0);

        // Deleted elsewhere meanwhile: this dialog's try is refused.
        ASSERT_EQ(list->rows().size(), 1);
        list->setCurrentItem(list->rows().at(0));
        // Deleted straight through the server with the dialog's own session, so the dialog's list
        // is now stale.
        const QJsonObject other = server->call(QStringLiteral("OVADelete"),
                                               {{"sessionid", ctx->services().SessionId()}, {"vmsip", "127.0.0.1"},
                                                {"OVApath", "D:\\Templates\\win7 base&co.ova"}});
        EXPECT_EQ(other.value("error").toString(), QStringLiteral("0"));
        prompter.answer(platform::mrYes);
        click(dd, "btnDel");
        refusal = prompter.last().text;
        for (QTreeWidgetItem* r : list->rows())
            afterRefusal << r->text(0);
        click(dd, "btnclose");
    });
    d.exec();
    const auto dels = server->requestLog(QStringLiteral("OVADelete"));
    // Three OVADelete entries: the dialog's Yes, the direct call, then the dialog's refused try;
    // the No sent nothing.
    ASSERT_EQ(dels.size(), 3);
    EXPECT_EQ(dels[0].fieldNames(), (QStringList{"sessionid", "vmsip", "OVApath"}));
    EXPECT_EQ(dels[0].field("sessionid"), ctx->services().SessionId());
    EXPECT_EQ(dels[0].field("vmsip"), QStringLiteral("127.0.0.1"));
    // The template's entry is sent in its OVApath field, and it names win10-base's file.
    EXPECT_TRUE(dels[0].field("OVApath").contains(QStringLiteral("win10-base.ova"))) << dels[0].field("OVApath").toStdString();
    EXPECT_EQ(afterYes, (QStringList{"win7-base"}));
    EXPECT_TRUE(refusal.startsWith(QStringLiteral("出错: 没有这个模板"))) << refusal.toStdString();
    // After the refusal the list reloads from the server and is empty.
    EXPECT_TRUE(afterRefusal.isEmpty()) << afterRefusal.join(',').toStdString();
}

TEST_F(Provisioning, NoWindowsFamilyLeavesBothBoxesEmpty)
{
    // ProvisioningData(false) gives data in which no OS family is preselected.
    start(ProvisioningData(false));
    auto ctx = context();
    TfrmCreateVM d(*ctx);
    d.iMemTotalSize = 32768;
    onWizard([&](TfrmCreateVM& dd) {
        child<QRadioButton>(dd, "rb_ISO")->click();
        click(dd, "BtnNext");
        // Both boxes stay at -1, so the family's message comes first on BtnNext.
        EXPECT_EQ(child<QComboBox>(dd, "cbxOSType")->currentIndex(), -1);
        EXPECT_EQ(child<QComboBox>(dd, "cbxOSType_sub")->currentIndex(), -1);
        child<QLineEdit>(dd, "edtVMName")->setText(QStringLiteral("pc1x"));
        click(dd, "BtnNext");
        EXPECT_EQ(prompter.last().text, QStringLiteral("请选择操作系统类型！"));
        EXPECT_EQ(dd.focusWidget(), child<QComboBox>(dd, "cbxOSType"));
        click(dd, "btnclose");
    });
    // Closing with btnclose makes exec give 2.
    EXPECT_EQ(d.exec(), 2);
}

TEST_F(Provisioning, SettingsSaveOnlyWhatChangedAndEachDiskOperation)
{
    start();
    auto ctx = context();
    // The dialog is run by ShowFor at the end; the callback waits until pcSettings is enabled,
    // which is after the machine's data has loaded.
    TfrmVMSettings d(*ctx);
    const QString session = ctx->services().SessionId();
    onDialog<TfrmVMSettings>([&](TfrmVMSettings& dd) {
        TZTListView* disks = dd.diskList();
        EXPECT_EQ(dd.windowTitle(), QStringLiteral("设置计算机[win10-dev]"));
        ASSERT_EQ(disks->rows().size(), 2);
        // The empty optical drive shows a placeholder and a dash as its size; disk sizes show two
        // decimals.
        EXPECT_EQ(disks->rows().at(1)->text(0), QStringLiteral("没有盘片"));
        EXPECT_EQ(disks->rows().at(1)->text(2), QStringLiteral("-"));
        EXPECT_EQ(disks->rows().at(0)->text(2), QStringLiteral("100.40"));
        EXPECT_EQ(names("MediumGet"), (QStringList{"sessionid", "vmsip", "vmname"}));
        EXPECT_EQ(value("MediumGet", "vmname"), QStringLiteral("win10-dev"));

        // Nothing changed: nothing sent.
        click(dd, "btnOK");
        EXPECT_EQ(count("updatevm"), 0);
        // Only the memory.
        child<QSpinBox>(dd, "edtMem")->setValue(1024);
        click(dd, "btnOK");
        // updatevm carries only the machine's id and what changed since the last save.
        EXPECT_EQ(logged("updatevm"), (Fields{{"sessionid", session}, {"vmsip", "127.0.0.1"}, {"id", "3"}, {"mem", "1024"}}));
        EXPECT_EQ(prompter.last().text, QStringLiteral("保存完成。"));
        EXPECT_EQ(prompter.last().caption, QStringLiteral("信息"));
        // Name and processors; the name filter drops what it does not allow.
        auto* name = child<QLineEdit>(dd, "edtName");
        name->clear();
        // The name filter drops the space and the slash as they are typed: "dev box/2" becomes
        // "devbox2".
        QTest::keyClicks(name, QStringLiteral("dev box/2"));
        EXPECT_EQ(name->text(), QStringLiteral("devbox2"));
        child<QSpinBox>(dd, "edtCPU")->setValue(3);
        click(dd, "btnOK");
        // The memory saved before is not sent again: each save becomes the new baseline.
        EXPECT_EQ(logged("updatevm"),
                  (Fields{{"sessionid", session}, {"vmsip", "127.0.0.1"}, {"id", "3"}, {"name", "devbox2"}, {"cpu", "3"}}));
        // The title follows the saved name.
        EXPECT_EQ(dd.windowTitle(), QStringLiteral("设置计算机[devbox2]"));
        name->clear();
        click(dd, "btnOK");
        EXPECT_EQ(prompter.last().text, QStringLiteral("计算机名不能为空！"));
        EXPECT_EQ(dd.focusWidget(), name);
        name->setText(QStringLiteral("devbox2"));

        // The system disk cannot be deleted.
        auto* del = child<QPushButton>(dd, "btnDel");
        disks->setCurrentItem(disks->rows().at(0));
        // Row 0 is the system disk, so deletion stays disabled while it is current.
        EXPECT_FALSE(del->isEnabled());

        // Add a disk of 20 GB.
        child<QTabWidget>(dd, "pcSettings")->setCurrentIndex(1);
        // The size dialog starts at 100 for a new disk; 20 is sent as hdsize.
        onDialog<TfrmVMSettings_addDisk>([&](TfrmVMSettings_addDisk& a) {
            EXPECT_EQ(a.edtDiskSize->value(), 100);
            a.edtDiskSize->setValue(20);
            click(a, "btnOK");
        });
        click(dd, "btnAdd");
        EXPECT_EQ(names("AddMediumDisk"), (QStringList{"sessionid", "vmsip", "vmname", "hdsize"}));
        EXPECT_EQ(value("AddMediumDisk", "hdsize"), QStringLiteral("20"));
        EXPECT_EQ(value("AddMediumDisk", "vmname"), QStringLiteral("devbox2"));
        const QString path = value("AddDiskToVM", "diskfilepath");
        EXPECT_EQ(names("AddDiskToVM"), (QStringList{"sessionid", "vmsip", "vmname", "diskfilepath", "diskport"}));
        // The new disk goes on port 1 and shows in row 1, ahead of the optical drive.
        EXPECT_EQ(value("AddDiskToVM", "diskport"), QStringLiteral("1"));
        ASSERT_EQ(disks->rows().size(), 3);
        QTreeWidgetItem* added = disks->rows().at(1);
        EXPECT_EQ(added->text(2), QStringLiteral("20.00"));

        // Enlarge it: the prompt starts at the current size; smaller is refused.
        auto clickCell = [&](QTreeWidgetItem* row, int column) {
            QRect r = disks->visualItemRect(row);
            r.setLeft(disks->header()->sectionViewportPosition(column));
            r.setWidth(disks->header()->sectionSize(column));
            QTest::mouseClick(disks->viewport(), Qt::LeftButton, {}, r.center());
        };
        onDialog<TfrmVMSettings_addDisk>([&](TfrmVMSettings_addDisk& a) {
            EXPECT_EQ(a.edtDiskSize->value(), 20);
            a.edtDiskSize->setValue(30);
            click(a, "btnOK");
        });
        clickCell(added, 4);
        // The resize is sent with the disk's file path that AddDiskToVM reported.
        EXPECT_EQ(logged("SetDisksize"), (Fields{{"sessionid", value("AddDiskToVM", "sessionid")}, {"vmsip", "127.0.0.1"},
                                                 {"disksize", "30"}, {"diskfile", path}}));
        ASSERT_EQ(disks->rows().size(), 3);
        added = disks->rows().at(1);
        EXPECT_EQ(added->text(2), QStringLiteral("30.00"));
        onDialog<TfrmVMSettings_addDisk>([&](TfrmVMSettings_addDisk& a) {
            // 29 is below the current 30: refused before anything is sent, so SetDisksize stays at
            // one.
            a.edtDiskSize->setValue(29);
            click(a, "btnOK");
        });
        clickCell(added, 4);
        EXPECT_EQ(prompter.last().text, QStringLiteral("错误：硬盘容量不能调小！"));
        EXPECT_EQ(count("SetDisksize"), 1);
        // The optical drive's cell is no link.
        clickCell(disks->rows().at(2), 4);
        EXPECT_EQ(count("SetDisksize"), 1);

        // Delete it after Yes.
        disks->setCurrentItem(added);
        const QString addedName = added->text(0);
        EXPECT_TRUE(del->isEnabled());
        prompter.answer(platform::mrYes);
        click(dd, "btnDel");
        // The question names the disk being deleted.
        EXPECT_EQ(prompter.last().text, QStringLiteral("确定删除硬盘") + addedName + QStringLiteral("吗？"));
        EXPECT_EQ(logged("DeleteMediumDisk"),
                  (Fields{{"sessionid", value("AddDiskToVM", "sessionid")}, {"vmsip", "127.0.0.1"}, {"diskfilepath", path}}));
        EXPECT_EQ(disks->rows().size(), 2);
        click(dd, "btnCancel");
    }, [](TfrmVMSettings& dd) { return dd.findChild<QTabWidget*>("pcSettings")->isEnabled(); });
    // Runs the dialog for machine 3; closing with btnCancel makes ShowFor give 2.
    EXPECT_EQ(d.ShowFor(machine("3", "win10-dev", 4, 4096)), 2);
    // The server holds what was saved.
    const QJsonArray list = server->call("listvm", {{"sessionid", server->login("admin", "admin")}}).value("data").toArray();
    bool found = false;
    for (const auto& v : list)
        if (v.toObject().value("name").toString() == "devbox2")
            found = true;
    EXPECT_TRUE(found);
}

TEST_F(Provisioning, SharedFolderSetAndCleared)
{
    start();
    auto ctx = context();
    const QString host = server->host();
    // The dialog is run by ShowFor below for machine 1, win7-01.
    TfrmSharedFloderSettings d(*ctx);
    onDialog<TfrmSharedFloderSettings>([&](TfrmSharedFloderSettings& dd) {
        auto* edit = child<QLineEdit>(dd, "LE_vmsfloc");
        EXPECT_EQ(dd.windowTitle(), QStringLiteral("[win7-01]共享目录设置"));
        EXPECT_EQ(edit->text(), QString());
        onPicker([&](TfrmDirectoryTreeSelector& p) {
            QTreeWidget* tree = p.tree();
            QTreeWidgetItem* d = node(tree, nullptr, "D:");
            ASSERT_TRUE(openNode(tree, d));
            QTreeWidgetItem* shared = node(tree, d, "Shared");
            ASSERT_TRUE(openNode(tree, shared));
            QTreeWidgetItem* software = node(tree, shared, "Software");
            ASSERT_TRUE(openNode(tree, software));
            // A file in folder mode is listed but cannot be chosen.
            tree->setCurrentItem(node(tree, software, "setup.exe"));
            click(p, "BtnOK");
            EXPECT_EQ(prompter.last().text, QStringLiteral("所选不是目录，请选择一个目录。"));
            EXPECT_TRUE(p.isVisible());
            tree->setCurrentItem(software);
            click(p, "BtnOK");
        });
        click(dd, "spAdd");
        EXPECT_EQ(edit->text(), QStringLiteral("D:\\Shared\\Software"));
        // vmname carries the machine's id "1", not its name; name is the last part of the path.
        EXPECT_EQ(logged("FileShare"), (Fields{{"sessionid", value("FileShareGet", "sessionid")}, {"vmsip", "127.0.0.1"},
                                               {"vmname", "1"}, {"filepath", "D:\\Shared\\Software"}, {"name", "Software"}}));
        click(dd, "spRemove");
        EXPECT_EQ(names("FileShareRemove"), (QStringList{"sessionid", "vmsip", "vmname"}));
        // FileShareGet and FileShareRemove carry the server's host as vmsip, where FileShare
        // carries 127.0.0.1.
        EXPECT_EQ(value("FileShareRemove", "vmsip"), host);
        EXPECT_EQ(value("FileShareRemove", "vmname"), QStringLiteral("1"));
        // The share is read at opening and again after the removal, which empties the field.
        EXPECT_EQ(count("FileShareGet"), 2);
        EXPECT_EQ(edit->text(), QString());
        click(dd, "btnClose");
    }, [](TfrmSharedFloderSettings& dd) { return dd.findChild<QPushButton*>("spRemove")->isEnabled(); });
    // The machine is given with status "1".
    EXPECT_EQ(d.ShowFor(machine("1", "win7-01", 2, 2048, "1")), 2);
    EXPECT_EQ(names("FileShareGet"), (QStringList{"sessionid", "vmsip", "vmname"}));
    EXPECT_EQ(value("FileShareGet", "vmsip"), host);
}

TEST_F(Provisioning, PickerFiltersKeepsOneListingAtATimeAndOpensThousands)
{
    start();
    auto ctx = context();
    // ISO filter: other files are not listed, folders are.
    {
        // The ISO filter lists folders and ISO images only; vmsip is set before exec.
        TfrmDirectoryTreeSelector p(*ctx, DirectoryFilter::IsoImage);
        p.vmsip = "127.0.0.1";
        onPicker([&](TfrmDirectoryTreeSelector& dd) {
            QTreeWidget* tree = dd.tree();
            QTreeWidgetItem* c = node(tree, nullptr, "C:");
            ASSERT_TRUE(openNode(tree, c));
            // C: shows only its ISO folder; other files there are left out.
            EXPECT_EQ(texts(c), (QStringList{"ISO"}));
            QTreeWidgetItem* iso = node(tree, c, "ISO");
            ASSERT_TRUE(openNode(tree, iso));
            EXPECT_EQ(texts(iso), (QStringList{"win7_sp1_x86.iso", "old"}));
            // A second double-click while a listing runs is ignored.
            const int before = count("GetVMpath");
            // Set by hand as if a listing were running; the double-click handler must then send
            // nothing.
            dd.isGetingServerPath = true;
            tree->setCurrentItem(node(tree, iso, "old"));
            dd.TreeView1DblClick();
            EXPECT_EQ(count("GetVMpath"), before);
            dd.isGetingServerPath = false;
            // Opening by the arrow lists too.
            QTreeWidgetItem* old = node(tree, iso, "old");
            // Expanding by the arrow lists the folder too, with one request.
            old->setExpanded(true);
            EXPECT_EQ(texts(old), (QStringList{"xp.ISO"}));
            EXPECT_EQ(count("GetVMpath"), before + 1);
            dd.reject();
        });
        p.exec();
        // Rejected: no value was set.
        EXPECT_FALSE(p.isSetNewValue);
    }
    // A folder with 3000 entries opens whole and stays usable.
    {
        TfrmDirectoryTreeSelector p(*ctx, DirectoryFilter::Folder);
        p.vmsip = "127.0.0.1";
        // startPath opens the tree at D:\Many and makes that node current.
        p.startPath = "D:\\Many";
        onPicker([&](TfrmDirectoryTreeSelector& dd) {
            QTreeWidget* tree = dd.tree();
            ASSERT_TRUE(tree->currentItem());
            ASSERT_EQ(tree->currentItem()->text(0), QStringLiteral("Many"));
            QTreeWidgetItem* many = tree->currentItem();
            ASSERT_TRUE(openNode(tree, many));
            // All 3000 entries are listed, and the last one, d2999, can still be chosen.
            EXPECT_EQ(many->childCount(), 3000);
            tree->setCurrentItem(many->child(2999));
            click(dd, "BtnOK");
        });
        p.exec();
        EXPECT_TRUE(p.isSetNewValue);
        EXPECT_EQ(p.sSelectedPath, QStringLiteral("D:\\Many\\d2999"));
        EXPECT_EQ(p.sSelectedName, QStringLiteral("d2999"));
    }
    // File mode refuses a folder.
    {
        // In file mode a folder is refused with a prompt, and rejecting the picker leaves no
        // value.
        TfrmDirectoryTreeSelector p(*ctx, DirectoryFilter::AnyFile);
        p.vmsip = "127.0.0.1";
        onPicker([&](TfrmDirectoryTreeSelector& dd) {
            QTreeWidget* tree = dd.tree();
            tree->setCurrentItem(tree->topLevelItem(0));
            click(dd, "BtnOK");
            EXPECT_EQ(prompter.last().text, QStringLiteral("所选不是文件，请选择一个文件。"));
            EXPECT_EQ(prompter.last().caption, QStringLiteral("信息"));
            dd.reject();
        });
        p.exec();
        EXPECT_FALSE(p.isSetNewValue);
    }
}

} // namespace

namespace {

// The main window's commands reach the dialogs with the machine they were
// given for; a user who is not the administrator gets none of them.
TEST_P(ProvisioningOnEachServer, CommandsOpenTheDialogsForTheirMachine)
{
    start();
    auto ctx = context();
    // ConsoleCommands opens each dialog for the machine held in ctx->clicked.
    ConsoleCommands commands;
    ctx->clicked = machine("4", "xp-lab", 1, 1024);
    QString settingsTitle, shareTitle;
    onDialog<TfrmVMSettings>([&](TfrmVMSettings& d) {
        settingsTitle = d.windowTitle();
        click(d, "btnCancel");
    }, [](TfrmVMSettings& d) { return d.findChild<QTabWidget*>("pcSettings")->isEnabled(); });
    commands.Run(*ctx, TConsoleDialogs::Command::VMSettings);
    EXPECT_EQ(settingsTitle, QStringLiteral("设置计算机[xp-lab]"));
    // Closing the settings dialog leaves the context refreshed once.
    EXPECT_EQ(ctx->refreshes, 1);
    onDialog<TfrmSharedFloderSettings>([&](TfrmSharedFloderSettings& d) {
        shareTitle = d.windowTitle();
        click(d, "btnClose");
    }, [](TfrmSharedFloderSettings& d) { return d.findChild<QPushButton*>("spRemove")->isEnabled(); });
    commands.Run(*ctx, TConsoleDialogs::Command::SharedFolders);
    EXPECT_EQ(shareTitle, QStringLiteral("[xp-lab]共享目录设置"));
    // The shared-folder dialog asks for machine 4 by its id.
    EXPECT_EQ(value("FileShareGet", "vmname"), QStringLiteral("4"));

    // As user1, NewVM sends no capability check and VMSettings loads no disks: MediumGet stays at
    // the one from the administrator's run.
    ctx->services().setUser(QStringLiteral("user1"));
    commands.Run(*ctx, TConsoleDialogs::Command::NewVM);
    commands.Run(*ctx, TConsoleDialogs::Command::VMSettings);
    EXPECT_EQ(count("cancreatevm"), 0);
    EXPECT_EQ(count("MediumGet"), 1);
}

} // namespace
