/*
 * Keeps one process-wide list of waiting dialog-driver timers with the dialog class each waits
 * for; stopPendingDrivers deletes every remaining timer, empties the list and returns the names of
 * those still active.
 */
#include "DialogDriver.h"

#include <QList>
#include <utility>

namespace testsupport {
namespace {
struct Pending {
    QPointer<QTimer> timer;
    std::string what;
};
QList<Pending>& pending()
{
    static QList<Pending> list;
    return list;
}
} // namespace

void addPendingDriver(QTimer* t, std::string what)
{
    pending().append({t, std::move(what)});
}

void dropPendingDriver(QTimer* t)
{
    // Also prunes entries whose timer has already been deleted.
    pending().removeIf([t](const Pending& p) { return !p.timer || p.timer == t; });
}

std::vector<std::string> stopPendingDrivers()
{
    std::vector<std::string> waiting;
    for (const Pending& p : std::as_const(pending())) {
        if (p.timer && p.timer->isActive())
            waiting.push_back(p.what);
        delete p.timer.data();
    }
    pending().clear();
    return waiting;
}

} // namespace testsupport
