#pragma once

#include <QString>

// Where the program finds its own files and keeps the user's. Built once at
// start-up from the environment; tests build their own with a temporary home.
class AppPaths {
public:
    AppPaths(bool packaged, const QString& home, const QString& program_dir,
             const QString& resource_dir);

    // The running mode fixed at build time, the real home, the program's directory.
    static AppPaths from_environment();

    bool packaged() const { return m_packaged; }
    QString home() const { return m_home; }
    QString program_dir() const { return m_program_dir; }
    QString resource_dir() const { return m_resource_dir; }

    // ~/.korvelssh: settings files, the key file, the known-hosts store.
    QString settings_dir() const;
    QString settings_file(const QString& name) const;

private:
    bool m_packaged;
    QString m_home;
    QString m_program_dir;
    QString m_resource_dir;
};
