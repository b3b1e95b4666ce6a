/*
 * Wraps SQLite's C interface: binds QVariants as parameters, turns result columns back into
 * QVariants and tracks one explicit transaction. exec() is query() with nowhere to put rows, so
 * both share preparation, binding and stepping; exec_script() goes through sqlite3_exec and also
 * carries BEGIN and COMMIT. Success does not clear m_error, so its text is meaningful only right
 * after a failure. When opening fails m_db stays null, and later statements return false and leave
 * the opening error in place.
 */
#include "common/database.h"

#include <sqlite3.h>

#include <QFileInfo>
#include <memory>

#include "common/private_files.h"

namespace {
struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Integers and booleans share SQLite's 64-bit integer form; a type without a case of its own is
// stored as the text toString() gives.
int bind_value(sqlite3_stmt* statement, int index, const QVariant& value) {
    if (!value.isValid() || value.isNull()) return sqlite3_bind_null(statement, index);
    switch (static_cast<QMetaType::Type>(value.type())) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
            return sqlite3_bind_int64(statement, index, value.toLongLong());
        case QMetaType::Double:
        case QMetaType::Float:
            return sqlite3_bind_double(statement, index, value.toDouble());
        case QMetaType::QByteArray: {
            const QByteArray bytes = value.toByteArray();
            // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because the local
            // array is gone before the statement is stepped.
            return sqlite3_bind_blob(statement, index, bytes.constData(), bytes.size(),
                                     SQLITE_TRANSIENT);
        }
        default: {
            const QByteArray text = value.toString().toUtf8();
            return sqlite3_bind_text(statement, index, text.constData(), text.size(),
                                     SQLITE_TRANSIENT);
        }
    }
}

// Goes by the type of the stored value, not the column's declared type, so one column may yield
// different QVariant types from row to row. The data is copied, since SQLite's pointers do not
// outlive the next step.
QVariant column_value(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return QVariant(static_cast<qlonglong>(sqlite3_column_int64(statement, column)));
        case SQLITE_FLOAT:
            return QVariant(sqlite3_column_double(statement, column));
        case SQLITE_BLOB: {
            const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, column));
            return QVariant(QByteArray(data, sqlite3_column_bytes(statement, column)));
        }
        case SQLITE_NULL:
            return QVariant();
        default: {
            // The text is fetched before its length: this call may convert the value to UTF-8, and
            // the byte count must be that of the converted form.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            return QVariant(QString::fromUtf8(text, sqlite3_column_bytes(statement, column)));
        }
    }
}
}  // namespace

Database::Database(const QString& path) {
    // The server list holds (protected) passwords: a database is the owner's
    // alone, created 0600, and one left readable by an older run is tightened.
    // SQLite gives its journal the database file's mode.
    if (path != QLatin1String(":memory:") && !path.isEmpty()) {
        if (QFileInfo::exists(path))
            restrict_to_owner(path, nullptr);
        else
            make_private_file(path, nullptr);
    }
    const QByteArray file = path.toUtf8();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.constData(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        m_error = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        // SQLite can hand back a handle even when opening fails. It must still be closed, but only
        // after its error text has been read; closing a null handle does nothing.
        sqlite3_close(db);
        return;
    }
    // A statement that meets another connection's lock retries for up to 5 seconds before it fails
    // as busy.
    sqlite3_busy_timeout(db, 5000);
    m_db = db;
}

Database::~Database() {
    if (!m_db) return;
    if (m_in_transaction) rollback();
    sqlite3_close(m_db);
}

bool Database::fail(const QString& message) {
    m_error = message;
    return false;
}

// Only the first statement in sql is run. Rows are appended to what the list already holds, and
// those read before a failing step stay in it.
bool Database::query(const QString& sql, const QVariantList& params, QList<Row>* rows) {
    if (!m_db) return false;
    const QByteArray text = sql.toUtf8();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_db, text.constData(), text.size(), &raw, nullptr) != SQLITE_OK)
        return fail(QString::fromUtf8(sqlite3_errmsg(m_db)));
    Statement statement(raw);
    // SQLite treats an unbound parameter as NULL, so without this check two placeholders with one
    // value would run with a silent gap.
    if (sqlite3_bind_parameter_count(raw) != params.size())
        return fail(QStringLiteral("Incorrect number of bindings supplied. The current statement "
                                   "uses %1, and there are %2 supplied.")
                        .arg(sqlite3_bind_parameter_count(raw))
                        .arg(params.size()));
    for (int i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1, so params.at(0) goes to index 1.
        if (bind_value(raw, i + 1, params.at(i)) != SQLITE_OK)
            return fail(QString::fromUtf8(sqlite3_errmsg(m_db)));
    }
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) return fail(QString::fromUtf8(sqlite3_errmsg(m_db)));
        // Without a list the rows are dropped, but stepping goes on so that the statement runs to
        // its end.
        if (!rows) continue;
        Row row;
        const int columns = sqlite3_column_count(raw);
        row.reserve(columns);
        for (int c = 0; c < columns; ++c) row.append(column_value(raw, c));
        rows->append(row);
    }
}

bool Database::exec(const QString& sql, const QVariantList& params) {
    return query(sql, params, nullptr);
}

bool Database::exec_script(const QString& sql) {
    if (!m_db) return false;
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is SQLite's allocation: it is copied before being freed.
        const QString error = QString::fromUtf8(message ? message : sqlite3_errmsg(m_db));
        sqlite3_free(message);
        return fail(error);
    }
    return true;
}

bool Database::begin() {
    if (!exec_script(QStringLiteral("BEGIN"))) return false;
    m_in_transaction = true;
    return true;
}

bool Database::commit() {
    if (!m_in_transaction) return true;
    // A failed COMMIT leaves the flag set, so a later rollback() or the destructor can still undo
    // the work.
    if (!exec_script(QStringLiteral("COMMIT"))) return false;
    m_in_transaction = false;
    return true;
}

void Database::rollback() {
    if (!m_in_transaction || !m_db) return;
    // The result is ignored and m_error left alone, so the error that led to the rollback can
    // still be read afterwards.
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    m_in_transaction = false;
}

qint64 Database::last_insert_id() const {
    return m_db ? sqlite3_last_insert_rowid(m_db) : 0;
}

// Counts the rows of the latest completed INSERT, UPDATE or DELETE; a SELECT in between does not
// reset it.
int Database::changes() const { return m_db ? sqlite3_changes(m_db) : 0; }
