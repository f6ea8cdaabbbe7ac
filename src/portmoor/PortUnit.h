#pragma once
// The port list of one computer: its own port, the forwarded port and a link
// that opens the port in the web browser or copies its address.

#include <QDialog>

class QMenu;
class QPushButton;
class TZTListView;
class TPortContext;

class TfrmPort : public QDialog {
    Q_OBJECT
public:
    explicit TfrmPort(TPortContext& ctx, QWidget* parent = nullptr);

    // One row: "cport", the forwarded port, "访问端口".
    void AddPort(const QString& cport, const QString& forwarded);
    TZTListView* list() const { return lvPorts; }
    int CurrentItemIndex = -1;

    // The address of the clicked row's port ("host:port"); opens a tunnel in
    // cloud tunnel mode. Empty when no tunnel came up.
    QString TargetOf(int row);

public slots:
    void miOpenClick();
    void miCopyClick();

private:
    TPortContext& ctx_;
    TZTListView* lvPorts;
    QMenu* pmPort;
    QPushButton* btnClose;
};
