#pragma once

#include <QString>
#include <QVector>

// Web and FTP addresses in a line of terminal text (http, https, ftp), as
// a user sees them: an address ends at a blank, a quote or angle bracket,
// or a character outside ASCII, and punctuation that closes a sentence
// after it is not part of it (a closing bracket only when the address did
// not open one).
namespace LinkFinder {

struct Link {
    int start = 0;  // text positions
    int length = 0;
    QString address;
};

QVector<Link> find(const QString& text);

// Whether a program may open an address without asking: http, https, ftp.
bool is_web_address(const QString& address);

}  // namespace LinkFinder
