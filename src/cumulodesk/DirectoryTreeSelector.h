#pragma once
// Picks a folder or a file in the file system of a server host, browsing it
// through the management server one level at a time: a folder's entries are
// asked for only when the user opens it (double-click or the expand arrow).
//
// Typical use:
//     if (auto c = TfrmDirectoryTreeSelector::Choose(ctx, vmsip, DirectoryFilter::Folder,
//                                                    QStringLiteral("请选择虚拟机存放目录"), currentPath))
//         use(c->path);

#include "cumulodesk/ConsoleContext.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <optional>

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class TVoltariServices;

// The picker's filter texts: a folder, any file, or files with an extension.
namespace DirectoryFilter {
inline const QString Folder = QStringLiteral("/");
inline const QString AnyFile = QStringLiteral("*.*");
inline const QString IsoImage = QStringLiteral("*.iso");
}

// One entry of a listing.
struct TDirAndFile {
    QString Node;    // the entry's own name as the server gives it
    bool isDir = false;
};
using TArrDirAndFile = QList<TDirAndFile>;

// "GetVMpath" for path on host vmsip (empty path: the top level). Nothing
// when the request failed or the reply carries no "data" array.
std::optional<TArrDirAndFile> GetServerEntries(TVoltariServices& s, const QString& vmsip, const QString& path);

// The extension a filter admits, without its dot: "iso" for "*.iso", "*"
// for "*.*", empty for the folder filters.
QString FilterExtension(const QString& filter);
// Whether an entry is listed under a filter extension (folders always are).
bool EntryListed(const TDirAndFile& e, const QString& flterExtName);
// Whether an entry's name is one the picker can put into a path: a name that
// would change what the joined path points to ("..", separators) is not.
// Top-level entries may end in a separator ("C:\").
bool EntryNameUsable(const QString& name, bool topLevel);

struct DirectoryChoice {
    QString path;   // nodes joined with "\" from the top level
    QString name;   // the chosen node's own text
};

class TfrmDirectoryTreeSelector : public QDialog {
    Q_OBJECT
public:
    static constexpr int FolderImage = 3;
    static constexpr int FileImage = 4;

    TfrmDirectoryTreeSelector(ConsoleContext& ctx, const QString& filter, QWidget* parent = nullptr);

    // Shows a picker modally over host vmsip; the chosen node, or nothing when
    // the user cancelled. startPath (optional) is opened and selected first.
    static std::optional<DirectoryChoice> Choose(ConsoleContext& ctx, const QString& vmsip, const QString& filter,
                                                 const QString& caption = {}, const QString& startPath = {},
                                                 QWidget* parent = nullptr);

    QString ExtendFilterName;
    QString flterExtName;
    bool isGetingServerPath = false;
    QString vmsip;
    // Opened and selected when shown, level by level, as far as it exists.
    QString startPath;
    QString sSelectedPath;
    QString sSelectedName;
    bool isSetNewValue = false;

    // The path of a node: the texts of its ancestors and itself joined with "\".
    static QString NodePath(const QTreeWidgetItem* node);
    // FolderImage or FileImage.
    static int NodeImage(const QTreeWidgetItem* node);
    QTreeWidget* tree() const { return TreeView1; }

public slots:
    void TreeView1DblClick();
    void BtnOKClick();

protected:
    void showEvent(QShowEvent* e) override;

private:
    // Lists node's folder (null: the top level) and fills it; false when
    // nothing came back. A busy cursor shows meanwhile.
    bool LoadLevel(QTreeWidgetItem* node);
    void FillTree(QTreeWidgetItem* node, const TArrDirAndFile& entries);
    void OpenStartPath();
    void itemExpanded(QTreeWidgetItem* item);

    ConsoleContext& ctx_;
    QTreeWidget* TreeView1;
    QPushButton* BtnOK;
    QPushButton* BtnCancel;
};
