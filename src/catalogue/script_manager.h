#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

#include "common/config.h"

class AppPaths;

// The local store of script commands taken from the catalogue, with a log of
// its refreshes. The output filter asks it whether a chunk is a stored command.
class ScriptManager {
public:
    struct UpdateResult {
        bool success = false;
        QString message;
        int count = 0;
    };
    struct UpdateInfo {
        QString update_time;
        QString status;
        QString message;
        qint64 record_count = 0;
    };

    ScriptManager(const AppPaths& paths, const Config& config,
                  const QString& db_path = QStringLiteral("scripts.db"));
    ~ScriptManager();
    Q_DISABLE_COPY(ScriptManager)

    QString db_path() const { return m_db_path; }

    void init_database();
    bool is_script_command(const QString& cmd);
    UpdateResult update_from_remote();
    int get_script_count();
    std::optional<UpdateInfo> get_last_update_info();
    std::pair<bool, QString> clear_database();

    // Time-outs of the two refresh attempts, in milliseconds (tests shorten them).
    int refresh_timeout_ms = 10000;

private:
    QString m_db_path;
    Config m_config;
};
