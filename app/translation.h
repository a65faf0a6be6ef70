#pragma once
// Choosing the user interface's translation from the preferred languages.

#include <QString>
#include <QStringList>

class QTranslator;

// Walks the languages in order, each taken up to its first "-": "en" ends
// the walk without a translation; otherwise "<folder><code>.qm" is tried and
// the first that loads is kept in the translator. Answers the code loaded,
// empty for none. folder is ":" for the program's resources.
QString chooseTranslation(QTranslator& translator, const QStringList& languages,
                          const QString& folder = QStringLiteral(":"));
