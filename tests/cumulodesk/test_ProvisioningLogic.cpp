// What the provisioning dialogs decide without a window: the name check,
// the ISO step's checks in their order, the memory bar, template memory
// texts, the "updatevm" field list, the disk rows, and the readers of the
// server's listings, each with a table of hostile replies.

#include "FakeContext.h"
#include "ReplyFixture.h"

#include "cumulodesk/CreateVM.h"
#include "cumulodesk/DirectoryTreeSelector.h"
#include "common/ZTListView.h"
#include "cumulodesk/VMSettings.h"
#include "cumulodesk/VMSettings_addDisk.h"
#include "platform/ScriptedPrompter.h"

#include <QApplication>
#include <QHeaderView>
#include <QSpinBox>
#include <QTest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace {

// The format refusal that VMNameProblem is expected to return for every non-empty name that breaks
// the rule. The empty name gets its own shorter text instead.
const QString kFormat = QStringLiteral(
    "输入的新计算机名格式不对。标准名称可以含有字母(a-z, A-Z)、数字(0-9)和连字符(-)，但不能含有空格或句号(.)。\r\t注意：名称不能有汉字及其他非英文字符，名称可以不完全是数字。！");

// Wraps a data value in the server's success envelope, error "0" beside data, as compact JSON for
// the fixture to hand back as a reply body. The failure bodies below are written out by hand.
QByteArray ok(const QJsonValue& data)
{
    return QJsonDocument(QJsonObject{{"error", "0"}, {"data", data}}).toJson(QJsonDocument::Compact);
}

} // namespace

// Each name is decoded from UTF-8 first, so the byte escapes in the table reach VMNameProblem as
// the characters they encode. An empty expected problem means the name passes.
TEST(VMName, Table)
{
    struct Case { const char* name; QString problem; };
    const Case cases[] = {
        {"", QStringLiteral("计算机名不能为空！")},
        {"pc_01", {}},
        {"PC-01", {}},
        {"12345", {}},
        {"pc.01", kFormat},
        {"pc 01", kFormat},
        {"..", kFormat},
        {"a/b", kFormat},
        {"a\\b", kFormat},
        {"电脑", kFormat},
        {"caf\xc3\xa9", kFormat},   // above U+007F never passes
    };
    // Streaming the name makes a failing row identify itself in the output.
    for (const Case& c : cases)
        EXPECT_EQ(VMNameProblem(QString::fromUtf8(c.name)), c.problem) << c.name;
}

// Per these expectations, spaces around the text and one trailing M of either case are dropped
// before parsing. Any other suffix, a bare M, empty text, or a number too large to hold gives
// nullopt.
TEST(TemplateMemory, TrailingMIsDroppedOtherTextsAreRefused)
{
    EXPECT_EQ(TemplateMemoryMB("2048M"), 2048);
    EXPECT_EQ(TemplateMemoryMB("2048m"), 2048);
    EXPECT_EQ(TemplateMemoryMB(" 2048 "), 2048);
    EXPECT_EQ(TemplateMemoryMB("2048MB"), std::nullopt);
    EXPECT_EQ(TemplateMemoryMB("M"), std::nullopt);
    EXPECT_EQ(TemplateMemoryMB(""), std::nullopt);
    EXPECT_EQ(TemplateMemoryMB("99999999999999"), std::nullopt);
}

// Both functions take the host's total memory in MB. Totals of 4096 and -1 both give a maximum of
// 8196, while 32768 and 131072 are kept as the maximum. Spacing is 1024 for 4096 and 65536, and
// 2048 for 131072.
TEST(MemoryBar, MaximumAndTickSpacing)
{
    EXPECT_EQ(MemBarMaximum(4096), 8196);
    EXPECT_EQ(MemBarTickSpacing(4096), 1024);
    EXPECT_EQ(MemBarMaximum(32768), 32768);
    EXPECT_EQ(MemBarMaximum(131072), 131072);
    EXPECT_EQ(MemBarTickSpacing(131072), 2048);
    EXPECT_EQ(MemBarTickSpacing(65536), 1024);
    EXPECT_EQ(MemBarMaximum(-1), 8196);
}

