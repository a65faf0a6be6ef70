/*
 * Finds the first preferred language that has a loadable translation file, stopping early at
 * English.
 */
#include "app/translation.h"

#include <QDebug>
#include <QTranslator>

QString chooseTranslation(QTranslator& translator, const QStringList& languages, const QString& folder)
{
    for (const QString& entry : languages) {
        // "de-AT" gives "de", so regional variants share one file.
        const QString code = entry.section(QLatin1Char('-'), 0, 0);
        // With "fr-CA", "en-US", "de" and no fr.qm, the walk stops here and "de" is not tried.
        if (code == QLatin1String("en"))
            return QString();
        if (translator.load(folder + code + QStringLiteral(".qm"))) {
            qDebug().noquote() << "Loaded" << code;
            return code;
        }
    }
    return QString();
}
