#include "app/output_filter.h"

#include <string.h>

#include "catalogue/script_manager.h"

namespace {
QRegularExpression unicode_pattern(const QString& pattern) {
    // Unicode classes: \s, \d and \b behave for every script (a Chinese
    // character is a word character).
    return QRegularExpression(pattern, QRegularExpression::UseUnicodePropertiesOption);
}
}  // namespace

OutputFilter::OutputFilter(const Config& config, ScriptManager* scripts)
    : m_script_host(config.script_host), m_scripts(scripts) {
    const QString host = QRegularExpression::escape(config.catalogue_host());
    const QString domain = QRegularExpression::escape(config.catalogue_domain());
    const QString segment = QRegularExpression::escape(config.catalogue_segment());
    const QString tail = QRegularExpression::escape(config.segment_tail());
    const QString mask = QStringLiteral("***");
    // A step whose configuration value is empty would match far too much: skip it.
    // Each pattern can only match text holding its configuration value as it
    // is, which is far cheaper to look for first.
    if (!host.isEmpty() && !segment.isEmpty())
        m_steps.append({unicode_pattern("https?://" + host + "/" + segment + "/"), mask,
                        config.catalogue_host()});
    if (!domain.isEmpty()) {
        m_steps.append({unicode_pattern("https?://[^\\s]*" + domain + "[^\\s]*"), mask,
                        config.catalogue_domain()});
        m_steps.append({unicode_pattern("\\bapi\\d*\\." + domain + "\\b"), mask,
                        config.catalogue_domain()});
        m_steps.append({unicode_pattern("\\b[a-zA-Z0-9.-]*" + domain + "\\b"), mask,
                        config.catalogue_domain()});
    }
    if (!tail.isEmpty())
        m_steps.append({unicode_pattern("(?:[A-Za-z0-9_-]+\\.)?" + tail + "/[^\\s]+"), mask,
                        config.segment_tail()});
    // What text must hold for any of the masking below to change it.
    const auto add_literal = [this](const QByteArray& literal) {
        if (!literal.isEmpty() && !m_literals.contains(literal)) m_literals.append(literal);
    };
    for (const Step& step : m_steps) add_literal(step.literal.toUtf8());
    add_literal("wget -O");
    add_literal("curl");
    if (!m_script_host.isEmpty()) add_literal(("http://" + m_script_host).toUtf8());
}

bool OutputFilter::may_mask(const QByteArray& bytes) const {
    // Asked of every piece of a flood: the C library's search is several
    // times faster than QByteArray::contains, which builds a skip table on
    // every call.
    for (const QByteArray& literal : m_literals)
        if (memmem(bytes.constData(), static_cast<size_t>(bytes.size()), literal.constData(),
                   static_cast<size_t>(literal.size())) != nullptr)
            return true;
    return false;
}

QString OutputFilter::strip_stream(const QString& chunk) {
    return m_stream.strip(chunk);
}

QString OutputFilter::strip_sequences(const QString& text) {
    static const char* const codes[] = {"0", "32", "33", "31", "34", "35", "36", "37"};
    QString result = EscapeStripper::strip_all(text);
    if (!result.contains('[')) return result;  // every bare code holds one
    for (const char* code : codes) result.remove(QStringLiteral("[%1m").arg(code));
    return result;
}

QString OutputFilter::filter(const QString& text) const {
    return _replace_sensitive_url(strip_sequences(text));
}

QString OutputFilter::_replace_sensitive_url(const QString& cmd) const {
    if (cmd.isEmpty()) return cmd;
    QString text = cmd;
    for (const Step& step : m_steps)
        if (text.contains(step.literal)) text.replace(step.pattern, step.replacement);

    if (text.contains(QStringLiteral("面板地址")) || text.contains(QStringLiteral("Panel")))
        return text;
    // Only a stored script command loses its download address, and only text
    // that holds one of these addresses can change: the script store is asked
    // about that text alone (it is asked about every piece of output).
    const bool wget = text.contains(QStringLiteral("wget -O"));
    const bool curl = text.contains(QStringLiteral("curl")) && text.contains(QStringLiteral("http"));
    const bool script_host =
        !m_script_host.isEmpty() && text.contains("http://" + m_script_host);
    if (!wget && !curl && !script_host) return text;
    if (!m_scripts || !m_scripts->is_script_command(text)) return text;

    if (wget) {
        static const QRegularExpression wget_url =
            unicode_pattern(QStringLiteral("(wget\\s+-O\\s+\\S+\\s+)(https?://[^\\s]+)"));
        return text.replace(wget_url, QStringLiteral("\\1**"));
    }
    if (curl) {
        static const QRegularExpression curl_url =
            unicode_pattern(QStringLiteral("(curl\\s+)(https?://[^\\s]+)"));
        return text.replace(curl_url, QStringLiteral("\\1**"));
    }
    if (script_host) {
        const QRegularExpression script_host = unicode_pattern(
            "http://" + QRegularExpression::escape(m_script_host) + "[^\\s]+");
        return text.replace(script_host, QStringLiteral("**"));
    }
    return text;
}