// Starts from an input that passes every check, then each row changes one or two fields. The row's
// expected field shows which check must fire first.
TEST(IsoChecks, EachCheckInItsOrderWithItsField)
{
    IsoInput good;
    good.memPosition = 2048;
    good.iMemTotalSize = 4096;
    good.name = "iso-pc";
    good.familyChosen = good.versionChosen = true;
    // With recommendedRAM 512 and iMemTotalSize 4096, the allowed range is 512 to 4096, the bounds
    // quoted in memMsg.
    good.recommendedRAM = 512;
    // This value goes with the 25 GB minimum in the disk message: hdText "25" passes and "24"
    // fails, and "100" here is well above it.
    good.recommendedHDD = 25600;
    good.hdText = "100";
    good.isoPath = "C:\\ISO\\a.iso";
    EXPECT_EQ(CheckIsoInput(good).field, IsoProblem::None);

    struct Case {
        const char* what;
        std::function<void(IsoInput&)> change;
        IsoProblem::Field field;
        QString message;
    };
    // One text covers memory both too small and too large; its numbers come from the recommended
    // and total values above.
    const QString memMsg = QStringLiteral("错误：内存设置太小（必须介于512MB~4096MB之间）！");
    // Rows with two bad fields fix the order. "memory before name" expects Memory, so memory is
    // checked before the name. "no family" clears the version too yet expects Family.
    const Case cases[] = {
        {"below recommended", [](IsoInput& i) { i.memPosition = 511; }, IsoProblem::Memory, memMsg},
        {"above the host's total", [](IsoInput& i) { i.memPosition = 4097; }, IsoProblem::Memory, memMsg},
        {"memory before name", [](IsoInput& i) { i.memPosition = 8000; i.name.clear(); }, IsoProblem::Memory, memMsg},
        {"empty name", [](IsoInput& i) { i.name.clear(); }, IsoProblem::Name, QStringLiteral("错误：计算机名为空！")},
        {"no family", [](IsoInput& i) { i.familyChosen = false; i.versionChosen = false; }, IsoProblem::Family,
         QStringLiteral("错误：未选择操作系统类型！")},
        {"no version", [](IsoInput& i) { i.versionChosen = false; }, IsoProblem::Version,
         QStringLiteral("错误：未选择操作系统版本！")},
        {"disk too small", [](IsoInput& i) { i.hdText = "24"; }, IsoProblem::Disk,
         QStringLiteral("错误：硬盘设置太小！(最少25GB)")},
        {"disk not a number", [](IsoInput& i) { i.hdText = "abc"; }, IsoProblem::Disk,
         QStringLiteral("错误：硬盘设置太小！(最少25GB)")},
        {"no image", [](IsoInput& i) { i.isoPath.clear(); }, IsoProblem::Iso,
         QStringLiteral("错误：未设置光盘镜像文件！")},
    };
    // Each row works on its own copy of good, so one row's change never leaks into the next.
    for (const Case& c : cases) {
        IsoInput in = good;
        c.change(in);
        const IsoProblem p = CheckIsoInput(in);
        EXPECT_EQ(p.field, c.field) << c.what;
        EXPECT_EQ(p.message, c.message) << c.what;
    }
    // The bounds are inclusive: memPosition at 4096 and at 512 passes, and so does hdText "25".
    IsoInput edge = good;
    edge.memPosition = 4096;   // the bounds themselves pass
    EXPECT_EQ(CheckIsoInput(edge).field, IsoProblem::None);
    edge.memPosition = 512;
    edge.hdText = "25";
    EXPECT_EQ(CheckIsoInput(edge).field, IsoProblem::None);
}

// When name, cpu and mem all match, the list is empty. Otherwise vmsip and id lead, and each
// changed value follows in name, cpu, mem order.
TEST(UpdateVm, OnlyTheChangedValuesFollowVmsipAndId)
{
    const VmValues old{"pc1", 2, 2048};
    EXPECT_TRUE(UpdateVmFields("h", "7", old, {"pc1", 2, 2048}).isEmpty());
    // Spaces around the new name do not count as a change, while a change of letter case does, as
    // the PC1 row shows.
    EXPECT_TRUE(UpdateVmFields("h", "7", old, {" pc1 ", 2, 2048}).isEmpty());
    EXPECT_EQ(UpdateVmFields("h", "7", old, {"pc1", 2, 4096}), (QStringList{"vmsip=h", "id=7", "mem=4096"}));
    EXPECT_EQ(UpdateVmFields("h", "7", old, {"PC1", 3, 2048}), (QStringList{"vmsip=h", "id=7", "name=PC1", "cpu=3"}));
    EXPECT_EQ(UpdateVmFields("h", "7", old, {"pc2", 4, 1024}),
              (QStringList{"vmsip=h", "id=7", "name=pc2", "cpu=4", "mem=1024"}));
}

