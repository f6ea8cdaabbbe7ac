#pragma once
// Provisioning on real hosts: the methods that create, copy, delete and
// change machines, their disks and folders, and the long operations they
// start. The model hands such requests to its hypervisor's Provisioning
// when it has one.
#include "FormCodec.h"
#include "Model.h"

#include <functional>
#include <optional>

namespace mgmt {

struct Caller {
    QString user;
    bool admin = false;
    std::function<bool(const Machine&)> mayUse;
};

class Provisioning {
public:
    virtual ~Provisioning() = default;
    // The answer to a provisioning method, or nothing when it is not one.
    virtual std::optional<Result> call(const QString& method, const Fields& fields, const Caller& caller) = 0;
    // "progressget" / "progresscancel" of the operations it started; nothing
    // for an id it does not know.
    virtual std::optional<Result> progress(const QString& id, bool cancel, const Caller& caller) = 0;
    // The time of the newest backup of the machine on the host at that
    // address (seconds since the epoch), 0 without one.
    virtual qint64 lastBackup(const QString& machineName, const QString& hostAddress) const = 0;
    // Whether a creation or copy still under way will take this name.
    virtual bool nameReserved(const QString& name) const = 0;
};

}  // namespace mgmt
