/*
 * Compares a libssh error text with a table of known beginnings, case-sensitively, and puts the
 * first matching row's phrase in front of it.
 */
#include "session/ssh_error_text.h"

#include <QLatin1String>

namespace {
struct Wording {
    QLatin1String start;  // how libssh 0.10's text begins
    const char16_t* said;
};

// In order: the first whose start matches says it.
const Wording kWordings[] = {
    {QLatin1String("Access denied for 'password'"), u"密码错误或服务器拒绝了密码登录"},
    {QLatin1String("Access denied for 'publickey'"), u"服务器拒绝了密钥登录"},
    {QLatin1String("Access denied for 'keyboard"), u"回答错误或服务器拒绝了键盘交互登录"},
    {QLatin1String("Access denied"), u"服务器拒绝了登录"},
    {QLatin1String("Timeout connecting to"), u"连接服务器超时"},
    {QLatin1String("Socket error: Connection reset by peer"), u"连接被服务器重置"},
    {QLatin1String("Socket error: Connection timed out"), u"网络连接超时"},
    {QLatin1String("Socket error:"), u"网络连接出错"},
    {QLatin1String("Received SSH_MSG_DISCONNECT:"), u"服务器断开了连接"},
    {QLatin1String("kex error"), u"与服务器没有共同支持的加密算法"},
    {QLatin1String("Remote channel is closed"), u"服务器关闭了通道"},
};
}  // namespace

QString worded_ssh_error(const QString& library_text) {
    // Row order matters: "Access denied for 'password'" also begins with "Access denied", so the
    // longer start must stand first. Both values go into one arg() call, so a "%1" inside the
    // library's text is not taken for a placeholder.
    for (const Wording& wording : kWordings)
        if (library_text.startsWith(wording.start))
            return QStringLiteral("%1（%2）").arg(QString::fromUtf16(wording.said), library_text);
    return library_text;
}
