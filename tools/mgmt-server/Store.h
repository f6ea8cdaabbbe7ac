#pragma once
// The server's records in an SQLite database: one transaction per change,
// written before the reply leaves, so an acknowledged change survives a
// crash of the server.
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantList>

struct sqlite3;

namespace mgmt {

class Store {
public:
    using Row = QVariantList;               // the table's columns in order
    using Rows = QMap<QString, Row>;         // key -> row
    using Image = QMap<QString, Rows>;      // table -> rows

    struct Table {
        QString name;
        QStringList columns;
        int keyColumns = 1;                  // the first columns form the key
    };
    static const QList<Table>& tables();
    static QString keyOf(const Table& table, const Row& row);

    Store() = default;
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // True when the file starts as an SQLite database does.
    static bool isDatabase(const QString& path);
    // Opens (creating when missing) the database in WAL mode with the
    // tables. The file is private to the server's user.
    bool open(const QString& path, QString* error);
    bool read(Image* out, QString* error);
    // Writes the tables present in image as they are now: only the rows
    // that differ from what was last written, in one transaction. On
    // failure nothing is written.
    bool write(const Image& image, QString* error);
    // What the database holds after the last successful write or read.
    const Image& committed() const { return committed_; }

private:
    bool exec(const char* sql, QString* error);
    QString lastError() const;

    sqlite3* db_ = nullptr;
    Image committed_;
};

}  // namespace mgmt
