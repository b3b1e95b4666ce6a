/*
 * Supplies the server list page by page, with a search over name, address and user name.
 * _read_index loads those texts for all servers into m_index; load and filter derive from it
 * m_listed, the ids to show in display order. read_page cuts the current page out of m_listed and
 * only then fetches the full rows and recovers their passwords, so passwords are read for one page
 * at a time. A load or filter therefore has to come before read_page, which otherwise finds an
 * empty list.
 */
#include "servers/server_list_model.h"

#include <QHash>
#include <QStringList>

#include "common/database.h"
#include "common/server_database.h"
#include "common/typed_input.h"

namespace {
// filter prepares its search text in the same way; the two must stay alike or matches are lost.
QString search_form(const QVariant& value) {
    return strip_text(value.toString()).toLower();
}
}  // namespace

ServerListModel::ServerListModel(const QString& db_path, PasswordProtector protector)
    : m_db_path(db_path), m_protector(std::move(protector)) {}

bool ServerListModel::_read_index(QString* error) {
    Database db(m_db_path);
    QList<Database::Row> rows;
    if (!db.query(QStringLiteral("SELECT id, name, ip, username FROM servers ORDER BY id DESC"), {},
                  &rows)) {
        if (error) *error = db.error();
        return false;
    }
    QVector<Entry> index;
    index.reserve(rows.size());
    for (const Database::Row& row : rows)
        index.append({row.at(0).toLongLong(), search_form(row.at(1)), search_form(row.at(2)),
                      search_form(row.at(3))});
    // Replaced only after a successful read, so a failed one leaves the previous index in use.
    m_index = std::move(index);
    m_index_read = true;
    return true;
}

// Lists every server, newest id first, and leaves the current page number as it is.
bool ServerListModel::load(QString* error) {
    if (!_read_index(error)) return false;
    m_listed.clear();
    m_listed.reserve(m_index.size());
    for (const Entry& entry : m_index) m_listed.append(entry.id);
    return true;
}

bool ServerListModel::filter(const QString& text, QString* error) {
    // Every change to the list in this dialog reloads it; the index is read
    // here only while no read has succeeded yet.
    if (!m_index_read && !_read_index(error)) return false;
    const QString needle = strip_text(text).toLower();
    m_listed.clear();
    // Walks the index backwards, so matches come out with the oldest id first: an index of 3, 2, 1
    // is listed as 1, 2, 3. An empty search text matches every entry.
    for (auto entry = m_index.crbegin(); entry != m_index.crend(); ++entry) {
        if (entry->name.contains(needle) || entry->ip.contains(needle) ||
            entry->username.contains(needle))
            m_listed.append(entry->id);
    }
    m_current_page = 1;
    return true;
}

bool ServerListModel::previous_page() {
    if (!has_previous_page()) return false;
    --m_current_page;
    return true;
}

// Changes only the page number; the rows come from the next read_page.
bool ServerListModel::next_page() {
    if (!has_next_page()) return false;
    ++m_current_page;
    return true;
}

bool ServerListModel::read_page(QList<ListedServer>* page, QString* error) const {
    page->clear();
    const int first = (m_current_page - 1) * page_size;
    // A page beyond the end, or an empty list, is an empty page and not an error. It also ensures
    // at least one id for the IN list below.
    if (first < 0 || first >= m_listed.size()) return true;
    const QVector<qint64> ids = m_listed.mid(first, page_size);

    QStringList marks;
    QVariantList params;
    for (qint64 id : ids) {
        marks.append(QStringLiteral("?"));
        params.append(id);
    }
    Database db(m_db_path);
    QList<Database::Row> rows;
    if (!db.query(QStringLiteral("SELECT id, name, ip, username, port, password, %1 "
                                 "FROM servers WHERE id IN (%2)")
                      .arg(login_columns(db), marks.join(QStringLiteral(", "))),
                  params, &rows)) {
        if (error) *error = db.error();
        return false;
    }
    // SQL promises no order for IN, so rows are looked up by id and the page follows ids. The
    // pointers refer into rows, which must stay unchanged while they are used.
    QHash<qint64, const Database::Row*> by_id;
    for (const Database::Row& row : rows) by_id.insert(row.at(0).toLongLong(), &row);

    for (qint64 id : ids) {
        const Database::Row* row = by_id.value(id);
        if (!row) continue;  // removed behind this list's back
        ListedServer listed;
        listed.record.name = row->at(1).toString();
        listed.record.ip = row->at(2).toString();
        listed.record.username = row->at(3).toString();
        // Kept as the stored variant, since the column can hold something other than a whole
        // number.
        listed.record.port = row->at(4);
        // A method this version does not know is tried as a password login.
        listed.record.auth =
            auth_method_from_name(row->at(6).toString()).value_or(AuthMethod::password);
        listed.record.key_file = row->at(7).toString();
        QString password_error;
        // An unreadable password does not fail the page: the server is still listed, with an empty
        // password and the reason in password_error.
        const auto password = m_protector.unprotect(row->at(5).toString(), &password_error);
        if (password)
            listed.record.password = *password;
        else
            listed.password_error =
                password_error.isEmpty() ? QStringLiteral("无法读取已保存的密码") : password_error;
        page->append(listed);
    }
    return true;
}
