/*
 * Keeps the server's state in an SQLite file as a fixed set of tables and moves it between disk
 * and memory as an Image, a map from table name to rows keyed by their primary-key columns. open
 * must succeed first: it refuses a truncated or damaged file, then creates any missing tables.
 * read loads every table and records it as the committed image. write compares a new image with
 * that record and stores only the rows added, changed or removed, all in one transaction, and
 * updates the record only after the commit.
 */
#include "Store.h"

#include <QFile>

#include <sqlite3.h>
#include <sys/stat.h>

namespace mgmt {

const QList<Store::Table>& Store::tables()
{
    // Each entry gives the table name, its columns in order, and how many leading columns form the
    // primary key. grants is keyed by user and position together.
    static const QList<Table> list{
        {"meta", {"key", "value"}, 1},
        {"users", {"name", "position", "pass_hash"}, 1},
        {"grants", {"user", "position", "vmid"}, 2},
        {"sessions", {"id", "kind", "user", "peer", "last_ms"}, 1},
        {"machines", {"id", "position", "body"}, 1},
        {"templates", {"position", "body"}, 1},
        {"boxes", {"position", "body"}, 1},
        {"operations", {"id", "position", "body"}, 1},
    };
    return list;
}

QString Store::keyOf(const Table& table, const Row& row)
{
    QStringList parts;
    // Key columns are joined with the character 0x1f, so a grants row (u, 2, v) gets the key u,
    // 0x1f, 2. A row shorter than the key uses only the columns it has.
    for (int i = 0; i < table.keyColumns && i < row.size(); ++i)
        parts << row.at(i).toString();
    return parts.join(QChar(0x1f));
}

Store::~Store()
{
    if (db_)
        sqlite3_close(db_);
}

bool Store::isDatabase(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // Compares the 16-byte header that every SQLite database file starts with; a missing or
    // shorter file is not a database.
    return f.read(16) == QByteArray("SQLite format 3\0", 16);
}

QString Store::lastError() const
{
    return db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QStringLiteral("no database");
}

bool Store::exec(const char* sql, QString* error)
{
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    if (error)
        *error = QString::fromUtf8(message ? message : "unknown error");
    sqlite3_free(message);
    return false;
}

bool Store::open(const QString& path, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    const bool existed = QFile::exists(path);
    if (existed) {
        // A file shorter than its header says was cut off; SQLite itself
        // would take the missing pages for empty ones.
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray header = f.read(100);
            // A header shorter than 100 bytes, or a file that cannot be opened, skips this check
            // and is left to SQLite.
            if (header.size() == 100) {
                auto be = [&](int at, int n) {
                    quint64 v = 0;
                    for (int i = 0; i < n; ++i)
                        v = (v << 8) | quint8(header.at(at + i));
                    return v;
                };
                // Reads big-endian fields of the SQLite header: the page size at offset 16, where
                // 1 stands for 65536, and the page count at offset 28. For example, 4096-byte
                // pages and a count of 10 need a file of at least 40960 bytes.
                const quint64 pageSize = be(16, 2) == 1 ? 65536 : be(16, 2);
                if (quint64(f.size()) < pageSize * be(28, 4)) {
                    if (error)
                        *error = QStringLiteral("damaged database: the file is shorter than its header says");
                    return false;
                }
            }
        }
    }
    // Any file created while this mask is in place is readable by the owner only; the previous
    // mask is restored right after the open.
    const mode_t old = ::umask(077);   // the database and its WAL files hold password hashes
    const int rc = sqlite3_open_v2(name.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    ::umask(old);
    if (rc != SQLITE_OK) {
        if (error)
            *error = lastError();
        return false;
    }
    // Waits up to five seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db_, 5000);
    // A damaged database is refused before anything is written to it.
    if (existed) {
        sqlite3_stmt* st = nullptr;
        QString result;
        // quick_check answers with the single row ok when it finds nothing wrong. If it cannot run
        // at all, that also counts as damage, with SQLite's message as the reason.
        if (sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            result = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        else
            result = lastError();
        sqlite3_finalize(st);
        if (result != QLatin1String("ok")) {
            if (error)
                *error = QStringLiteral("damaged database: %1").arg(result);
            sqlite3_close(db_);
            db_ = nullptr;
            return false;
        }
    }
    // FULL: a commit is on disk before the reply, also across a power cut.
    if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error))
        return false;
    // All tables are created in one transaction with IF NOT EXISTS, so opening an existing
    // database leaves its tables and rows as they are.
    QString sql = "BEGIN;";
    for (const auto& t : tables()) {
        QStringList keys = t.columns.mid(0, t.keyColumns);
        sql += QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2, PRIMARY KEY (%3));")
                   .arg(t.name, t.columns.join(", "), keys.join(", "));
    }
    sql += "COMMIT;";
    return exec(sql.toUtf8().constData(), error);
}

