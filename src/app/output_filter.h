#pragma once

#include <QRegularExpression>
#include <QString>

#include "common/config.h"

class ScriptManager;

// Cleans one chunk of session output before the terminal view shows it: drops
// the simple colour codes and masks addresses of the catalogue server, and the
// download address of output that is exactly a stored script command. Each
// chunk is filtered on its own.
class OutputFilter {
public:
    OutputFilter(const Config& config, ScriptManager* scripts);

    // Colour-code removal followed by the masking.
    QString filter(const QString& text) const;
    static QString strip_colour_codes(const QString& text);
    QString _replace_sensitive_url(const QString& cmd) const;

private:
    struct Step {
        QRegularExpression pattern;
        QString replacement;
        QString literal;  // text the pattern cannot match without
    };
    QList<Step> m_steps;
    QString m_script_host;
    ScriptManager* m_scripts;
};
