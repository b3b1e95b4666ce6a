#pragma once

#include <QByteArray>
#include <QString>

class AppPaths;

// How the session output is shown, as the user chose it in the "设置" menu:
// view_settings.json in the settings directory, {"terminal_mode": true}.
// Off (the design's text view) unless the file says true.
struct ViewSettings {
    static const QString file_name;

    // On: the terminal view.
    bool terminal_mode = false;

    // A missing, unreadable or malformed file, or one whose terminal_mode is
    // not true or false, reads as the defaults.
    static ViewSettings read(const AppPaths& paths);
    // Creates the settings directory when missing (owner-only) and replaces the
    // file atomically, readable by its owner only.
    bool write(const AppPaths& paths, QString* error) const;
    // The file's bytes: one line, no final line break.
    QByteArray format() const;
};
