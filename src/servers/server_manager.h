#pragma once

#include <QDialog>
#include <functional>
#include <optional>

#include "common/app_paths.h"
#include "common/server_record.h"
#include "servers/server_list_model.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

// The list of stored servers, ten to a page, searchable, with "连接", "编辑"
// and "删除" on every row. Created each time the user manages the servers.
class ServerManager : public QDialog {
    Q_OBJECT

public:
    // connect_ssh starts a session with the chosen server (the main window's);
    // without it "连接" does nothing.
    ServerManager(const AppPaths& paths, std::function<void(const ServerRecord&)> connect_ssh,
                  QWidget* parent = nullptr);

    QString db_path() const { return m_db_path; }
    const ServerListModel& model() const { return m_model; }

    void load_servers();
    void display_current_page();
    void update_pagination();
    void prev_page();
    void next_page();
    void filter_servers(const QString& text);
    // action is the text of the pressed label: "连接", "编辑" or "删除".
    void handle_action(const ServerRecord& server, const QString& action);
    // Opens the editor; without a server it adds a new one.
    void show_server_dialog(const std::optional<ServerRecord>& server);
    void delete_server(const QString& server_name);

signals:
    // Passes on the editor's data_updated.
    void server_dialog_data_updated(const QString& name);

private:
    void _build();
    void _act(const ListedServer& listed, const QString& action);

    AppPaths m_paths;
    std::function<void(const ServerRecord&)> m_connect_ssh;
    QString m_db_path;
    ServerListModel m_model;

    QLineEdit* m_search_input = nullptr;
    QTableWidget* m_table = nullptr;
    QPushButton* m_prev_btn = nullptr;
    QPushButton* m_next_btn = nullptr;
    QLabel* m_page_label = nullptr;
};
