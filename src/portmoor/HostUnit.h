#pragma once
// The saved servers / device IDs: select and delete.

#include <QDialog>
#include <functional>

class QListWidget;
class QPushButton;
class TPortContext;

class TfrmHost : public QDialog {
    Q_OBJECT
public:
    explicit TfrmHost(TPortContext& ctx, QWidget* parent = nullptr);
    // Runs after a deletion (the login dialog's reloadhosts).
    std::function<void()> OnDeleted;

public slots:
    void btnDeleteClick();

private:
    TPortContext& ctx_;
    QListWidget* lbSrv;
    QPushButton* btnDelete;
    QPushButton* btnCancel;
};
