#pragma once

#include <QTemporaryDir>

#include "common/app_paths.h"

// A temporary home with program and resource directories of its own, so a
// test never reaches the real home. Removed when the object goes.
class TestHome {
public:
    explicit TestHome(bool packaged = false);

    QString home() const;
    QString program_dir() const;
    QString resource_dir() const;
    AppPaths paths() const;

private:
    QTemporaryDir m_dir;
    bool m_packaged;
};

// Installs a console sink that collects lines; restores stdout when destroyed.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    QStringList lines() const;
    bool contains(const QString& line) const;

private:
    struct State;
    State* m_state;
};