// Rows come out in the reply's order, not sorted by port.
TEST(Disks, RowsFromAReply)
{
    const QJsonArray data{
        QJsonObject{{"port", 0}, {"name", "a.vdi"}, {"logicalSize", "102809"}, {"type", "Normal"},
                    {"location", "D:\\VMs\\a\\a.vdi"}, {"size", 16106127360.0}},
        QJsonObject{{"port", 4}, {"name", ""}, {"logicalSize", "0"}, {"type", "DVD"}, {"location", ""}, {"size", 0}},
        QJsonObject{{"port", 1}, {"name", "b.vdi"}, {"logicalSize", "51200"}, {"type", "Normal"},
                    {"location", "D:\\VMs\\a\\b.vdi"}, {"size", 1073741824}},
    };
    const TArrDiskInfo disks = DisksFromData(data);
    ASSERT_EQ(disks.size(), 3);
    // logicalSize 102809 / 1024 = 100.399…, shown as "100.40". size 16106127360 / 1073741824 = 15,
    // shown as "15.00". Port 0 gets the system-disk mark after its type.
    EXPECT_EQ(DiskRowTexts(disks[0]), (QStringList{"a.vdi", "Normal(系统盘)", "100.40", "15.00", "修改"}));
    // A slot with no medium shows the placeholder as its name and dashes in the size and action
    // columns.
    EXPECT_EQ(DiskRowTexts(disks[1]), (QStringList{"没有盘片", "DVD", "-", "-", "-"}));
    EXPECT_EQ(DiskRowTexts(disks[2]), (QStringList{"b.vdi", "Normal", "50.00", "1.00", "修改"}));
    EXPECT_EQ(disks[2].location, "D:\\VMs\\a\\b.vdi");
    // CapacityCeilGB rounds the shown text up to whole GB: "100.40" gives 101, while "100.00"
    // stays 100.
    EXPECT_EQ(CapacityCeilGB("100.40"), 101);
    EXPECT_EQ(CapacityCeilGB("100.00"), 100);
}

// Every entry still yields one disk, even one that is not an object or has wrongly typed fields,
// so the count matches the reply's length.
TEST(Disks, HostileEntriesGiveHarmlessRows)
{
    const QJsonArray data{
        QJsonValue("not an object"),
        QJsonObject{{"port", "x"}, {"logicalSize", "1e400"}, {"size", -5}},
        QJsonObject{{"port", 1.5}, {"logicalSize", QJsonArray{}}, {"size", 1e300}},
        QJsonObject{{"logicalSize", "9223372036854775807"}},
    };
    const TArrDiskInfo disks = DisksFromData(data);
    ASSERT_EQ(disks.size(), 4);
    // A non-object entry and the overflowing "1e400" text both show as "0.00".
    EXPECT_EQ(disks[0].Size, "0.00");
    EXPECT_EQ(disks[1].Size, "0.00");
    // A fractional port is not read as a port and leaves the text empty.
    EXPECT_EQ(disks[2].port, "");
    for (const TDiskInfo& d : disks)
        EXPECT_EQ(DiskRowTexts(d).size(), 5);
    // A capacity too large for the prompt is held, never overflows.
    EXPECT_EQ(CapacityCeilGB(disks[3].Size), std::numeric_limits<int>::max());
    // Not-a-number, negative and infinite texts all give 0 rather than a capacity.
    EXPECT_EQ(CapacityCeilGB("nan"), 0);
    EXPECT_EQ(CapacityCeilGB("-3"), 0);
    EXPECT_EQ(CapacityCeilGB("inf"), 0);
}

