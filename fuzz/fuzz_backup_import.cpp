// Backup import: parse a backup file's bytes, merge the list into a servers
// table, read the table back and compare it with what the JSON held.

#include <QHash>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/app_paths.h"
#include "common/database.h"
#include "common/password_protector.h"
#include "common/server_database.h"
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

// What a text column holds of a value, where that is exact: text as it is, a
// whole number in decimal, true and false as 1 and 0. A real number's text is
// SQLite's own rendering: nullopt.
std::optional<QString> stored_text(const json& value) {
    if (value.is_string()) return text_of(value);
    if (value.is_boolean()) return QString::number(value.get<bool>() ? 1 : 0);
    if (value.is_number_integer() &&
        !(value.is_number_unsigned() && value.get<quint64>() > quint64(INT64_MAX)))
        return QString::number(value.get<qint64>());
    return std::nullopt;
}

// A value some column can hold (objects and arrays skip their element).
bool storable(const json& value) {
    return !value.is_null() && !value.is_structured();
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
    if (imported.is_boolean())
        return read.is_number_integer() && read.get<qint64>() == (imported.get<bool>() ? 1 : 0);
    if (imported.is_number_integer() &&
        !(imported.is_number_unsigned() && imported.get<quint64>() > quint64(INT64_MAX))) {
        return read.is_number_integer() && read.get<qint64>() == imported.get<qint64>();
    }
    // A real number (a whole one becomes an integer) comes back as that number.
    if (imported.is_number()) {
        const double in = imported.get<double>();
        if (read.is_number_integer()) return static_cast<double>(read.get<qint64>()) == in;
        if (!read.is_string()) return false;
        const std::optional<double> out = real_literal(text_of(read));
        return out && (*out == in || qAbs(*out - in) <= 1e-9 * qAbs(in));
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

    // What the table must hold: every complete element whose values a column
    // can hold, the last one of each name winning, ordered by when that last
    // one came.
    FUZZ_CHECK(parsed->is_array());
    QHash<QString, int> latest;
    QVector<const json*> rows;
    for (const json& server : *parsed) {
        bool complete = true;
        for (const char* member : {"name", "ip", "username", "port", "password"}) {
            const auto found = server.find(member);
            if (found == server.end() || !storable(*found)) complete = false;
        }
        if (!complete) continue;
        // A name stored as SQLite renders a real number cannot be predicted here.
        const std::optional<QString> stored_name = stored_text(server.at("name"));
        if (!stored_name) return 0;
        const QString name = *stored_name;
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
            const std::optional<QString> expected = stored_text(in.at(member));
            if (!expected) continue;
            const std::string& s = out.at(member).get_ref<const std::string&>();
            FUZZ_CHECK(QString::fromUtf8(s.data(), static_cast<int>(s.size())) == *expected);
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
