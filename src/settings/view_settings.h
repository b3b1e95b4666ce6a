#pragma once

#include <QByteArray>
#include <QString>

class AppPaths;

// How the session output is shown, as the user chose it in the "设置" menu:
// view_settings.json in the settings directory, one line, e.g.
// {"terminal_mode": true, "font_size": 13}. Members left at their defaults
// are not written, so a file of an earlier version reads the same.
struct ViewSettings {
    static const QString file_name;

    static constexpr int kDefaultFontSize = 11;
    static constexpr int kMinFontSize = 6;
    static constexpr int kMaxFontSize = 48;
    static constexpr int kDefaultScrollback = 10000;
    static constexpr int kMinScrollback = 1000;
    static constexpr int kMaxScrollback = 100000;

    // On: the terminal view.
    bool terminal_mode = false;
    // The terminal view's font; an empty family is the built-in choice of
    // installed monospace fonts.
    QString font_family;
    int font_size = kDefaultFontSize;
    // Lines the terminal view keeps above the screen.
    int scrollback_lines = kDefaultScrollback;
    bool cursor_blink = false;
    // Ask before pasting several lines into a program that has not turned
    // on bracketed paste.
    bool confirm_paste = true;
    // A session log starts each line with the time.
    bool log_time_stamps = false;

    // A missing, unreadable or malformed file reads as the defaults; a member
    // of the wrong type reads as its default, a number out of range as the
    // nearest allowed one.
    static ViewSettings read(const AppPaths& paths);
    // Creates the settings directory when missing (owner-only) and replaces the
    // file atomically, readable by its owner only.
    bool write(const AppPaths& paths, QString* error) const;
    // The file's bytes: one line, no final line break.
    QByteArray format() const;

    bool operator==(const ViewSettings& other) const;
    bool operator!=(const ViewSettings& other) const { return !(*this == other); }
};