// Data may be an object keyed by family, each value an array of types, or an array of such arrays.
// Both forms flatten into one list.
TEST(OSTypes, ObjectOrArrayOfFamiliesInReaderOrder)
{
    const QJsonObject win{{"familyId", "Windows"}, {"familyDescription", "Microsoft Windows"}, {"id", "Windows7"},
                          {"description", "Windows 7 (32 bit)"}, {"is64Bit", false}, {"recommendedRAM", 512},
                          {"recommendedHDD", 25600}, {"supported", 1}};
    const QJsonObject lin{{"familyId", "Linux"}, {"familyDescription", "Linux"}, {"id", "Debian_64"},
                          {"description", "Debian (64 bit)"}, {"is64Bit", true}, {"recommendedRAM", 1024},
                          {"recommendedHDD", 8192}, {"supported", 1}};
    const TArrOSType a = OSTypesFromData(QJsonObject{{"Windows", QJsonArray{win}}, {"Linux", QJsonArray{lin}}});
    ASSERT_EQ(a.size(), 2);
    EXPECT_EQ(a[0].id, "Debian_64");   // the reader enumerates keys in sorted order
    EXPECT_TRUE(a[0].is64Bit);
    // a[1] is the Windows entry, after Linux in key order, with its numeric fields read as
    // integers.
    EXPECT_EQ(a[1].recommendedHDD, 25600);
    // The array form keeps the array's own order, so Windows comes first here.
    const TArrOSType b = OSTypesFromData(QJsonArray{QJsonArray{win}, QJsonArray{lin}});
    ASSERT_EQ(b.size(), 2);
    EXPECT_EQ(b[0].id, "Windows7");
}

TEST(OSTypes, HostileReplies)
{
    // A plain value, and a family whose value is not an array, both yield no types.
    EXPECT_TRUE(OSTypesFromData(QJsonValue("x")).isEmpty());
    EXPECT_TRUE(OSTypesFromData(QJsonObject{{"a", "not an array"}}).isEmpty());
    const TArrOSType odd = OSTypesFromData(QJsonObject{
        {"a", QJsonArray{QJsonValue(5), QJsonObject{{"recommendedRAM", "lots"}, {"recommendedHDD", 1e20},
                                                    {"description", QJsonObject{}}}}}});
    // Even the number entry yields a type, so the count is two. Wrongly typed fields fall back to
    // 0 or empty, and 1e20 is too large to be kept.
    ASSERT_EQ(odd.size(), 2);
    EXPECT_EQ(odd[1].recommendedRAM, 0);
    EXPECT_EQ(odd[1].recommendedHDD, 0);
    EXPECT_EQ(odd[1].description, "");
    // 20000 entries in one family are cut to 10000.
    QJsonArray many;
    for (int i = 0; i < 20000; ++i)
        many.append(QJsonObject{{"id", QString::number(i)}});
    EXPECT_EQ(OSTypesFromData(QJsonObject{{"a", many}}).size(), 10000);
}

TEST(Templates, ElementsAndHostileReplies)
{
    // An element pairs a path with an array whose first, second and fourth items become OS, Name
    // and Memory.
    const QJsonArray element{"D:\\Templates\\w.ova", QJsonArray{"Windows 7 (32 bit)", "w", "1", "2048M"}};
    const TArrComputerInfo t = ComputerInfosFromData(QJsonArray{element});
    ASSERT_EQ(t.size(), 1);
    EXPECT_EQ(t[0].Name, "w");
    EXPECT_EQ(t[0].OS, "Windows 7 (32 bit)");
    EXPECT_EQ(t[0].Memory, "2048M");
    // ovaPath holds the whole element re-encoded as compact JSON, not only the path at its start.
    EXPECT_EQ(t[0].ovaPath, QString::fromUtf8(QJsonDocument(element).toJson(QJsonDocument::Compact)));

    // An object in place of an array yields no templates.
    EXPECT_TRUE(ComputerInfosFromData(QJsonObject{}).isEmpty());
    // A number, an empty array and a too-short array each still give one entry, with an empty
    // name.
    const TArrComputerInfo odd = ComputerInfosFromData(QJsonArray{5, QJsonArray{}, QJsonArray{"p", "q"}});
    ASSERT_EQ(odd.size(), 3);
    for (const TComputerInfo& c : odd)
        EXPECT_TRUE(c.Name.isEmpty());
}

