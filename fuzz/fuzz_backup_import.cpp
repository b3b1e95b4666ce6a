// Backup import: parse a backup file's bytes, merge the list into a servers
// table, read the table back and compare it with what the JSON held.

#include <QHash>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/startup.h"
#include "common/app_paths.h"
#include "common/database.h"
#include "common/password_protector.h"
#include "fuzz_support.h"
#include "settings/backup_file.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {
struct Fixture {
    std::unique_ptr<AppPaths> paths;
    std::unique_ptr<PasswordProtector> protector;
    QString db_path;

    Fixture() {
        fuzz::silence_console();
        const QString dir = fuzz::scratch_dir();
        paths = std::make_unique<AppPaths>(false, dir, dir, dir);
        protector = std::make_unique<PasswordProtector>(PasswordProtector::for_paths(*paths));
        db_path = dir + QStringLiteral("/backup-fuzz.db");
        init_database(db_path);
        Database db(db_path);
        if (!db.exec(QStringLiteral("PRAGMA journal_mode = MEMORY"))) std::abort();
    }

    void empty_table() {
        Database db(db_path);
        if (!db.exec(QStringLiteral("DELETE FROM servers"))) std::abort();
    }
};

Fixture& fixture() {
    static Fixture* instance = new Fixture;
    return *instance;
}

QString text_of(const json& value) {
    const std::string& s = value.get_ref<const std::string&>();
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

// A number as SQLite reads a real literal: overflow gives infinity, underflow
// zero (std::strtod does the same); nullopt for anything else.
std::optional<double> real_literal(const QString& text) {
    const std::string s = text.trimmed().toStdString();
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return value;
}

// A port read back equals the one imported: a whole number as it was, text
// as it was or (the column has integer affinity) as the number it spells,
// an overflowing one included.
bool same_port(const json& imported, const ordered_json& read) {
    if (imported.is_number_integer()) {
        return read.is_number_integer() && read.get<qint64>() == imported.get<qint64>();
    }
    const QString text = text_of(imported);
    if (read.is_string()) {
        const std::string& s = read.get_ref<const std::string&>();
        const QString out_text = QString::fromUtf8(s.data(), static_cast<int>(s.size()));
        if (out_text == text) return true;
        // A real number comes back as its own decimal text.
        const std::optional<double> in = real_literal(text);
        const std::optional<double> out = real_literal(out_text);
        return in && out && (*in == *out || qAbs(*in - *out) <= 1e-9 * qAbs(*in));
    }
    if (read.is_number_integer()) {
        const std::optional<double> in = real_literal(text);
        return in && *in == static_cast<double>(read.get<qint64>());
    }
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& f = fixture();
    QString error;
    const std::optional<json> parsed = BackupFile::parse(fuzz::bytes_of(data, size), &error);
    if (!parsed) {
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    // Keep the database work small: long lists add nothing the parser has not seen.
    if (parsed->is_array() && parsed->size() > 64) return 0;

    f.empty_table();
    error.clear();
    const bool imported = BackupFile::import_servers(f.db_path, *f.protector, *parsed, &error);
    FUZZ_CHECK(imported == error.isEmpty());
    const std::optional<ordered_json> read =
        BackupFile::read_servers(f.db_path, *f.protector, &error);
    FUZZ_CHECK(read.has_value() && read->is_array());
    if (!imported) {
        // A refused file keeps nothing.
        FUZZ_CHECK(read->empty());
        return 0;
    }

    // What the table must hold: every complete element without a null, the
    // last one of each name winning, ordered by when that last one came.
    FUZZ_CHECK(parsed->is_array());
    QHash<QString, int> latest;
    QVector<const json*> rows;
    for (const json& server : *parsed) {
        bool complete = true;
        for (const char* member : {"name", "ip", "username", "port", "password"}) {
            const auto found = server.find(member);
            if (found == server.end() || found->is_null()) complete = false;
        }
        if (!complete) continue;
        const QString name = text_of(server.at("name"));
        const auto seen = latest.constFind(name);
        if (seen != latest.constEnd()) rows[seen.value()] = nullptr;
        latest.insert(name, rows.size());
        rows.append(&server);
    }
    rows.removeAll(nullptr);
    FUZZ_CHECK(read->size() == static_cast<size_t>(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
        const json& in = *rows.at(i);
        const ordered_json& out = (*read)[static_cast<size_t>(i)];
        for (const char* member : {"name", "ip", "username", "password"}) {
            FUZZ_CHECK(out.at(member).is_string());
            const std::string& s = out.at(member).get_ref<const std::string&>();
            FUZZ_CHECK(QString::fromUtf8(s.data(), static_cast<int>(s.size())) ==
                       text_of(in.at(member)));
        }
        FUZZ_CHECK(same_port(in.at("port"), out.at("port")));
    }
    // The stored passwords are sealed, never clear.
    Database db(f.db_path);
    QList<Database::Row> stored;
    FUZZ_CHECK(db.query(QStringLiteral("SELECT password FROM servers"), {}, &stored));
    for (const Database::Row& row : stored)
        FUZZ_CHECK(PasswordProtector::is_protected(row.at(0).toString()));
    return 0;
}
