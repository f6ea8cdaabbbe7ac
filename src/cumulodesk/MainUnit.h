#pragma once
// The console's main window: the logged-in user's machines in one checkbox
// list with power state, desktop links, hardware figures and latest backup,
// a status bar with user, server and the server's totals, the buttons and
// menus of the operations, and the timer that keeps the list current.

#include "cumulodesk/ComputerList.h"
#include "cumulodesk/ConsoleDialogs.h"
#include "common/ZTListView.h"
#include "cumulodesk/LoginUnit.h"
#include "cumulodesk/RefreshVMListThread.h"

#include <QMainWindow>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>

class QLabel;
class QMenu;
class QAction;
class QPushButton;
class QStatusBar;
class QTimer;
class TZTListView;
class TVoltariServices;
namespace platform { class IniFile; }

class TfrmMain : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int PanelCount = 9;
    static constexpr int StatusPanel = 8;

    explicit TfrmMain(QWidget* parent = nullptr);
    ~TfrmMain() override;

    // Start-up: folders, settings file, call layer, login dialog, then the
    // list. False when the login was not completed (the program ends).
    // Throws platform::Error when the application-data folder cannot be made.
    bool Startup();

    // The status-message panel.
    void SetStatusText(const QString& text);
    QString PanelText(int index) const;
    void SetPanelText(int index, const QString& text);

    // Brings the rows up to date with the server's list, keeping their order
    // and check marks (as a refresh pass does); new machines are appended.
    void LoadComputers();
    // Without saved widths, each column as wide as its caption and texts;
    // after a refresh pass they only grow.
    void FitColumns(bool widenOnly = false);
    bool HasCheckedComputer() const;
    void SaveColumnWidths(int column);
    // <0, 0, >0 for the rows' texts in column (without the direction applied).
    int CompareRows(const QTreeWidgetItem* a, const QTreeWidgetItem* b, int column) const;
    void ColumnClick(int column);
    // A load has its list reply and is turning it into rows (off this thread).
    bool fillingList() const { return fillingList_ > 0; }
    // A header click's order is being worked out (off this thread).
    bool sorting() const { return sorting_; }
    void GetHostDetails();
    void GetHostFreeMemory();
    void HandleSessionTimeout(TVoltariServices* sender);
    void RefreshThreadDone();

    // Installs other dialogs (not owned; tests); null goes back to the console's own.
    void setDialogs(TConsoleDialogs* dialogs) { dialogs_ = dialogs; }
    TConsoleDialogs& dialogs() { return dialogs_ ? *dialogs_ : *ownDialogs_; }
    // What the dialogs get of this window.
    ConsoleContext& context() { return *context_; }
    // The checked rows, in list order.
    QList<Machine> CheckedMachines() const;

    TVoltariServices& services() { return *FServices; }
    platform::IniFile& settings() { return *FIni; }
    TZTListView* list() const { return lvComputers; }
    bool IsAdmin() const;
    int sortColumn() const { return FSortColumn; }
    bool sortAscending() const { return FSortAscending; }
    ComputerPropertiesPtr menuTarget() const { return FMenuTarget; }
    TRefreshVMListThread* refreshThread() const { return refreshVMListThread.data(); }
    // Set when the program has come to its end (login cancelled, window closed).
    bool ended() const { return ended_; }
    // The login dialog currently shown (start-up or re-login), else null.
    TfrmLogin* loginDialog() const { return loginDialog_.data(); }

    int iMemTotalSize = -1;
    int iCpuCount = 0;
    int PowerOnComputerNumOneTime = 5;
    int PowerOnComputerWaitSeconeds = 90;
    Qt::MouseButton ActivedMouseButton = Qt::NoButton;
    QString AppDataDir;

    // GUI-thread time of the last completed refresh pass, in nanoseconds:
    // the snapshot, every step the worker had applied, and the end handler.
    qint64 lastPassGuiNanos = 0;
    int passesDone = 0;
    // Steps the last pass had the user-interface thread run.
    int lastPassGuiSteps = 0;
    // Passes whose reply was the one the last quiet pass had already compared.
    int passesUnchanged = 0;
    // Passes that parsed only the machines whose bytes had changed.
    int passesPartial = 0;

    // Ends processes by executable name; tests put a recorder here so that
    // nothing else on the machine is touched.
    std::function<void(const QString&)> EndProcesses;
    // How the window comes up right after the login, before its first
    // replies: maximised; tests show it plain.
    std::function<void()> ShowWindow;