TEST(PickerFilter, ExtensionsAndWhatIsListed)
{
    // A bare separator gives an empty extension, which EntryListed treats as folder mode. "*.*"
    // gives "*", which lists every file; otherwise the text after "*." is kept.
    EXPECT_EQ(FilterExtension("/"), "");
    EXPECT_EQ(FilterExtension("\\"), "");
    EXPECT_EQ(FilterExtension("*.*"), "*");
    EXPECT_EQ(FilterExtension("*.iso"), "iso");
    const QString iso = FilterExtension("*.iso");
    // The extension match ignores letter case.
    EXPECT_TRUE(EntryListed({"a.ISO", false}, iso));
    EXPECT_TRUE(EntryListed({"a.iso", false}, iso));
    EXPECT_FALSE(EntryListed({"a.img", false}, iso));
    EXPECT_TRUE(EntryListed({"folder.img", true}, iso));   // folders never filtered
    EXPECT_TRUE(EntryListed({"a.txt", false}, "*"));
    EXPECT_TRUE(EntryListed({"a.txt", false}, ""));        // folder mode lists files too
    // A name of only spaces is dropped even though it is a folder, so blank names are refused
    // before the folder rule applies.
    EXPECT_FALSE(EntryListed({"  ", true}, ""));
}

TEST(PickerNames, NamesThatWouldChangeThePathAreNotListed)
{
    // top marks a top-level entry, where drive names such as "C:\\" are allowed. Below it, any
    // separator, "." or ".." makes the name unusable.
    struct Case { const char* name; bool top; bool usable; };
    const Case cases[] = {
        {"C:", true, true}, {"C:\\", true, true}, {"D:/", true, true}, {"VMs", false, true},
        {"a.iso", false, true}, {"..", false, false}, {".", false, false}, {"..\\..\\etc", false, false},
        {"a/b", false, false}, {"a\\b", false, false}, {"C:\\", false, false}, {"\\", true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EntryNameUsable(QString::fromUtf8(c.name), c.top), c.usable) << c.name << " top=" << c.top;
}

// Members are built in declaration order, so fx exists before ctx is built from fx.host(). Each
// test gets a fresh fixture and context.
class PickerReplies : public ::testing::Test {
protected:
    PickerReplies() : ctx(fx.host()) {}
    ReplyFixture fx;
    FakeContext ctx;
    platform::ScriptedPrompter prompter;
};

// A listing is refused when data is missing, is not an array, or fails to parse, when the status
// fails, or when error is non-zero. Any array is accepted, and one longer than 20000 entries is
// cut to 20000.
TEST_F(PickerReplies, HostileListingsAreRefusedOrCut)
{
    struct Case {
        const char* what;
        QByteArray body;
        int status;
        std::optional<int> entries;   // nullopt: no listing
    };
    // 30000 folder entries, more than the 20000 that the huge row expects to be kept.
    QJsonArray huge;
    for (int i = 0; i < 30000; ++i)
        huge.append(QJsonObject{{"path", QStringLiteral("d%1").arg(i)}, {"type", 0}});
    const Case cases[] = {
        {"no data", R"({"error":"0"})", 200, std::nullopt},
        {"data is an object", R"({"error":"0","data":{"path":"x"}})", 200, std::nullopt},
        {"broken JSON", R"({"error":"0","data":[)", 200, std::nullopt},
        {"server error", "", 500, std::nullopt},
        {"refusal", R"({"error":"2","errordesc":"no"})", 200, std::nullopt},
        {"odd entries", R"({"error":"0","data":[1,null,{"path":5,"type":"0"},{"path":"a","type":"x"}]})", 200, 4},
        {"huge listing", ok(huge), 200, 20000},
    };
    for (const Case& c : cases) {
        // Each row replaces the GetVMpath reply before its call.
        fx.reply("GetVMpath", c.body, c.status);
        const auto got = GetServerEntries(ctx.services(), "h", "C:");
        ASSERT_EQ(got.has_value(), c.entries.has_value()) << c.what;
        if (got)
            EXPECT_EQ(got->size(), *c.entries) << c.what;
    }
    // type 0, as a number or as the text "0", marks a folder; 1 marks a file.
    fx.reply("GetVMpath", R"({"error":"0","data":[{"path":"x","type":"0"},{"path":"y","type":0},{"path":"z","type":1}]})");
    const auto kinds = GetServerEntries(ctx.services(), "h", "");
    ASSERT_TRUE(kinds);
    EXPECT_TRUE((*kinds)[0].isDir);
    EXPECT_TRUE((*kinds)[1].isDir);
    EXPECT_FALSE((*kinds)[2].isDir);
    // An empty path is still sent, as an empty filepath after the session and host.
    EXPECT_EQ(fx.requests.last().body, "sessionid=S1&vmsip=h&filepath=");
}

// Closing the picker, or its window going away, while a folder's listing
// is still on its way: nothing is chosen, nothing crashes, and the busy
// cursor is gone afterwards.
TEST_F(PickerReplies, ClosingOrDeletingWhileAListingRunsIsSafe)
{
    // Runs once closing the picker with reject and once deleting it outright.
    for (const bool deleteIt : {false, true}) {
        // The first listing has one folder, the top-level item that the poll waits for.
        fx.reply("GetVMpath", ok(QJsonArray{QJsonObject{{"path", "C:"}, {"type", 0}}}));
        bool held = false;
        // QPointer becomes null once the picker is deleted, so both handlers can test it
        // afterwards.
        QPointer<TfrmDirectoryTreeSelector> picker;
        // A timer does not fire again while its own handler waits, so the
        // close comes from a second one.
        QTimer poll, closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            // Waits until exactly one reply is held, meaning the double-click's listing is in
            // flight.
            if (!picker || fx.heldCount() != 1)
                return;
            closer.stop();
            if (deleteIt)
                delete picker.data();
            else
                picker->reject();
            // The held reply is released only after the close or delete, so the listing lands on a
            // picker that is closed or gone.
            fx.release();
        });
        QObject::connect(&poll, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<TfrmDirectoryTreeSelector*>(w); d && d->isVisible())
                    picker = d;
            // Waits until the picker is shown, its first listing has filled one top-level item,
            // and no listing is running.
            if (!picker || held || picker->tree()->topLevelItemCount() != 1 || picker->isGetingServerPath)
                return;
            held = true;
            poll.stop();
            // Holding the next GetVMpath reply keeps the double-click's listing open until the
            // closer releases it.
            fx.hold("GetVMpath", ok(QJsonArray{QJsonObject{{"path", "ISO"}, {"type", 0}}}));
            picker->tree()->setCurrentItem(picker->tree()->topLevelItem(0));
            closer.start(10);
            picker->TreeView1DblClick();   // returns once the held reply came
        });
        poll.start(10);
        // Choose runs the dialog until it ends; both timers fire inside it.
        const auto choice = TfrmDirectoryTreeSelector::Choose(ctx, "h", DirectoryFilter::Folder);
        poll.stop();
        EXPECT_TRUE(held) << deleteIt;
        EXPECT_FALSE(choice.has_value()) << deleteIt;
        // A cursor left set here would mean the busy cursor outlived the interrupted listing.
        EXPECT_EQ(QApplication::overrideCursor(), nullptr) << deleteIt;
    }
}

