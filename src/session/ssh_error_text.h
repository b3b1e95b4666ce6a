#pragma once

#include <QString>

// libssh's error texts are English and terse. The commonest are said in
// Chinese first, with the library's own text after it in brackets, so that
// nothing it said is lost ("密码错误或服务器拒绝了密码登录（Access denied for
// 'password'. ...）"); any other text is returned as it is.
QString worded_ssh_error(const QString& library_text);
