#pragma once
// The file-transfer window "文件传送": local list on the left, remote list on
// the right, the transfer and command buttons between them, history and
// progress below. Thin over the engine: remote work goes through its
// requests, the window shows what it reports; local work is done here.

#include "syncview/filetransfer/FileTransfer.h"

#include <QDialog>

#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStatusBar;
class QTreeWidget;
class QTreeWidgetItem;

class FileTransferWindow : public QDialog {
    Q_OBJECT
public:
    FileTransferWindow(std::shared_ptr<FileTransfer> engine, const QString& desktopName, QWidget* parent = nullptr);
    ~FileTransferWindow() override;

    void ListLocal(const QString& dir);
    QString LocalDir() const;
    QString RemoteDir() const;

protected:
    bool eventFilter(QObject* o, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    void AddHistory(const QString& text);
    void FillRemote(const QString& path, const QList<ft::Entry>& entries);
    void LocalActivated(QTreeWidgetItem* item);
    void RemoteActivated(QTreeWidgetItem* item);
    void RemoteDriveChosen(int index);
    void LocalDriveChosen(int index);
    void SendSelected(bool upload);
    void DeleteSelected();
    void NewFolder();
    void RenameSelected();
    void UpdateButtons();
    void SetActiveSide(bool remote);
    // 1 yes, 2 yes for all, 3 no, 4 no for all.
    int Confirm(const QString& caption, const QString& text);
    // A name the user typed (trimmed); empty when cancelled.
    QString AskName(const QString& caption, const QString& prompt, const QString& initial);
    QStringList SelectedRows(QTreeWidget* list) const;

    std::shared_ptr<FileTransfer> m_engine;
    bool m_remoteActive = false;
    QTreeWidget *m_local, *m_remote;
    QComboBox *m_localDrive, *m_remoteDrive, *m_history;
    QLineEdit *m_localPath, *m_remotePath;
    QPushButton *m_send, *m_receive, *m_stop, *m_delete, *m_newFolder, *m_rename, *m_minimize, *m_close;
    QPushButton *m_localRoot, *m_localUp, *m_remoteRoot, *m_remoteUp;
    QProgressBar* m_progress;
    QLabel *m_progressText, *m_fileCount, *m_localStatus, *m_remoteStatus;
    QStatusBar* m_statusBar;
};

// Opens the window of a session (one per session; an open one is raised).
void ShowFileTransferWindow(const std::shared_ptr<RfbSession>& session, const SessionInfo& info, int timeoutSeconds,
                            QWidget* parent);
// The session's open window, nullptr when none.
FileTransferWindow* OpenFileTransferWindow(const RfbSession* session);
