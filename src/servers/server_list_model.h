#pragma once

#include <QList>
#include <QString>
#include <QVector>

#include "common/password_protector.h"
#include "common/server_record.h"

// One listed server as the manager shows it.
struct ListedServer {
    ServerRecord record;
    // Why the stored password could not be opened; empty when it was (the
    // record then carries it in clear). A damaged password is left empty.
    QString password_error;
};

// The server list behind the manager dialog, without widgets: which servers are
// listed, in which order, and which page of ten is current. Only the names,
// addresses and user names of all servers are kept; a page's rows, passwords
// included, are read when the page is shown, so that searching stays quick on
// long lists.
class ServerListModel {
public:
    static constexpr int page_size = 10;

    ServerListModel(const QString& db_path, PasswordProtector protector);

    // Lists every server, newest first. The current page is kept as it is.
    bool load(QString* error);
    // Lists the servers whose name, address or user name contains the text
    // (trimmed, any letter case), oldest first, and goes to page 1. An empty
    // text lists every server.
    bool filter(const QString& text, QString* error);

    int count() const { return m_listed.size(); }
    int total_pages() const { return (count() + page_size - 1) / page_size; }
    int current_page() const { return m_current_page; }
    bool has_previous_page() const { return m_current_page > 1; }
    bool has_next_page() const { return m_current_page < total_pages(); }
    // Move when such a page exists; return whether they moved.
    bool previous_page();
    bool next_page();

    // The listed servers of the current page, in list order, with their
    // passwords opened. Empty when the current page lies past the last one.
    bool read_page(QList<ListedServer>* page, QString* error) const;

private:
    struct Entry {
        qint64 id;
        // Trimmed and lower-cased, as searching compares them.
        QString name;
        QString ip;
        QString username;
    };

    bool _read_index(QString* error);

    QString m_db_path;
    PasswordProtector m_protector;
    QVector<Entry> m_index;  // every server, newest first
    bool m_index_read = false;
    QVector<qint64> m_listed;
    int m_current_page = 1;
};