bool Store::read(Image* out, QString* error)
{
    Image image;
    for (const auto& t : tables()) {
        Rows rows;
        const QByteArray sql = QStringLiteral("SELECT %1 FROM %2").arg(t.columns.join(", "), t.name).toUtf8();
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.constData(), -1, &st, nullptr) != SQLITE_OK) {
            if (error)
                *error = lastError();
            return false;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            Row row;
            // Integer columns come back as qint64 and every other column as UTF-8 text, so a NULL
            // reads as an empty string.
            for (int i = 0; i < t.columns.size(); ++i) {
                if (sqlite3_column_type(st, i) == SQLITE_INTEGER)
                    row << QVariant(qint64(sqlite3_column_int64(st, i)));
                else
                    row << QVariant(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                                      sqlite3_column_bytes(st, i)));
            }
            rows.insert(keyOf(t, row), row);
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) {
            if (error)
                *error = lastError();
            return false;
        }
        image.insert(t.name, rows);
    }
    // The loaded image becomes the baseline that write compares against. Without a read first,
    // every row of the first write counts as new and no removal is detected.
    committed_ = image;
    *out = image;
    return true;
}

namespace {

bool bindRow(sqlite3_stmt* st, const Store::Row& row, int count)
{
    for (int i = 0; i < count; ++i) {
        const QVariant& v = row.value(i);
        int rc;
        // Int and LongLong values bind as integers. Any other value binds as its string form,
        // which SQLITE_TRANSIENT makes SQLite copy, because text goes out of scope at the end of
        // the iteration.
        if (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int)
            rc = sqlite3_bind_int64(st, i + 1, v.toLongLong());
        else {
            const QByteArray text = v.toString().toUtf8();
            rc = sqlite3_bind_text(st, i + 1, text.constData(), int(text.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK)
            return false;
    }
    return true;
}

}  // namespace

bool Store::write(const Image& image, QString* error)
{
    // Only what differs from the last commit is written.
    struct Change {
        const Table* table;
        Row row;
        bool remove;
    };
    QList<Change> changes;
    for (const auto& t : tables()) {
        const auto it = image.constFind(t.name);
        // A table missing from the image is left untouched, neither compared nor cleared.
        if (it == image.constEnd())
            continue;
        const Rows& now = *it;
        const Rows& before = committed_.value(t.name);
        // Rows in the baseline but not in the new image become deletions, and new or changed rows
        // become replacements. For example, baseline {a, b} and image {b', c} give delete a,
        // replace b and insert c.
        for (auto b = before.constBegin(); b != before.constEnd(); ++b)
            if (!now.contains(b.key()))
                changes.append({&t, b.value(), true});
        for (auto n = now.constBegin(); n != now.constEnd(); ++n) {
            const auto b = before.constFind(n.key());
            if (b == before.constEnd() || *b != n.value())
                changes.append({&t, n.value(), false});
        }
    }
    if (changes.isEmpty())
        return true;

    // IMMEDIATE takes the write lock at the start of the transaction rather than at its first
    // statement.
    if (!exec("BEGIN IMMEDIATE", error))
        return false;
    for (const auto& c : changes) {
        const Table& t = *c.table;
        QString sql;
        if (c.remove) {
            QStringList where;
            for (int i = 0; i < t.keyColumns; ++i)
                where << t.columns.at(i) + " = ?";
            sql = QStringLiteral("DELETE FROM %1 WHERE %2").arg(t.name, where.join(" AND "));
        } else {
            sql = QStringLiteral("INSERT OR REPLACE INTO %1 (%2) VALUES (%3)")
                      .arg(t.name, t.columns.join(", "), QStringList(t.columns.size(), "?").join(", "));
        }
        sqlite3_stmt* st = nullptr;
        const QByteArray text = sql.toUtf8();
        bool ok = sqlite3_prepare_v2(db_, text.constData(), -1, &st, nullptr) == SQLITE_OK
                  && bindRow(st, c.row, c.remove ? t.keyColumns : int(t.columns.size()))
                  && sqlite3_step(st) == SQLITE_DONE;
        if (!ok && error)
            *error = lastError();
        sqlite3_finalize(st);
        if (!ok) {
            // A failed statement rolls back the whole batch and leaves the baseline unchanged, so
            // the same changes are found again on the next write.
            exec("ROLLBACK", nullptr);
            return false;
        }
    }
    if (!exec("COMMIT", error)) {
        exec("ROLLBACK", nullptr);
        return false;
    }
    // Only the tables present in the image replace their baseline; other tables keep theirs.
    for (auto it = image.constBegin(); it != image.constEnd(); ++it)
        committed_.insert(it.key(), it.value());
    return true;
}

}  // namespace mgmt
