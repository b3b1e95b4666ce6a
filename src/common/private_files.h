#pragma once

#include <QByteArray>
#include <QString>

// Files the program keeps under the home directory hold passwords, host keys
// and server lists: none of them is for other users' eyes. Directories the
// program creates are 0700, files it writes 0600.

// Creates dir and any missing parents, each new one with mode 0700. Existing
// directories are left as they are.
bool make_private_dir(const QString& dir, QString* error);

// Creates path empty with mode 0600 if it does not exist, and takes group and
// other access away from it if it does; for files another library writes.
bool make_private_file(const QString& path, QString* error);

// Takes group and other access away from an existing file (a no-op when there
// is none).
bool restrict_to_owner(const QString& path, QString* error);

// Writes bytes to path as a whole (a temporary file renamed over it once
// complete), readable by the owner only, whatever the file was before.
bool write_private_file(const QString& path, const QByteArray& bytes, QString* error);
