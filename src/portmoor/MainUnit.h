#pragma once
// The port client's main window: the computers behind the box with their
// power state, power commands, and the links that open a computer's Remote
// Desktop, sync desktop or port list through the login's connection mode.

#include "common/ZTListView.h"
#include "portmoor/PortContext.h"

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QMenu;
class QPushButton;
class QStatusBar;
class QTimer;
#include "portmoor/LoginUnit.h"

struct TComputer {
    qint32 id = 0;
    qint32 rdpport = 0;
    qint32 vncport = 0;
};

namespace pcols {
enum : int { Name = 0, Ip = 1, Power = 2, Rdp = 3, Sync = 4, Ports = 5 };
}

class TfrmMain : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int MinWidth = 829;
    static constexpr int MinHeight = 516;

    explicit TfrmMain(QWidget* parent = nullptr);
    ~TfrmMain() override;

    // Folders, settings, call layer, login, list. False when the login was
    // abandoned (the program ends). Throws platform::Error when the
    // application-data folder cannot be made.
    bool Startup();

    void RefreshComputers();
    void SaveColumnWidths();
    void ColumnClick(int column);
    void HandleSessionTimeout(TVoltariServices* sender);
    void SetStatusText(const QString& text);
    QString PanelText(int index) const;
    int PanelCount() const;
    int StatusPanel() const { return statusPanel_; }
    // Writes the Remote Desktop file for target ("host:port") and starts the client.
    void StartRdp(qint32 computerId, const QString& target);
    // A click on column of row (what a mouse click on the cell does).
    void OpenCell(int row, int column);

    TPortContext& context() { return *ctx_; }
    TZTListView* list() const { return lvComputers; }
    const TComputer* ComputerOf(const QTreeWidgetItem* item) const;
    TfrmLogin* loginDialog() const { return loginDialog_.data(); }
    bool ended() const { return ended_; }
    int sortColumn() const { return FSortColumn; }
    bool sortAscending() const { return FSortAscending; }

    // Ends processes by executable name at start; tests put a recorder here.
    std::function<void(const QString&)> EndProcesses;
    // The port check before a desktop opens; tests may replace it.
    std::function<bool(const QString& host, const QString& port)> CheckPortFn;
    // Called with each new login dialog before it is shown (tests).
    static std::function<void(TfrmLogin&)> OnLoginDialog;

public slots:
    void tmRefreshTimer();
    void btnRefreshClick();

signals:
    void programEnded();

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void buildUi();
    bool RunLogin(bool sessionTimeout);
    void AfterLogin();
    void SetPanelText(int index, const QString& text);
    void InsertCloudPanels(const QString& host);
    void Power(QPushButton* button, const QString& method, const QString& question, const QString& done,
               bool lastToFirst);
    void OpenDesktop(QTreeWidgetItem* item, bool rdp);
    void ShowPorts(QTreeWidgetItem* item);
    // host:port of a computer's port in the current mode; false when the
    // reason has been shown (or nothing is to be done).
    bool ForwardOf(const TComputer& c, const QString& cport, const QString& missingText, QString* host,
                   QString* port);
    void endProgram();

    std::unique_ptr<TPortContext> ctx_;
    std::vector<std::unique_ptr<TComputer>> computerList;
    TZTListView* lvComputers = nullptr;
    QStatusBar* sbar = nullptr;
    QList<QLabel*> panels_;
    int statusPanel_ = 6;
    QTimer* tmRefresh = nullptr;
    QPushButton* btnPowerOn = nullptr;
    QPushButton* btnPowerOff = nullptr;
    QPushButton* btnHardPowerOff = nullptr;
    QPushButton* btnReset = nullptr;
    QPushButton* btnRefresh = nullptr;
    QPushButton* btnClose = nullptr;
    QPushButton* btnWeb = nullptr;
    QMenu* pmComputer = nullptr;
    QPointer<TfrmLogin> loginDialog_;
    int FSortColumn = 0;
    bool FSortAscending = false;
    bool setUpDone_ = false;
    bool closed_ = false;
    bool ended_ = false;
    bool reloggingIn_ = false;
};
