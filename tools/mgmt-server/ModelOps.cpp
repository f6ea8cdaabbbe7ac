// Long operations: started by a method, advanced by the clock, polled with
// "progressget", cancelled with "progresscancel".
#include "Model.h"
#include "Hypervisor.h"
#include "Provisioning.h"
#include "RequiredField.h"

#include <QJsonArray>

namespace mgmt {

// Keeps the long operations in operations_ and answers for them. A starting method checks its
// preconditions, records an Operation through startOperation and returns its id under "progress".
// The client then polls progressget, which reports opPercent and the finished flag, or calls
// progresscancel, which marks the record cancelled unless it has ended. An id not found in the
// local list goes to the hypervisor's provisioning object: at once, or, when deferred_ is set, as
// a stored callback whose answer comes later.
Operation& Model::startOperation(const QString& kind)
{
    Operation op;
    // The counter is only ever post-incremented here, so each operation started by this model gets
    // its own "op-N" id.
    op.id = QStringLiteral("op-%1").arg(nextOperation_++);
    op.kind = kind;
    // An operation started with no current session gets an empty user, and progresscancel then
    // lets only an administrator cancel it.
    op.user = current_ ? current_->user : QString();
    op.startMs = now();
    operations_.append(op);
    return operations_.last();
}

Result Model::backupRestore(const QString& method, const Fields& fields)
{
    REQUIRE_ADMIN();
    REQUIRE(name, "name");
    Machine* m = machineByName(name);
    if (!m || !mayUse(*m))
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(name));
    // The list is capped at 1000 records before another is added.
    if (operations_.size() >= 1000)
        return Result::failure(code::refused, QStringLiteral("正在进行的操作太多"));
    // The request's method name becomes the kind, which progressget reports back under
    // "operation".
    Operation& op = startOperation(method);
    op.machineId = m->id;
    return Result::success(QJsonObject{{"progress", op.id}});
}

Result Model::progressget(const Fields& fields, const QString&)
{
    REQUIRE(id, "progress");
    for (const auto& op : operations_) {
        if (op.id != id)
            continue;
        // A cancelled record stays in the list and answers refused, not notFound.
        if (op.cancelled)
            return Result::failure(code::refused, QStringLiteral("操作已经取消"));
        // An operation counts as completed once finished is set or opPercent reaches 100,
        // whichever comes first.
        const int percent = opPercent(op);
        return Result::success(QJsonObject{
            {"info", QJsonObject{{"percent", percent}, {"completed", op.finished || percent >= 100},
                                 {"operation", op.kind}}}});
    }
    if (Provisioning* p = hv_->provisioning()) {
        // The lambda holds copies of the id and the caller, so it can still run after this call
        // returns; false asks provisioning for progress rather than cancellation.
        auto ask = [p, id, who = caller()]() -> std::optional<Result> {
            if (auto answer = p->progress(id, false, who))
                return answer;
            return Result::failure(code::notFound, QStringLiteral("没有这个操作: %1").arg(id));
        };
        // With no deferred_ slot the lookup runs now; otherwise it is stored there and this call
        // returns an empty success, the real answer coming from the stored callback.
        if (!deferred_)
            return *ask();
        *deferred_ = ask;
        return Result::success();
    }
    return Result::failure(code::notFound, QStringLiteral("没有这个操作: %1").arg(id));
}

// Effects apply only when an operation completes, so cancelling one that has
// not completed leaves nothing behind. A copy or creation that completed but
// was not yet finished by its closing request is discarded as well.
Result Model::progresscancel(const Fields& fields, const QString&)
{
    // A missing or empty id is not an error; it answers cancelled false.
    const QString id = fieldValue(fields, "progress").value_or(QString());
    if (id.isEmpty())
        return Result::success(QJsonObject{{"cancelled", false}});
    for (auto& op : operations_) {
        if (op.id != id)
            continue;
        // Only an administrator or the user who started the operation may cancel it; anyone else
        // leaves the loop, and the id goes on to the provisioning lookup below.
        if (!isAdmin() && (!current_ || op.user != current_->user))
            break;
        // An ended operation has already applied its effects, so it can no longer be cancelled.
        if (op.ended)
            return Result::success(QJsonObject{{"cancelled", false}});
        // Only the flag is set and the record stays, so later polls answer that it was cancelled.
        op.cancelled = true;
        return Result::success(QJsonObject{{"cancelled", true}});
    }
    if (Provisioning* p = hv_->provisioning()) {
        // Same path as in progressget, but true asks provisioning to cancel its operation with
        // this id.
        auto ask = [p, id, who = caller()]() -> std::optional<Result> {
            if (auto answer = p->progress(id, true, who))
                return answer;
            return Result::failure(code::notFound, QStringLiteral("没有这个操作: %1").arg(id));
        };
        if (!deferred_)
            return *ask();
        *deferred_ = ask;
        return Result::success();
    }
    return Result::failure(code::notFound, QStringLiteral("没有这个操作: %1").arg(id));
}

}  // namespace mgmt
