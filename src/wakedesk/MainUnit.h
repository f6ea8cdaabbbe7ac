/*
 * Declares the main window with its lists, file paths, widgets and column numbers public so that
 * slots and callers can reach them; the outcome of start-up is exposed through created() and
 * createError().
 */
#pragma once
#include "platform/TextFile.h"

#include <QStringList>
#include <QWidget>

class QMenu;
class QAction;
class QPushButton;
class QTabWidget;
class QTreeWidgetItem;
class TZTListView;
class TfrmComputer;

// Main window of the wake-and-connect tool: the computer list, wake-up and
// Remote Desktop.
class TfrmMain : public QWidget {
    Q_OBJECT
public:
    explicit TfrmMain(QWidget* parent = nullptr);

    // False when the data folder could not be created (the program ends).
    bool created() const { return created_; }
    QString createError() const { return createError_; }

    // Parallel lists: macs[i] is the MAC of computers[i], and an empty string means that computer
    // has none.
    QStringList computers;
    QStringList macs;
    QString appDataDir;
    QString computersFilename;
    QString macsFilename;

    TZTListView* lvComputers;
    QPushButton* btnAdd;
    QPushButton* btnDel;
    QPushButton* btnEdit;
    QPushButton* btnPower;
    QPushButton* Button6;
    QMenu* pmComputers;
    QAction* miSelectAll;
    QAction* MenuItem2;
    TfrmComputer* frmComputer;

    // Column indexes in the order AddColumn adds them in the constructor.
    static constexpr int colName = 0;
    static constexpr int colMac = 1;
    static constexpr int colAction = 2;

public slots:
    void Load();
    bool Save();
    void btnAddClick();
    void btnDelClick();
    void btnEditClick();
    void btnPowerClick();
    void Button6Click();
    void lvComputersClick(const QPoint& pos);
    void lvComputersDblClick();
    void lvComputersMouseDown(Qt::MouseButton button, const QPoint& pos);
    void miSelectAllClick();
    void MenuItem2Click();

private:
    bool FormCreate();
    QTreeWidgetItem* selectedRow() const;

    bool created_ = false;
    QString createError_;
    // Encodings detected when the two files were read, used again when writing them.
    platform::TextEncoding hostsEncoding_;
    platform::TextEncoding macsEncoding_;
};