public slots:
    // One refresh pass (the timer's handler).
    void tmRefreshTimer();

signals:
    void programEnded();
    void refreshPassDone();

protected:
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void lvComputersMouseDown(Qt::MouseButton button, const QPoint& pos);
    void lvComputersClick(const QPoint& pos);

private:
    void buildUi();
    // LoadComputers; with clickColumn >= 0 the rows are then sorted as a
    // click on that header sorts them (worked out with the rows when the
    // list was empty).
    void loadComputers(int clickColumn);
    // A header click; rowsInOrder: the rows are in its order already.
    void columnClick(int column, bool rowsInOrder);
    // Puts the rows in the order of the sort column and direction; until
    // they are, clicks only change what it is (see sortGeneration_).
    void sortRows();
    int sortState() const { return FSortColumn * 2 + int(FSortAscending); }
    // A pass filled the empty list: columns fitted, the sort as the pass was told.
    void filledByPass();
    // Shows the window and fills it; false when it was closed meanwhile.
    bool SetupAfterLogin();
    // The status line says what the window waits for (empty: nothing).
    void waitingFor(const QString& what);
    // Administrator-only buttons and the "操作项" column for the session user.
    void ApplyUserControls();
    bool RunLogin(bool sessionTimeout);
    void command(TConsoleDialogs::Command c, const ComputerPropertiesPtr& target = nullptr);
    class Context;
    friend class Context;
    TZTListView::CellStyle drawCell(const QTreeWidgetItem* item, int column) const;
    bool isLinkCell(const QTreeWidgetItem* item, int column) const;
    void endProgram();

    std::unique_ptr<platform::IniFile> FIni;
    std::unique_ptr<TVoltariServices> FServices;
    std::unique_ptr<TConsoleDialogs> ownDialogs_;
    TConsoleDialogs* dialogs_ = nullptr;
    std::unique_ptr<ConsoleContext> context_;
    // The machine of the command being run (a link or menu click), else null.
    ComputerPropertiesPtr FClicked;

    TZTListView* lvComputers = nullptr;
    QStatusBar* sbar = nullptr;
    QList<QLabel*> panels_;
    QTimer* tmRefresh = nullptr;
    QPushButton* btnPowerOn = nullptr;
    QPushButton* btnPowerOff = nullptr;
    QPushButton* btnShutdown = nullptr;
    QPushButton* btnReset = nullptr;
    QPushButton* btnCreateVM = nullptr;
    QPushButton* btnUM = nullptr;
    QPushButton* btnSystemSet = nullptr;
    QPushButton* btnClose = nullptr;
    QMenu* pmComputer = nullptr;
    QMenu* pmComputerOpt = nullptr;
    QMenu* pmVMMgt = nullptr;
    QAction* miVMSettings = nullptr;

    int FSortColumn = 0;
    bool FSortAscending = false;
    // Counts the clicks on a header; a sort whose count is no longer the
    // latest is thrown away.
    quint64 sortGeneration_ = 0;
    bool sorting_ = false;
    // The sort state when the running pass started, and whether its rows
    // were sorted for the first load's click.
    int passSortState_ = 0;
    bool passFirstClick_ = false;
    ComputerPropertiesPtr FMenuTarget;
    QPointer<TRefreshVMListThread> refreshVMListThread;
    QPointer<TfrmLogin> loginDialog_;
    qint64 passSnapshotNanos_ = 0;
    // The last pass that changed no row: its reply's digest and the rows it saw.
    QByteArray quietDigest_;
    QList<TRefreshVMListThread::SnapshotEntry> quietRows_;
    TRefreshVMListThread::ReplyShape lastShape_;
    QString waitingText_;
    // Every load and the close count up: a load that sees it change stops.
    std::atomic<quint64> loadGeneration_{0};
    int fillingList_ = 0;
    // Whether the rows' texts were made for the administrator.
    bool rowsAdmin_ = false;
    bool setUpDone_ = false;
    bool closed_ = false;
    bool ended_ = false;
    bool reloggingIn_ = false;
};
