#pragma once

#include <QString>
#include <QUrl>

// Addresses of links, as the program checks them before keeping one (a link
// the server marks) and shows them before opening one (the tool tip and the
// question), so that what the user reads is what the browser gets.
namespace LinkAddress {

// Longer addresses are shown cut in the middle.
constexpr int kMaxShown = 200;

// Whether an address a server marks may become a link: it holds no
// controls, no blanks of any kind (U+00A0 included) and no format characters
// (the bidirectional marks, embeddings, overrides and isolates, the zero
// width ones), any of which would make the address read differently from
// the one opened.
bool acceptable(const QString& address);

// What opening the address hands to the browser or the file manager.
QUrl target(const QString& address);

// A web address (http, https, ftp) that keeps to the rules of addresses
// (no character a browser would have to escape) and names no user before
// its host: opened without asking. Anything else is asked about.
bool opens_without_asking(const QString& address);

// The target as the user is shown it, whole: percent escapes decoded where
// the opened address decodes them, every control, blank other than the space
// and format character written as an escape ("\u202e"), and past kMaxShown
// characters cut in the middle, so that both the start and the end show.
QString shown(const QUrl& url);

}  // namespace LinkAddress
