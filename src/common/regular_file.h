#pragma once

#include <sys/stat.h>

#include <QByteArray>
#include <QString>
#include <optional>

// Reads a whole file that the user or the program names, without ever waiting
// on what the name stands for: the file is opened without blocking (a FIFO
// would otherwise hold the open, or the read, for ever; a terminal is never
// made ours), and read only once fstat shows a regular file of at most
// max_size bytes. Errors: the system's text ("No such file or directory"),
// "不是普通文件", or "文件过大（超过 N MB）" (KB below a megabyte). info, when
// given, gets the opened file's status (its mode, for a permission check).
std::optional<QByteArray> read_regular_file(const QString& path, qint64 max_size, QString* error,
                                            struct stat* info = nullptr);
