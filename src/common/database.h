#pragma once

#include <QList>
#include <QString>
#include <QVariant>

struct sqlite3;

// One open SQLite file for the length of one operation. Every value is bound as
// a parameter; errors are SQLite's own text. The file is closed on destruction,
// and an open transaction that was not committed is rolled back.
class Database {
public:
    using Row = QList<QVariant>;

    explicit Database(const QString& path);
    ~Database();
    Q_DISABLE_COPY(Database)

    bool is_open() const { return m_db != nullptr; }
    // The error of the last failed call (opening included).
    QString error() const { return m_error; }

    bool exec(const QString& sql, const QVariantList& params = {});
    // Runs a statement and collects every row it returns.
    bool query(const QString& sql, const QVariantList& params, QList<Row>* rows);
    // Runs several statements without parameters (schema scripts).
    bool exec_script(const QString& sql);

    bool begin();
    bool commit();
    void rollback();

    qint64 last_insert_id() const;
    int changes() const;

private:
    bool fail(const QString& message);

    sqlite3* m_db = nullptr;
    bool m_in_transaction = false;
    QString m_error;
};