namespace {

// The disk operations of the settings dialog when the server fails them:
// each says what failed in its own words and sends nothing further.
TEST(DiskFailures, EachOperationSaysWhatFailed)
{
    // Port 0 is the system disk; port 1 is the disk that the enlarge and delete rows target.
    const QJsonArray disks{
        QJsonObject{{"port", 0}, {"name", "a.vdi"}, {"logicalSize", "102809"}, {"type", "Normal"},
                    {"location", "D:\\VMs\\a\\a.vdi"}, {"size", 16106127360.0}},
        QJsonObject{{"port", 1}, {"name", "b.vdi"}, {"logicalSize", "51200"}, {"type", "Normal"},
                    {"location", "D:\\VMs\\a\\b.vdi"}, {"size", 1073741824}},
    };
    // A failure reply whose errordesc is expected at the end of the add, enlarge and delete
    // messages.
    const QByteArray handedBack = R"({"error":"9001","errordesc":"磁盘正在使用"})";
    enum class Act { Add, Enlarge, Delete, DeleteSystem };
    struct Case {
        const char* what;
        Act act;
        QList<QPair<QString, QByteArray>> replies;
        QString caption, text;
        QStringList sent;   // methods after the listing, in order
    };
    // Add needs both diskfilepath and diskport in its first reply; lacking either, it stops after
    // AddMediumDisk. Deleting port 0's disk is refused before any request.
    const Case cases[] = {
        {"add: no disk file in the reply", Act::Add, {{"AddMediumDisk", ok(QJsonObject{})}},
         "错误", "添加硬盘失败：服务器没有返回硬盘文件", {"AddMediumDisk"}},
        {"add: no slot in the reply", Act::Add, {{"AddMediumDisk", ok(QJsonObject{{"diskfilepath", "D:\\n.vdi"}})}},
         "错误", "添加硬盘失败：服务器没有返回硬盘文件", {"AddMediumDisk"}},
        {"add: attaching refused", Act::Add,
         {{"AddMediumDisk", ok(QJsonObject{{"diskfilepath", "D:\\n.vdi"}, {"diskport", 2}})}, {"AddDiskToVM", handedBack}},
         "错误", "添加硬盘失败：磁盘正在使用", {"AddMediumDisk", "AddDiskToVM"}},
        {"enlarge refused", Act::Enlarge, {{"SetDisksize", handedBack}},
         "出现错误", "错误：磁盘正在使用", {"SetDisksize"}},
        {"delete refused", Act::Delete, {{"DeleteMediumDisk", handedBack}},
         "错误", "删除硬盘失败：磁盘正在使用", {"DeleteMediumDisk"}},
        {"the system disk", Act::DeleteSystem, {}, "错误", "错误:不能删除C盘。", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Prompter, fixture and context are fresh for each row, so prompts and requests never
        // carry over between rows.
        platform::ScriptedPrompter prompter;
        ReplyFixture fx;
        fx.reply("MediumGet", ok(disks));
        for (const auto& [method, body] : c.replies)
            fx.reply(method, body);
        FakeContext ctx(fx.host());
        TfrmVMSettings d(ctx);
        // Pre-answers yes so that the delete confirmation goes on to send its request.
        prompter.answer(platform::mrYes);   // the deletion's question
        bool loaded = false;
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            // Acts only once the listing is shown: the list is enabled and both disk rows are
            // present.
            if (!d.isVisible() || !d.diskList()->isEnabled() || d.diskList()->rows().size() != 2)
                return;
            // The size prompt of "添加硬盘" and of a capacity link: 60 GB.
            QTimer sizeDriver;
            // Answers any visible size prompt with 60 and accepts it, firing while the action
            // below waits on that prompt.
            QObject::connect(&sizeDriver, &QTimer::timeout, [&] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* a = qobject_cast<TfrmVMSettings_addDisk*>(w); a && a->isVisible()) {
                        a->edtDiskSize->setValue(60);
                        a->accept();
                    }
            });
            sizeDriver.start(10);
            // The driver is stopped before acting, so events processed during the action's prompts
            // cannot run it a second time.
            driver.stop();
            loaded = true;
            TZTListView* list = d.diskList();
            switch (c.act) {
            case Act::Add:
                d.btnAddClick();
                break;
            case Act::Enlarge: {
                // Clicks the centre of column 4 on the second row, the capacity link that opens
                // the size prompt.
                QRect r = list->visualItemRect(list->rows().at(1));
                r.setLeft(list->header()->sectionViewportPosition(4));
                r.setWidth(list->header()->sectionSize(4));
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
                break;
            }
            case Act::Delete:
                list->rows().at(1)->setCheckState(0, Qt::Checked);
                d.btnDelClick();
                break;
            case Act::DeleteSystem:
                list->rows().at(0)->setCheckState(0, Qt::Checked);
                d.btnDelClick();
                break;
            }
            // Closing the settings dialog lets ShowFor return.
            d.reject();
        });
        driver.start(10);
        d.ShowFor(Machine::fromProperties(QStringList{"name=a", "id=1", "vmsip=127.0.0.1", "status=0", "cpu=1",
                                                      "mem=1024", "os=Windows 7 (32 bit)"}));
        // If loaded is false, the listing never appeared and no action ran.
        ASSERT_TRUE(loaded);
        ASSERT_FALSE(prompter.prompts.isEmpty());
        EXPECT_EQ(prompter.last().caption, c.caption);
        EXPECT_EQ(prompter.last().text, c.text);
        // MediumGet is left out, so only requests after the listing count. For the system disk, an
        // empty list shows that nothing was sent.
        QStringList sent;
        for (const auto& r : fx.requests)
            if (r.method != QLatin1String("MediumGet"))
                sent << r.method;
        EXPECT_EQ(sent, c.sent);
    }
}

} // namespace
