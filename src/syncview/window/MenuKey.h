#pragma once
// The menu key (F8 unless the options name another, "none" for none):
// pressed in the view it opens the window menu at the pointer; pressed
// again while that menu is open it closes the menu and goes to the server
// as the key itself.

#if defined(SYNCVIEW_PROTOCOL_LAYER)
#error "window code is not part of the protocol, stream or decoder layers"
#endif

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

class FrameWindow;

// Qt key of a menu-key name ("F1".."F12", any case); nullopt for "none" or
// anything else.
std::optional<int> MenuKeyFromName(const QString& name);

class MenuKey : public QObject {
    Q_OBJECT
public:
    explicit MenuKey(FrameWindow* frame);

protected:
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void SendKey(int qtKey);
    FrameWindow* frame;
    // The release of a press the menu took is not sent.
    bool swallowRelease = false;
};
